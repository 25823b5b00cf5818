#pragma once
// JSON read into a tree that keeps every member of an object in text order,
// duplicates included, so that readers can apply their own rules for repeated
// and case-folded keys (the DOM of the JSON library keeps neither).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fold.h"

struct JsonValue {
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString, kObject, kArray } kind = kNull;
  std::string text;  // kString: the text; kFloat: the number as written
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  std::vector<std::string> keys;  // kObject, parallel to values
  std::vector<JsonValue> values;  // kObject members, kArray elements

  bool IsNull() const { return kind == kNull; }
};

// Parses one JSON value at the start of `text`. With `whole_text` only white
// space may follow it; otherwise what follows is ignored. A byte-order mark
// at the start is skipped. The error is the library's message without its
// "[json.exception...] " tag; nesting deeper than 64 arrays and objects is
// refused with "vnorenie hlbsie ako 64 urovni".
Result<JsonValue> ParseJsonTree(std::string_view text, bool whole_text);

// The field of `fields` (each with a `name` in lower-case ASCII) that `key`
// names: the exact name first, else one equal under case folding.
template <class Fields>
const typename Fields::value_type* MatchJsonKey(std::string_view key, const Fields& fields) {
  for (const auto& f : fields) {
    if (key == f.name) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFoldWord(key, f.name)) return &f;
  }
  return nullptr;
}

// The member of the object `object` named `name` (lower-case ASCII), as a
// map of the members would keep it: among the members of exactly that name
// the last; when there is none, among the names equal under case folding the
// lowest in byte order, again its last occurrence. Null when there is none or
// `object` is not an object.
const JsonValue* FindJsonMember(const JsonValue& object, std::string_view name);
