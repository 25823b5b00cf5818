/*
 * Loads the JSON configuration onto built-in defaults, validates it and can write it back out as
 * text. loadConfig reads the file or, when it is missing, writes ConfigJson of the defaults as a
 * sample. DecodeConfig rejects a leading BOM and parses with ParseJsonTree. DecodeTop then walks
 * the top-level members in file order and dispatches to decoders, with DecodeObject handling
 * nested objects through MemberField tables. Only after every member is applied do CheckWebKeys
 * and CheckMail judge the combined result, defaults and file values together. ConfigJson writes a
 * fixed key order and leaves optional keys out.
 */
#include "main/config_file.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "mail/mail.h"
#include "util/file.h"
#include "util/fold.h"
#include "util/json_text.h"
#include "util/json_tree.h"
#include "util/log.h"
#include "util/quote.h"
#include "util/text.h"

// These are the fallback values: decoding only overwrites keys present in the file, and ConfigJson
// compares the reconcile and retention keys against this result to decide whether to write them.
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

// Kind names for the Slovak error messages; the three number kinds share one name.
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

// Null keeps the current value; any other non-string kind fails, naming what was found.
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

// One key of a nested object and the member of `Record` it sets: a text, an
// integer or a list of texts.
template <class Record>
struct MemberField {
  const char* name;
  // DecodeObject picks the setter by testing text, then integer, and otherwise uses list, so each
  // entry sets exactly one of the three pointers.
  std::string Record::*text = nullptr;
  int64_t Record::*integer = nullptr;
  std::vector<std::string> Record::*list = nullptr;
};

// A present array replaces the whole list rather than appending to it, and null keeps it. Example:
// ["a", 1] fails on the 1, reported as cislo.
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

// Decodes the object `v` (null leaves `record` as it is) at `where` by
// `fields`; keys not among them are ignored.
template <class Record>
Status DecodeObject(const std::string& where, const JsonValue& v, const std::vector<MemberField<Record>>& fields,
                    Record& record) {
  if (v.kind == JsonValue::kNull) return {};
  if (v.kind != JsonValue::kObject) return TypeError(where, "objekt", v);
  for (size_t i = 0; i < v.keys.size(); ++i) {
    // A key that MatchJsonKey cannot place gives nullptr and is skipped. Members apply in file
    // order, so a later duplicate overrides an earlier non-null one.
    const MemberField<Record>* f = MatchJsonKey(v.keys[i], fields);
    if (f == nullptr) continue;
    // Error paths use the table's spelling of the key, e.g. freepbx.port or reports[2].to.
    std::string at = where + "." + f->name;
    Status st = f->text      ? SetText(at, v.values[i], record.*(f->text))
                : f->integer ? SetInt(at, v.values[i], record.*(f->integer))
                             : SetTextList(at, v.values[i], record.*(f->list));
    if (!st) return st;
  }
  return {};
}

Status DecodeTrunk(const std::string& trunk, const JsonValue& v, TrunkConfig& t) {
  static const std::vector<MemberField<TrunkConfig>> fields = {{"operator", &TrunkConfig::Operator},
                                                               {"pricelist", &TrunkConfig::Pricelist}};
  // The trunk name as written in the file becomes part of the error path.
  return DecodeObject(fmt::format("trunks.{}", trunk), v, fields, t);
}

Status DecodeFreePBX(const JsonValue& v, FreePBXConfig& pbx) {
  static const std::vector<MemberField<FreePBXConfig>> fields = {
      {"host", &FreePBXConfig::Host},         {"port", nullptr, &FreePBXConfig::Port}, {"user", &FreePBXConfig::User},
      {"password", &FreePBXConfig::Password}, {"database", &FreePBXConfig::Database},
  };
  return DecodeObject("freepbx", v, fields, pbx);
}

// Every mail key is text except port; what the values mean is checked later in CheckMail.
Status DecodeMail(const JsonValue& v, MailConfig& mail) {
  static const std::vector<MemberField<MailConfig>> fields = {
      {"host", &MailConfig::Host},   {"port", nullptr, &MailConfig::Port}, {"tls", &MailConfig::Tls},
      {"user", &MailConfig::User},   {"password", &MailConfig::Password},  {"from", &MailConfig::From},
      {"admin", &MailConfig::Admin}, {"ca_file", &MailConfig::CaFile},
  };
  return DecodeObject("mail", v, fields, mail);
}

