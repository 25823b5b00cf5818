#include "extnames/header_word.h"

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
  return ext.empty();
}
