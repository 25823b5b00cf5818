/*
 * Loads the JSON configuration onto built-in defaults and writes a sample file when none exists.
 * decodeConfig rejects a leading BOM, then streams the text through nlohmann's SAX parser into
 * TreeBuilder, which builds a JValue tree that keeps member order and duplicates. DecodeTop walks
 * that tree's top-level members in file order and assigns through tables of member pointers,
 * handing nested objects to DecodeFreePBX and DecodeTrunks. Unknown keys are ignored and null
 * leaves a value as it was. configJSON goes the other way, writing a fixed key order.
 */
#include "main/config.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/file.h"
#include "util/fold.h"
#include "util/json_text.h"
#include "util/log.h"

// These are the fallback values: decoding only writes over the keys the file names, so every other
// field keeps what is set here.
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

// A parsed JSON value that keeps every member of an object in file order,
// duplicates included: the decoding rules need both, and nlohmann's own DOM
// keeps neither.
struct JValue {
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString, kObject, kArray } kind = kNull;
  std::string text;  // kString: the text; kFloat: the number as written
  // kInt holds negative integers only in practice: nlohmann reports a non-negative integer through
  // number_unsigned, so a plain 3306 arrives as kUint in uint_value.
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  std::vector<std::string> keys;  // kObject, parallel to values
  std::vector<JValue> values;     // kObject members, kArray elements
};

JValue Make(JValue::Kind kind, std::string text = {}) {
  JValue v;
  v.kind = kind;
  v.text = std::move(text);
  return v;
}

// SAX handler that builds the JValue tree. open_ is a stack of objects and arrays still being
// filled, and each finished value goes to the innermost one, or becomes root_ when the stack is
// empty. key() records a name, and the next finished value lands at the same index in values, so
// keys and values stay parallel.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Add(JValue{}); }
  bool boolean(bool) override { return Add(Make(JValue::kBool)); }
  bool number_integer(number_integer_t v) override {
    JValue j = Make(JValue::kInt);
    j.int_value = v;
    return Add(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JValue j = Make(JValue::kUint);
    j.uint_value = v;
    return Add(std::move(j));
  }
  // Keeps the number's source text, so an error can show 3306.0 as written rather than a
  // reformatted double.
  bool number_float(number_float_t, const string_t& raw) override { return Add(Make(JValue::kFloat, raw)); }
  bool string(string_t& v) override { return Add(Make(JValue::kString, v)); }
  bool binary(binary_t&) override { return Add(JValue{}); }
  bool start_object(std::size_t) override {
    open_.push_back(Make(JValue::kObject));
    return true;
  }
  // The parser calls key only inside an object, so the top of open_ is that object.
  bool key(string_t& k) override {
    open_.back().keys.push_back(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    open_.push_back(Make(JValue::kArray));
    return true;
  }
  bool end_array() override { return Close(); }
  // Returning false stops the parse; sax_parse then returns false and decodeConfig reports error_.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = error_.find("] "); error_.starts_with("[json.") && pos != std::string::npos) {
      error_.erase(0, pos + 2);
    }
    return false;
  }

  JValue& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool Add(JValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else {
      open_.back().values.push_back(std::move(v));
    }
    return true;
  }
  // Pops the finished container and hands it to its parent, or to the root, exactly like a scalar.
  bool Close() {
    JValue done = std::move(open_.back());
    open_.pop_back();
    return Add(std::move(done));
  }

  std::vector<JValue> open_;
  JValue root_;
  std::string error_;
};

const char* KindName(JValue::Kind kind) {
  switch (kind) {
    case JValue::kNull: return "null";
    case JValue::kBool: return "logicka hodnota";
    case JValue::kInt:
    case JValue::kUint:
    case JValue::kFloat: return "cislo";
    case JValue::kString: return "text";
    case JValue::kObject: return "objekt";
    case JValue::kArray: return "pole";
  }
  return "?";
}

std::unexpected<Error> TypeError(std::string_view where, std::string_view want, const JValue& v) {
  return Fail(fmt::format("kluc {}: ocakava sa {}, v subore je {}", where, want, KindName(v.kind)));
}