// Unlike the objects, a present array replaces the reports whole. Each element starts from a
// default-constructed ReportConfig, so a null element yields a report with default fields, which
// CheckMail then judges.
Status DecodeReports(const JsonValue& v, std::vector<ReportConfig>& reports) {
  static const std::vector<MemberField<ReportConfig>> fields = {
      {"name", &ReportConfig::Name},        {"period", &ReportConfig::Period},
      {"day", nullptr, &ReportConfig::Day}, {"to", nullptr, nullptr, &ReportConfig::To},
      {"dept", &ReportConfig::Dept},
  };
  if (v.kind == JsonValue::kNull) return {};
  if (v.kind != JsonValue::kArray) return TypeError("reports", "pole", v);
  reports.clear();
  for (size_t i = 0; i < v.values.size(); ++i) {
    ReportConfig report;
    // Errors carry the element index, e.g. reports[1].day.
    if (auto st = DecodeObject(fmt::format("reports[{}]", i), v.values[i], fields, report); !st) return st;
    reports.push_back(std::move(report));
  }
  return {};
}

// Null discards the trunk table, written back as null. An object adds to any table already
// present, so two "trunks" keys merge.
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

// Same walk as the nested decoders but with a Kind tag, since some keys lead to whole sub-decoders
// rather than to one member.
Status DecodeTop(const JsonValue& v, Config& cfg) {
  enum Kind { kText, kInt, kTextList, kFreePBX, kTrunks, kMail, kReports };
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
      {"mail", kMail},
      {"reports", kReports},
  };
  // A file holding only null keeps every default.
  if (v.kind == JsonValue::kNull) return {};
  if (v.kind != JsonValue::kObject) {
    return Fail(fmt::format("konfiguracia musi byt objekt, v subore je {}", KindName(v.kind)));
  }
  // The first failing member stops decoding; members before it stay applied to cfg, and the error
  // goes back unchanged.
  for (size_t i = 0; i < v.keys.size(); ++i) {
    const Field* f = MatchJsonKey(v.keys[i], fields);
    if (f == nullptr) continue;
    const JsonValue& value = v.values[i];
    Status st;
    switch (f->kind) {
      case kText: st = SetText(f->name, value, cfg.*(f->text)); break;
      case kInt: st = SetInt(f->name, value, cfg.*(f->integer)); break;
      // allowed_hosts is the only list-valued top-level key, so its member is named here rather
      // than in the table.
      case kTextList: st = SetTextList(f->name, value, cfg.AllowedHosts); break;
      case kFreePBX: st = DecodeFreePBX(value, cfg.FreePBX); break;
      case kTrunks: st = DecodeTrunks(value, cfg); break;
      case kMail: st = DecodeMail(value, cfg.Mail); break;
      case kReports: st = DecodeReports(value, cfg.Reports); break;
    }
    if (!st) return st;
  }
  return {};
}

// The keys of HTTPS and the names served go together or not at all.
Status CheckWebKeys(const Config& cfg) {
  // tls may be empty or exactly "self-signed"; tls_cert and tls_key come as a pair; self-signed
  // excludes the pair; a redirect listener needs one of the two routes to HTTPS. Example: tls_cert
  // set with tls_key empty fails on the second check.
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
    // Entries must be bare names: "example.com" passes, while "example.com:443", a name with a
    // slash, space or tab, or an empty entry fails.
    if (name.empty() || name.find_first_of(":/ \t") != std::string::npos) {
      return Fail(fmt::format("kluc allowed_hosts: {} nie je nazov bez portu", JsonString(name)));
    }
  }
  return {};
}

// Appends one `"key": value` line, indented two spaces per level. raw_value goes in verbatim and
// must already be valid JSON; `last` leaves off the comma.
void WriteMember(std::string& out, int depth, std::string_view key, std::string_view raw_value, bool last) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  AppendJsonString(out, key);
  out += ": ";
  out += raw_value;
  out += last ? "\n" : ",\n";
}

std::unexpected<Error> NotAddress(std::string_view where, std::string_view value) {
  return Fail(fmt::format("kluc {}: {} nie je e-mailova adresa", where, Quote(value)));
}

