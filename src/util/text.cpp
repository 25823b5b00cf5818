/*
 * Implements the text helpers directly on UTF-8 bytes, without decoding to code points. White
 * space is recognised by its exact byte patterns. Trimming at the end tries the last one to three
 * bytes with the same matcher. The count, parse and address checks walk the bytes in place.
 */
#include "util/text.h"

#include <algorithm>
#include <charconv>

#include "util/json_text.h"

size_t LeadingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // ASCII space and the controls from tab through carriage return: \t \n \v \f \r.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // C2 85 is U+0085 (next line) and C2 A0 is U+00A0 (no-break space).
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  // Every remaining pattern is three bytes long, so shorter text cannot hold one.
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

namespace {

// Byte length of the White_Space character that ends `s`, or 0.
size_t TrailingSpaceLength(std::string_view s) {
  // Tries the shortest tail first and accepts it only if the matcher takes exactly that many
  // bytes, so a trailing continuation byte is never mistaken for a one-byte space. Example: for
  // "a\xC2\xA0", n=1 sees A0 alone and no match, and n=2 sees C2 A0 and returns 2.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpaceLength(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimLeftSpace(std::string_view text) {
  while (size_t n = LeadingSpaceLength(text)) text.remove_prefix(n);
  return text;
}

std::string_view TrimSpace(std::string_view text) {
  text = TrimLeftSpace(text);
  while (size_t n = TrailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

bool IsDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

size_t CountCodePoints(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    // A byte that starts no valid sequence has length 0, so max moves past it by one byte and
    // counts it as one character.
    text.remove_prefix(std::max<size_t>(1, Utf8SequenceLength(text)));
    ++count;
  }
  return count;
}

std::expected<int64_t, DecimalFault> ParseDecimal(std::string_view text) {
  bool sign = text.starts_with('+') || text.starts_with('-');
  // A sign alone leaves an empty rest, which IsDigits refuses, so "-" and "+" are kMalformed.
  if (!IsDigits(text.substr(sign ? 1 : 0))) return std::unexpected(DecimalFault::kMalformed);
  if (text.starts_with('+')) text.remove_prefix(1);  // from_chars reads a "-" but no "+"
  int64_t value = 0;
  // The digits are already checked, so from_chars can fail here only by overflow:
  // "9223372036854775808" is kOutOfRange, while "-9223372036854775808" parses.
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
    return std::unexpected(DecimalFault::kOutOfRange);
  }
  return value;
}

bool IsMailAddress(std::string_view text) {
  // The last "@" splits the text. Any earlier "@" stays in the local part, where the character
  // check refuses it.
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || text.size() > 254) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : local) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes up to the space cover blanks and control characters. Bytes of 0x80 and above pass
    // unchecked.
    if (byte <= ' ' || byte == 0x7F || std::string_view("\"(),:;<>@[\\]").find(c) != std::string_view::npos) {
      return false;
    }
  }
  // Splits the domain one label at a time. An empty label refuses "a..b", a trailing dot and an
  // empty domain alike.
  for (;;) {
    size_t dot = domain.find('.');
    std::string_view label = domain.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      auto byte = static_cast<unsigned char>(c);
      bool ascii_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ascii_ok && byte < 0x80) return false;
    }
    if (dot == std::string_view::npos) return true;
    domain.remove_prefix(dot + 1);
  }
}
