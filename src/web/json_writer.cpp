/*
 * Builds compact JSON text in out_ by appending one token per call. Every value-producing call
 * first runs BeforeValue, which decides on a comma from two pieces of state. has_member_ is a
 * stack with one flag per open object or array, and after_key_ is set by Key. Begin calls push a
 * false flag and End calls pop it, so callers must pair them. writeJSON sends the finished text.
 */
#include "web/json_writer.h"

#include <charconv>

#include "util/json_text.h"

void JsonWriter::BeforeValue() {
  // The value right after a key follows the colon with no comma, and it does not mark a member
  // because Key already did.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level, with an empty stack, no comma is ever written.
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // End writes no comma: the bracket follows the last member directly.
  out_ += '}';
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  // 24 bytes hold the longest int64 text, "-9223372036854775808" (20 characters).
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  AppendJsonNumber(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

std::string& JsonWriter::NextValue() {
  BeforeValue();
  return out_;
}

void writeJSON(ResponseWriter& w, std::string_view json) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(json);
  w.Write("\n");
}