// The mail server and the reports, once decoded: what the sending needs.
Status CheckMail(const Config& cfg) {
  // Without a mail host the rest of mail goes unchecked, and no report may be configured, because
  // reports need mail.host.
  const MailConfig& mail = cfg.Mail;
  if (mail.Host.empty()) {
    if (!cfg.Reports.empty()) return Fail("kluc reports: reporty potrebuju nastavenu postu (mail.host)");
    return {};
  }
  if (!IsMailHost(mail.Host)) {
    return Fail(fmt::format("kluc mail.host: {} nie je nazov ani adresa servera", Quote(mail.Host)));
  }
  if (!ParseMailTls(mail.Tls)) {
    return Fail(
        fmt::format("kluc mail.tls: ocakava sa \"starttls\", \"tls\" alebo \"none\", v subore je {}", Quote(mail.Tls)));
  }
  // A login over a connection in the clear would hand the password to anyone
  // on the way.
  if (!mail.User.empty() && ParseMailTls(mail.Tls) == MailTls::kNone) {
    return Fail(
        "kluc mail.user: prihlasenie bez sifrovania (tls \"none\") by poslalo heslo citatelne - "
        "nastavte tls \"starttls\" alebo \"tls\", alebo user vynechajte");
  }
  if (mail.Port < 0 || mail.Port > 65535) {
    return Fail(fmt::format("kluc mail.port: port {} je mimo rozsahu 1-65535", mail.Port));
  }
  // From is required whenever a host is set; Admin may stay empty.
  if (!IsMailAddress(mail.From)) return NotAddress("mail.from", mail.From);
  if (!mail.Admin.empty() && !IsMailAddress(mail.Admin)) return NotAddress("mail.admin", mail.Admin);
  if (!mail.CaFile.empty() && !MailCaFileSupported()) {
    return Fail(
        "kluc mail.ca_file: tato zostava overuje certifikaty len v ulozisku certifikatov systemu - "
        "importujte tam certifikat autority a ca_file vynechajte");
  }
  // Report names must be non-empty and unique, and the set of names seen so far catches a second
  // use. Example: two reports named "mesiac" fail at reports[1].name.
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < cfg.Reports.size(); ++i) {
    const ReportConfig& report = cfg.Reports[i];
    std::string where = fmt::format("reports[{}]", i);
    if (report.Name.empty()) return Fail(fmt::format("kluc {}.name: report nema nazov", where));
    if (!names.insert(report.Name).second) {
      return Fail(fmt::format("kluc {}.name: nazov {} uz ma iny report", where, Quote(report.Name)));
    }
    // Period must be exactly "monthly" (day 1-31) or "weekly" (day 1 Monday to 7 Sunday); anything
    // else fails, an empty period included. Example: weekly with day 0 fails.
    if (report.Period == "monthly") {
      if (report.Day < 1 || report.Day > 31) {
        return Fail(fmt::format("kluc {}.day: mesacny report ma den 1 az 31, v subore je {}", where, report.Day));
      }
    } else if (report.Period == "weekly") {
      if (report.Day < 1 || report.Day > 7) {
        return Fail(
            fmt::format("kluc {}.day: tyzdenny report ma den v tyzdni 1 (pondelok) az 7 (nedela), v subore je {}",
                        where, report.Day));
      }
    } else {
      return Fail(fmt::format("kluc {}.period: ocakava sa \"monthly\" alebo \"weekly\", v subore je {}", where,
                              Quote(report.Period)));
    }
    // Each report needs at least one recipient, and every recipient must be an address.
    if (report.To.empty()) return Fail(fmt::format("kluc {}.to: report nema ziadneho prijemcu", where));
    for (const std::string& address : report.To) {
      if (!IsMailAddress(address)) return NotAddress(where + ".to", address);
    }
  }
  return {};
}

}  // namespace

// Decoding comes first, then the checks. They run on the fully merged config, so a rejected value
// may come from the defaults as well as from the file, and only the last of duplicate keys is
// checked.
Status DecodeConfig(std::string_view json, Config& cfg) {
  // nlohmann skips a byte-order mark silently; JSON text must not begin with one.
  if (json.starts_with("\xEF\xBB\xBF")) {
    return Fail("neplatny JSON: subor zacina znackou poradia bajtov (BOM)");
  }
  auto root = ParseJsonTree(json, true);
  if (!root) return std::unexpected(root.error());
  if (auto st = DecodeTop(*root, cfg); !st) return st;
  if (auto st = CheckWebKeys(cfg); !st) return st;
  return CheckMail(cfg);
}

