#pragma once
#include <string_view>

// True when `text` equals `word` under Unicode simple case folding, where
// `word` is lower-case ASCII (letters, digits, "_"). Besides ASCII letter
// case, the only code points that fold onto ASCII letters are U+212A KELVIN
// SIGN (k) and U+017F LATIN SMALL LETTER LONG S (s).
bool EqualFoldWord(std::string_view text, std::string_view word);

// The ASCII letter `c` in lower case; any other byte as it is.
constexpr char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `a` and `b` are equal once ASCII letters are folded to lower case.
bool EqualFoldAscii(std::string_view a, std::string_view b);