// Keys match exactly first, else under Unicode simple case folding.
template <class Field>
const Field* MatchKey(std::string_view key, const std::vector<Field>& fields) {
  for (const auto& f : fields) {
    if (key == f.name) return &f;
  }
  // This second pass runs only when no name matches exactly, so an exact match never loses to an
  // earlier folded one; nullptr means the key is ignored by the caller.
  for (const auto& f : fields) {
    if (EqualFoldWord(key, f.name)) return &f;
  }
  return nullptr;
}

// Null leaves the field as it was, so "listen": null keeps the default; any other non-string kind
// fails, naming the kind found.
Status SetText(std::string_view where, const JValue& v, std::string& field) {
  if (v.kind == JValue::kNull) return {};
  if (v.kind != JValue::kString) return TypeError(where, "text", v);
  field = v.text;
  return {};
}

// Accepts integers only. Example: 30 arrives as kUint and is stored; 9223372036854775808 exceeds
// INT64_MAX and fails; 30.0 is kFloat and fails showing "30.0" as written.
Status SetInt(std::string_view where, const JValue& v, int64_t& field) {
  switch (v.kind) {
    case JValue::kNull: return {};
    case JValue::kInt: field = v.int_value; return {};
    case JValue::kUint:
      if (v.uint_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(fmt::format("kluc {}: cislo {} je mimo rozsahu 64-bitoveho celeho cisla", where, v.uint_value));
      }
      field = static_cast<int64_t>(v.uint_value);
      return {};
    case JValue::kFloat: return Fail(fmt::format("kluc {}: ocakava sa cele cislo, v subore je {}", where, v.text));
    default: return TypeError(where, "cele cislo", v);
  }
}

struct TextField {
  const char* name;
  std::string TrunkConfig::*member;
};

Status DecodeTrunk(const std::string& trunk, const JValue& v, TrunkConfig& t) {
  static const std::vector<TextField> fields = {{"operator", &TrunkConfig::Operator},
                                                {"pricelist", &TrunkConfig::Pricelist}};
  std::string where = fmt::format("trunks.{}", trunk);
  if (v.kind == JValue::kNull) return {};
  if (v.kind != JValue::kObject) return TypeError(where, "objekt", v);
  for (size_t i = 0; i < v.keys.size(); ++i) {
    const TextField* f = MatchKey(v.keys[i], fields);
    if (f == nullptr) continue;
    if (auto st = SetText(where + "." + f->name, v.values[i], t.*(f->member)); !st) return st;
  }
  return {};
}

// Same walk as DecodeTrunk, but each table entry sets either `text` or `integer`, and the non-null
// one picks SetText or SetInt. Every entry must set exactly one of them.
Status DecodeFreePBX(const JValue& v, FreePBXConfig& pbx) {
  struct Field {
    const char* name;
    std::string FreePBXConfig::*text = nullptr;
    int64_t FreePBXConfig::*integer = nullptr;
  };
  static const std::vector<Field> fields = {
      {"host", &FreePBXConfig::Host},         {"port", nullptr, &FreePBXConfig::Port}, {"user", &FreePBXConfig::User},
      {"password", &FreePBXConfig::Password}, {"database", &FreePBXConfig::Database},
  };
  if (v.kind == JValue::kNull) return {};
  if (v.kind != JValue::kObject) return TypeError("freepbx", "objekt", v);
  for (size_t i = 0; i < v.keys.size(); ++i) {
    const Field* f = MatchKey(v.keys[i], fields);
    if (f == nullptr) continue;
    std::string where = std::string("freepbx.") + f->name;
    Status st = f->text ? SetText(where, v.values[i], pbx.*(f->text)) : SetInt(where, v.values[i], pbx.*(f->integer));
    if (!st) return st;
  }
  return {};
}

// Null discards the trunk table, which configJSON then writes back as null rather than {}.
Status DecodeTrunks(const JValue& v, Config& cfg) {
  if (v.kind == JValue::kNull) {
    cfg.Trunks.reset();
    return {};
  }
  if (v.kind != JValue::kObject) return TypeError("trunks", "objekt", v);
  // An existing table is kept, so a second "trunks" key adds to the first rather than replacing
  // it.
  if (!cfg.Trunks) cfg.Trunks.emplace();
  for (size_t i = 0; i < v.keys.size(); ++i) {
    // A repeated trunk name replaces the earlier entry whole.
    TrunkConfig trunk;
    if (auto st = DecodeTrunk(v.keys[i], v.values[i], trunk); !st) return st;
    (*cfg.Trunks)[v.keys[i]] = std::move(trunk);
  }
  return {};
}

