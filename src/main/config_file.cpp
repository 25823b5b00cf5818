#include "main/config_file.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "util/file.h"
#include "util/fold.h"
#include "util/json_text.h"
#include "util/json_tree.h"
#include "util/log.h"

Config defaultConfig() {
  Config cfg;
  cfg.Listen = ":8088";
  cfg.PBXType = "freepbx";
  cfg.DataDir = "data";
  cfg.Pricelist = "pricelists/sk_vzor.csv";
  cfg.Currency = "EUR";
  cfg.Language = "sk";
  cfg.ExtMaxLen = 4;
  cfg.PollSec = 60;
  cfg.ReconcileSec = 600;
  cfg.ReconcileHours = 48;
  cfg.ReconcileDays = 35;
  cfg.ExtNames = "klapky.csv";
  cfg.AdminPass = "";
  cfg.FreePBX.Host = "192.168.1.10";
  cfg.FreePBX.Port = 3306;
  cfg.FreePBX.User = "cdruser";
  cfg.FreePBX.Password = "";
  cfg.FreePBX.Database = "asteriskcdrdb";
  return cfg;
}

namespace {

const char* KindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::kNull: return "null";
    case JsonValue::kBool: return "logicka hodnota";
    case JsonValue::kInt:
    case JsonValue::kUint:
    case JsonValue::kFloat: return "cislo";
    case JsonValue::kString: return "text";
    case JsonValue::kObject: return "objekt";
    case JsonValue::kArray: return "pole";
  }
  return "?";
}

std::unexpected<Error> TypeError(std::string_view where, std::string_view want, const JsonValue& v) {
  return Fail(fmt::format("kluc {}: ocakava sa {}, v subore je {}", where, want, KindName(v.kind)));
}

Status SetText(std::string_view where, const JsonValue& v, std::string& field) {
  if (v.kind == JsonValue::kNull) return {};
  if (v.kind != JsonValue::kString) return TypeError(where, "text", v);
  field = v.text;
  return {};
}

Status SetInt(std::string_view where, const JsonValue& v, int64_t& field) {
  switch (v.kind) {
    case JsonValue::kNull: return {};
    case JsonValue::kInt: field = v.int_value; return {};
    case JsonValue::kUint:
      if (v.uint_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(fmt::format("kluc {}: cislo {} je mimo rozsahu 64-bitoveho celeho cisla", where, v.uint_value));
      }
      field = static_cast<int64_t>(v.uint_value);
      return {};
    case JsonValue::kFloat: return Fail(fmt::format("kluc {}: ocakava sa cele cislo, v subore je {}", where, v.text));
    default: return TypeError(where, "cele cislo", v);
  }
}

Status SetTextList(std::string_view where, const JsonValue& v, std::vector<std::string>& field) {
  if (v.kind == JsonValue::kNull) return {};
  if (v.kind != JsonValue::kArray) return TypeError(where, "pole textov", v);
  field.clear();
  for (const JsonValue& item : v.values) {
    if (item.kind != JsonValue::kString) return TypeError(where, "pole textov", item);
    field.push_back(item.text);
  }
  return {};
}

struct TextField {
  const char* name;
  std::string TrunkConfig::*member;
};

Status DecodeTrunk(const std::string& trunk, const JsonValue& v, TrunkConfig& t) {
  static const std::vector<TextField> fields = {{"operator", &TrunkConfig::Operator},
                                                {"pricelist", &TrunkConfig::Pricelist}};
  std::string where = fmt::format("trunks.{}", trunk);
  if (v.kind == JsonValue::kNull) return {};
  if (v.kind != JsonValue::kObject) return TypeError(where, "objekt", v);
  for (size_t i = 0; i < v.keys.size(); ++i) {
    const TextField* f = MatchJsonKey(v.keys[i], fields);
    if (f == nullptr) continue;
    if (auto st = SetText(where + "." + f->name, v.values[i], t.*(f->member)); !st) return st;
  }
  return {};
}

Status DecodeFreePBX(const JsonValue& v, FreePBXConfig& pbx) {
  struct Field {
    const char* name;
    std::string FreePBXConfig::*text = nullptr;
    int64_t FreePBXConfig::*integer = nullptr;
  };
  static const std::vector<Field> fields = {
      {"host", &FreePBXConfig::Host},         {"port", nullptr, &FreePBXConfig::Port}, {"user", &FreePBXConfig::User},
      {"password", &FreePBXConfig::Password}, {"database", &FreePBXConfig::Database},
  };
  if (v.kind == JsonValue::kNull) return {};
  if (v.kind != JsonValue::kObject) return TypeError("freepbx", "objekt", v);
  for (size_t i = 0; i < v.keys.size(); ++i) {
    const Field* f = MatchJsonKey(v.keys[i], fields);
    if (f == nullptr) continue;
    std::string where = std::string("freepbx.") + f->name;
    Status st = f->text ? SetText(where, v.values[i], pbx.*(f->text)) : SetInt(where, v.values[i], pbx.*(f->integer));
    if (!st) return st;
  }
  return {};
}

