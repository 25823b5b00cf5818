#pragma once
// Compact JSON as every answer of the web interface writes it: texts through
// AppendJsonString (HTML-safe escapes, U+FFFD for bad UTF-8), numbers through
// AppendJsonNumber (the shortest text that reads back to the same value). The writer adds commas and
// colons; the caller writes the keys of a map in ascending byte order and the
// fields of a record in their declaration order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view text);
  JsonWriter& Int(int64_t value);
  JsonWriter& Double(double value);  // null when not finite
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // One complete JSON value already encoded by the same rules.
  JsonWriter& Raw(std::string_view json);
  // The text to which the caller appends exactly one encoded value next.
  std::string& NextValue();

  const std::string& text() const { return out_; }
  // Hands over the text written so far and goes on with an empty one, for an
  // answer sent in parts; the structure written so far stays open.
  std::string TakeWritten() {
    std::string written = std::move(out_);
    out_.clear();
    return written;
  }
  std::string&& Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> has_member_;  // per open object or array
  bool after_key_ = false;
};

// Answers 200 with "application/json; charset=utf-8" and the encoded value
// followed by one line feed. Write failures are ignored.
void writeJSON(ResponseWriter& w, std::string_view json);
