/*
 * Trims Unicode white space from both ends of UTF-8 text and matches the header word under simple
 * case folding, all by comparing bytes. trimSpace removes whole code points from the front and
 * then from the back. It stops at the first one that is not white space or cannot be taken as one
 * complete sequence.
 */
#include "extnames/text.h"

#include <array>

#include "util/json_text.h"

namespace {

// The multi-byte members of the White_Space property, as UTF-8.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F"};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

bool isSpace(std::string_view code_point) {
  if (code_point.size() == 1) {
    char c = code_point[0];
    // The range from tab to carriage return covers tab, line feed, vertical tab, form feed and
    // carriage return.
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  if (code_point == kIdeographicSpace) return true;
  for (std::string_view s : kWideSpaces) {
    if (code_point == s) return true;
  }
  return false;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    // A length of 0 from Utf8SequenceLength stops trimming at the front and leaves the rest as it
    // is.
    size_t len = Utf8SequenceLength(text);
    if (len == 0 || !isSpace(text.substr(0, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Walks back over at most three continuation bytes to find where the last code point starts,
    // since a UTF-8 sequence is at most four bytes long.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && isContinuation(text[start])) --start;
    std::string_view last = text.substr(start);
    // Stops when the bytes found are not exactly one whole sequence, such as a stray continuation
    // byte.
    if (Utf8SequenceLength(last) != last.size() || !isSpace(last)) break;
    text.remove_suffix(last.size());
  }
  return text;
}

// The Kelvin sign is accepted at either "k", so "KLAPKA" and a word starting with U+212A match.
// Every other letter must be ASCII, in either case.
bool isHeaderExt(std::string_view ext) {
  // Besides ASCII case, the only code point that folds onto a letter of
  // "klapka" is U+212A KELVIN SIGN (onto k).
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  constexpr std::string_view kWord = "klapka";
  for (char want : kWord) {
    if (want == 'k' && ext.starts_with(kKelvin)) {
      ext.remove_prefix(kKelvin.size());
      continue;
    }
    if (ext.empty()) return false;
    char c = ext[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want) return false;
    ext.remove_prefix(1);
  }
  // Extra bytes after the word, as in "klapkas", mean no match.
  return ext.empty();
}