Status DecodeTrunks(const JsonValue& v, Config& cfg) {
  if (v.kind == JsonValue::kNull) {
    cfg.Trunks.reset();
    return {};
  }
  if (v.kind != JsonValue::kObject) return TypeError("trunks", "objekt", v);
  if (!cfg.Trunks) cfg.Trunks.emplace();
  for (size_t i = 0; i < v.keys.size(); ++i) {
    // A repeated trunk name replaces the earlier entry whole.
    TrunkConfig trunk;
    if (auto st = DecodeTrunk(v.keys[i], v.values[i], trunk); !st) return st;
    (*cfg.Trunks)[v.keys[i]] = std::move(trunk);
  }
  return {};
}

Status DecodeTop(const JsonValue& v, Config& cfg) {
  enum Kind { kText, kInt, kTextList, kFreePBX, kTrunks };
  struct Field {
    const char* name;
    Kind kind;
    std::string Config::*text = nullptr;
    int64_t Config::*integer = nullptr;
  };
  static const std::vector<Field> fields = {
      {"listen", kText, &Config::Listen},
      {"pbx_type", kText, &Config::PBXType},
      {"data_dir", kText, &Config::DataDir},
      {"pricelist", kText, &Config::Pricelist},
      {"currency", kText, &Config::Currency},
      {"language", kText, &Config::Language},
      {"ext_max_len", kInt, nullptr, &Config::ExtMaxLen},
      {"poll_sec", kInt, nullptr, &Config::PollSec},
      {"reconcile_sec", kInt, nullptr, &Config::ReconcileSec},
      {"reconcile_hours", kInt, nullptr, &Config::ReconcileHours},
      {"reconcile_days", kInt, nullptr, &Config::ReconcileDays},
      {"retention_months", kInt, nullptr, &Config::RetentionMonths},
      {"ext_names", kText, &Config::ExtNames},
      {"admin_pass", kText, &Config::AdminPass},
      {"tls_cert", kText, &Config::TlsCert},
      {"tls_key", kText, &Config::TlsKey},
      {"tls", kText, &Config::Tls},
      {"listen_http_redirect", kText, &Config::ListenHttpRedirect},
      {"allowed_hosts", kTextList},
      {"freepbx", kFreePBX},
      {"trunks", kTrunks},
  };
  if (v.kind == JsonValue::kNull) return {};
  if (v.kind != JsonValue::kObject) {
    return Fail(fmt::format("konfiguracia musi byt objekt, v subore je {}", KindName(v.kind)));
  }
  for (size_t i = 0; i < v.keys.size(); ++i) {
    const Field* f = MatchJsonKey(v.keys[i], fields);
    if (f == nullptr) continue;
    const JsonValue& value = v.values[i];
    Status st;
    switch (f->kind) {
      case kText: st = SetText(f->name, value, cfg.*(f->text)); break;
      case kInt: st = SetInt(f->name, value, cfg.*(f->integer)); break;
      case kTextList: st = SetTextList(f->name, value, cfg.AllowedHosts); break;
      case kFreePBX: st = DecodeFreePBX(value, cfg.FreePBX); break;
      case kTrunks: st = DecodeTrunks(value, cfg); break;
    }
    if (!st) return st;
  }
  return {};
}

// The keys of HTTPS and the names served go together or not at all.
Status CheckWebKeys(const Config& cfg) {
  if (!cfg.Tls.empty() && cfg.Tls != "self-signed") {
    return Fail(fmt::format("kluc tls: ocakava sa \"self-signed\", v subore je {}", JsonString(cfg.Tls)));
  }
  if (cfg.TlsCert.empty() != cfg.TlsKey.empty()) return Fail("kluce tls_cert a tls_key sa zadavaju spolu");
  if (!cfg.Tls.empty() && !cfg.TlsCert.empty()) {
    return Fail("kluc tls: \"self-signed\" sa nezadava spolu s tls_cert a tls_key");
  }
  if (!cfg.ListenHttpRedirect.empty() && cfg.Tls.empty() && cfg.TlsCert.empty()) {
    return Fail("kluc listen_http_redirect: plati len s HTTPS (tls_cert a tls_key alebo tls)");
  }
  for (const std::string& name : cfg.AllowedHosts) {
    if (name.empty() || name.find_first_of(":/ \t") != std::string::npos) {
      return Fail(fmt::format("kluc allowed_hosts: {} nie je nazov bez portu", JsonString(name)));
    }
  }
  return {};
}