// Writes the configuration in a fixed key order with two-space indent. Core keys are always
// written; optional ones only when they differ from defaultConfig or are non-empty, so the sample
// written at first start lists only the core keys.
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
    // Empty web keys are left out, so the defaults write no HTTPS settings.
    if (!(cfg.*field).empty()) WriteMember(out, 1, key, text(cfg.*field), false);
  }
  if (!cfg.AllowedHosts.empty()) {
    std::string list = "[";
    // `list` starts as "[" (size 1), so only later names get a separator: hosts a and b give ["a",
    // "b"].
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
  // Mail is written only when it differs from a default-constructed MailConfig.
  const bool has_mail = cfg.Mail != MailConfig{};
  // Whether anything follows trunks decides if the trunks member ends with a comma: with no mail
  // and no reports, trunks is the last member and takes none.
  const bool more = has_mail || !cfg.Reports.empty();
  // An absent table (null) and an empty one ({}) are written differently so that decoding restores
  // the same state.
  if (!cfg.Trunks) {
    WriteMember(out, 1, "trunks", "null", !more);
  } else if (cfg.Trunks->empty()) {
    WriteMember(out, 1, "trunks", "{}", !more);
  } else {
    out += "  \"trunks\": {\n";
    // Counts down so only the last trunk closes without a comma.
    size_t left = cfg.Trunks->size();
    for (const auto& [name, trunk] : *cfg.Trunks) {
      out += "    ";
      AppendJsonString(out, name);
      out += ": {\n";
      WriteMember(out, 3, "operator", text(trunk.Operator), false);
      WriteMember(out, 3, "pricelist", text(trunk.Pricelist), true);
      out += --left ? "    },\n" : "    }\n";
    }
    out += more ? "  },\n" : "  }\n";
  }
  if (has_mail) {
    out += "  \"mail\": {\n";
    WriteMember(out, 2, "host", text(cfg.Mail.Host), false);
    WriteMember(out, 2, "port", std::to_string(cfg.Mail.Port), false);
    WriteMember(out, 2, "tls", text(cfg.Mail.Tls), false);
    WriteMember(out, 2, "user", text(cfg.Mail.User), false);
    WriteMember(out, 2, "password", text(cfg.Mail.Password), false);
    WriteMember(out, 2, "from", text(cfg.Mail.From), false);
    WriteMember(out, 2, "admin", text(cfg.Mail.Admin), false);
    WriteMember(out, 2, "ca_file", text(cfg.Mail.CaFile), true);
    // Mail is followed by a comma only when reports come after it.
    out += cfg.Reports.empty() ? "  }\n" : "  },\n";
  }
  if (!cfg.Reports.empty()) {
    out += "  \"reports\": [\n";
    for (size_t i = 0; i < cfg.Reports.size(); ++i) {
      const ReportConfig& report = cfg.Reports[i];
      std::string to = "[";
      for (const std::string& address : report.To) to += (to.size() > 1 ? ", " : "") + text(address);
      to += "]";
      out += "    {\n";
      WriteMember(out, 3, "name", text(report.Name), false);
      WriteMember(out, 3, "period", text(report.Period), false);
      WriteMember(out, 3, "day", std::to_string(report.Day), false);
      // to is the last member of a report unless a dept follows it.
      WriteMember(out, 3, "to", to, report.Dept.empty());
      if (!report.Dept.empty()) WriteMember(out, 3, "dept", text(report.Dept), true);
      // The comma goes after every report but the last.
      out += i + 1 < cfg.Reports.size() ? "    },\n" : "    }\n";
    }
    out += "  ]\n";
  }
  out += "}";
  return out;
}

// Starts from defaults and lets the file override them. A missing file (ENOENT) is replaced by a
// sample of the defaults, and the defaults are returned whether or not the write worked; other
// read errors pass through.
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
  // DecodeConfig also runs CheckWebKeys and CheckMail, so any invalid setting fails the whole
  // load.
  if (auto st = DecodeConfig(*content, cfg); !st) return std::unexpected(st.error());
  return cfg;
}
