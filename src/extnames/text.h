#pragma once
// Text rules shared by the reader and the writer of the names file, so that
// what validation accepts reads back the same.

#include <string_view>

// `text` without Unicode white space (White_Space property, tab to carriage
// return, U+0085, U+00A0, U+2000-U+200A, U+3000 and the like) at both ends.
// U+FEFF (byte-order mark) is not white space.
std::string_view trimSpace(std::string_view text);

// True when `ext` is the header word "klapka" under Unicode simple case
// folding.
bool isHeaderExt(std::string_view ext);