// Table-driven walk in file order; the first failing member ends the decode, and the members
// before it stay applied to cfg.
Status DecodeTop(const JValue& v, Config& cfg) {
  enum Kind { kText, kInt, kFreePBX, kTrunks };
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
      {"ext_names", kText, &Config::ExtNames},
      {"admin_pass", kText, &Config::AdminPass},
      {"freepbx", kFreePBX},
      {"trunks", kTrunks},
  };
  if (v.kind == JValue::kNull) return {};
  if (v.kind != JValue::kObject) {
    return Fail(fmt::format("konfiguracia musi byt objekt, v subore je {}", KindName(v.kind)));
  }
  for (size_t i = 0; i < v.keys.size(); ++i) {
    const Field* f = MatchKey(v.keys[i], fields);
    if (f == nullptr) continue;
    const JValue& value = v.values[i];
    Status st;
    switch (f->kind) {
      case kText: st = SetText(f->name, value, cfg.*(f->text)); break;
      case kInt: st = SetInt(f->name, value, cfg.*(f->integer)); break;
      case kFreePBX: st = DecodeFreePBX(value, cfg.FreePBX); break;
      case kTrunks: st = DecodeTrunks(value, cfg); break;
    }
    if (!st) return st;
  }
  return {};
}

// Appends one `"key": value` line, indented two spaces per depth. raw_value is inserted verbatim,
// so text must already be JSON-quoted; `last` drops the comma.
void WriteMember(std::string& out, int depth, std::string_view key, std::string_view raw_value, bool last) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  AppendJsonString(out, key);
  out += ": ";
  out += raw_value;
  out += last ? "\n" : ",\n";
}

}  // namespace

Status decodeConfig(std::string_view json, Config& cfg) {
  // nlohmann skips a byte-order mark silently; JSON text must not begin with one.
  if (json.starts_with("\xEF\xBB\xBF")) {
    return Fail("neplatny JSON: subor zacina znackou poradia bajtov (BOM)");
  }
  TreeBuilder builder;
  // The final true asks for strict parsing, so anything but whitespace after the top value is an
  // error.
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) return Fail(builder.error().empty() ? "neplatny JSON" : builder.error());
  return DecodeTop(builder.root(), cfg);
}

// Writes every field in a fixed order with two-space indent, empty text included, so each key
// appears even at its default.
std::string configJSON(const Config& cfg) {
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
  WriteMember(out, 1, "ext_names", text(cfg.ExtNames), false);
  WriteMember(out, 1, "admin_pass", text(cfg.AdminPass), false);
  out += "  \"freepbx\": {\n";
  WriteMember(out, 2, "host", text(cfg.FreePBX.Host), false);
  WriteMember(out, 2, "port", std::to_string(cfg.FreePBX.Port), false);
  WriteMember(out, 2, "user", text(cfg.FreePBX.User), false);
  WriteMember(out, 2, "password", text(cfg.FreePBX.Password), false);
  WriteMember(out, 2, "database", text(cfg.FreePBX.Database), true);
  out += "  },\n";
  // An absent table and an empty one are written differently (null versus {}) so that decoding
  // restores the same state.
  if (!cfg.Trunks) {
    WriteMember(out, 1, "trunks", "null", true);
  } else if (cfg.Trunks->empty()) {
    WriteMember(out, 1, "trunks", "{}", true);
  } else {
    out += "  \"trunks\": {\n";
    // Counts down so only the last trunk closes without a comma: with two trunks, the first ends "
    // }," and the second ends "    }".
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

// Starts from defaults and lets the file override them. A missing file (ENOENT) is created from
// the defaults, and the defaults are returned whether or not the write succeeded; any other read
// error is returned as is.
Result<Config> loadConfig(const std::string& path) {
  Config cfg = defaultConfig();
  auto content = ReadFile(path);
  if (!content) {
    if (content.error().code != ENOENT) return std::unexpected(content.error());
    if (WriteFile(path, configJSON(cfg), 0644)) {
      Logf("Vytvoreny vzorovy konfiguracny subor: {}", path);
    }
    return cfg;
  }
  if (auto st = decodeConfig(*content, cfg); !st) return std::unexpected(st.error());
  return cfg;
}
