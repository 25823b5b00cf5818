/*
 * Compares text against ASCII words case-insensitively. EqualFoldWord walks the expected word and
 * consumes matching bytes from the text. EqualFoldAscii compares two strings byte by byte.
 */
#include "util/fold.h"

bool EqualFoldWord(std::string_view text, std::string_view word) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  constexpr std::string_view kLongS = "\xC5\xBF";
  for (char want : word) {
    if (want == 'k' && text.starts_with(kKelvin)) {
      text.remove_prefix(kKelvin.size());
      continue;
    }
    if (want == 's' && text.starts_with(kLongS)) {
      text.remove_prefix(kLongS.size());
      continue;
    }
    if (text.empty()) return false;
    if (FoldAscii(text[0]) != want) return false;
    text.remove_prefix(1);
  }
  // Leftover text means the text is longer, so "keys" against "key" is false.
  return text.empty();
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Folding never changes length, so strings of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}