void WriteMember(std::string& out, int depth, std::string_view key, std::string_view raw_value, bool last) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  AppendJsonString(out, key);
  out += ": ";
  out += raw_value;
  out += last ? "\n" : ",\n";
}

}  // namespace

Status DecodeConfig(std::string_view json, Config& cfg) {
  // nlohmann skips a byte-order mark silently; JSON text must not begin with one.
  if (json.starts_with("\xEF\xBB\xBF")) {
    return Fail("neplatny JSON: subor zacina znackou poradia bajtov (BOM)");
  }
  auto root = ParseJsonTree(json, true);
  if (!root) return std::unexpected(root.error());
  if (auto st = DecodeTop(*root, cfg); !st) return st;
  return CheckWebKeys(cfg);
}

std::string ConfigJson(const Config& cfg) {
  auto text = [](std::string_view s) { return JsonString(s); };
  std::string out = "{\n";
  WriteMember(out, 1, "listen", text(cfg.Listen), false);
  WriteMember(out, 1, "pbx_type", text(cfg.PBXType), false);
  WriteMember(out, 1, "data_dir", text(cfg.DataDir), false);
  WriteMember(out, 1, "pricelist", text(cfg.Pricelist), false);
  WriteMember(out, 1, "currency", text(cfg.Currency), false);
  WriteMember(out, 1, "language", text(cfg.Language), false);
  WriteMember(out, 1, "ext_max_len", std::to_string(cfg.ExtMaxLen), false);
  WriteMember(out, 1, "poll_sec", std::to_string(cfg.PollSec), false);
  // Optional: left out at their defaults, so the file written at the first
  // start keeps its form.
  const Config defaults = defaultConfig();
  for (auto [key, field] :
       {std::pair{"reconcile_sec", &Config::ReconcileSec}, std::pair{"reconcile_hours", &Config::ReconcileHours},
        std::pair{"reconcile_days", &Config::ReconcileDays}, std::pair{"retention_months", &Config::RetentionMonths}}) {
    if (cfg.*field != defaults.*field) WriteMember(out, 1, key, std::to_string(cfg.*field), false);
  }
  WriteMember(out, 1, "ext_names", text(cfg.ExtNames), false);
  WriteMember(out, 1, "admin_pass", text(cfg.AdminPass), false);
  for (auto [key, field] :
       {std::pair{"tls_cert", &Config::TlsCert}, std::pair{"tls_key", &Config::TlsKey}, std::pair{"tls", &Config::Tls},
        std::pair{"listen_http_redirect", &Config::ListenHttpRedirect}}) {
    if (!(cfg.*field).empty()) WriteMember(out, 1, key, text(cfg.*field), false);
  }
  if (!cfg.AllowedHosts.empty()) {
    std::string list = "[";
    for (const std::string& name : cfg.AllowedHosts) list += (list.size() > 1 ? ", " : "") + text(name);
    WriteMember(out, 1, "allowed_hosts", list + "]", false);
  }
  out += "  \"freepbx\": {\n";
  WriteMember(out, 2, "host", text(cfg.FreePBX.Host), false);
  WriteMember(out, 2, "port", std::to_string(cfg.FreePBX.Port), false);
  WriteMember(out, 2, "user", text(cfg.FreePBX.User), false);
  WriteMember(out, 2, "password", text(cfg.FreePBX.Password), false);
  WriteMember(out, 2, "database", text(cfg.FreePBX.Database), true);
  out += "  },\n";
  if (!cfg.Trunks) {
    WriteMember(out, 1, "trunks", "null", true);
  } else if (cfg.Trunks->empty()) {
    WriteMember(out, 1, "trunks", "{}", true);
  } else {
    out += "  \"trunks\": {\n";
    size_t left = cfg.Trunks->size();
    for (const auto& [name, trunk] : *cfg.Trunks) {
      out += "    ";
      AppendJsonString(out, name);
      out += ": {\n";
      WriteMember(out, 3, "operator", text(trunk.Operator), false);
      WriteMember(out, 3, "pricelist", text(trunk.Pricelist), true);
      out += --left ? "    },\n" : "    }\n";
    }
    out += "  }\n";
  }
  out += "}";
  return out;
}

Result<Config> loadConfig(const std::string& path) {
  Config cfg = defaultConfig();
  auto content = ReadFile(path);
  if (!content) {
    if (content.error().code != ENOENT) return std::unexpected(content.error());
    // The operator types the PBX password into this file: it is the owner's alone.
    if (WriteFile(path, ConfigJson(cfg), 0600)) {
      Logf("Vytvoreny vzorovy konfiguracny subor: {}", path);
    }
    return cfg;
  }
  if (auto st = DecodeConfig(*content, cfg); !st) return std::unexpected(st.error());
  return cfg;
}
