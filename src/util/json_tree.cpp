/*
 * Builds JsonValue trees through a SAX handler and looks up object members. TreeBuilder keeps a
 * stack of the arrays and objects still open. Each finished value is appended to the innermost
 * one, or becomes the root when none is open, and closing a container pops it and appends it to
 * its parent the same way. ParseJsonTree drives the handler and returns the root or the recorded
 * error, and FindJsonMember then resolves names over the parallel keys and values.
 */
#include "util/json_tree.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace {

JsonValue Make(JsonValue::Kind kind, std::string text = {}) {
  JsonValue v;
  v.kind = kind;
  v.text = std::move(text);
  return v;
}

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The configuration and the names list need three levels. Deeper trees are
  // refused: a tree is freed by recursion, and thousands of levels would
  // exhaust the stack.
  static constexpr size_t kMaxDepth = 64;

  bool null() override { return Add(JsonValue{}); }
  bool boolean(bool) override { return Add(Make(JsonValue::kBool)); }
  bool number_integer(number_integer_t v) override {
    JsonValue j = Make(JsonValue::kInt);
    j.int_value = v;
    return Add(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonValue j = Make(JsonValue::kUint);
    j.uint_value = v;
    return Add(std::move(j));
  }
  // The parsed double is dropped, and the number's text as written is kept in text.
  bool number_float(number_float_t, const string_t& raw) override { return Add(Make(JsonValue::kFloat, raw)); }
  bool string(string_t& v) override { return Add(Make(JsonValue::kString, v)); }
  bool binary(binary_t&) override { return Add(JsonValue{}); }
  bool start_object(std::size_t) override {
    // With 64 containers already open the 65th is refused; returning false makes the library stop
    // parsing.
    if (open_.size() >= kMaxDepth) return TooDeep();
    open_.push_back(Make(JsonValue::kObject));
    return true;
  }
  bool key(string_t& k) override {
    // Only the key is recorded here; the member's value arrives next through Add, which keeps keys
    // and values the same length.
    open_.back().keys.push_back(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (open_.size() >= kMaxDepth) return TooDeep();
    open_.push_back(Make(JsonValue::kArray));
    return true;
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = error_.find("] "); error_.starts_with("[json.") && pos != std::string::npos) {
      error_.erase(0, pos + 2);
    }
    return false;
  }

  JsonValue& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool Add(JsonValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else {
      open_.back().values.push_back(std::move(v));
    }
    return true;
  }
  bool TooDeep() {
    error_ = fmt::format("vnorenie hlbsie ako {} urovni", kMaxDepth);
    return false;
  }
  bool Close() {
    JsonValue done = std::move(open_.back());
    open_.pop_back();
    return Add(std::move(done));
  }

  std::vector<JsonValue> open_;
  JsonValue root_;
  std::string error_;
};

}  // namespace

Result<JsonValue> ParseJsonTree(std::string_view text, bool whole_text) {
  TreeBuilder builder;
  bool ok =
      nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, whole_text);
  // A false result with no message recorded falls back to the generic text.
  if (!ok) return Fail(builder.error().empty() ? "neplatny JSON" : builder.error());
  return std::move(builder.root());
}

const JsonValue* FindJsonMember(const JsonValue& object, std::string_view name) {
  if (object.kind != JsonValue::kObject) return nullptr;
  const JsonValue* exact = nullptr;
  const JsonValue* folded = nullptr;
  const std::string* folded_key = nullptr;
  for (size_t i = 0; i < object.keys.size(); ++i) {
    const std::string& key = object.keys[i];
    // Each exact hit overwrites the last, so the final duplicate wins.
    if (key == name) {
      exact = &object.values[i];
    } else if (exact == nullptr && EqualFoldWord(key, name) && (folded_key == nullptr || key <= *folded_key)) {
      folded = &object.values[i];
      folded_key = &key;
    }
  }
  return exact != nullptr ? exact : folded;
}
