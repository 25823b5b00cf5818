#pragma once
// The header word of the names file, shared by the reader (which skips it) and
// the validation (which refuses it, so that what is saved reads back).

#include <string_view>

// True when `ext` is the header word "klapka" under Unicode simple case
// folding.
bool IsHeaderExt(std::string_view ext);
