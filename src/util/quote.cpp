/*
 * Builds the quoted text byte by byte. ASCII bytes go through the escape table below. A byte at
 * 0x80 or above starts a UTF-8 sequence whose length Utf8SequenceLength gives; a length of 0 means
 * the byte starts no valid sequence.
 */
#include "util/quote.h"

#include <fmt/format.h>

#include "util/json_text.h"

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // DEL and the C0 controls that have no letter escape become two lowercase hex digits,
          // for example 0x1B becomes \x1b.
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(text.substr(i));
    // Only the byte that starts no sequence is escaped. The scan goes on from the next byte, so a
    // valid sequence right after it is still copied as it is.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    std::string_view seq = text.substr(i, len);
    // C1 controls (U+0080..U+009F) and the two separators are not printable.
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(seq[1]));
    } else if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += len;
  }
  out += '"';
  return out;
}
