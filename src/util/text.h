#pragma once
// Small checks and cuts of text shared by the units. Pure functions; any
// thread may call.

#include <cstddef>
#include <string_view>

// Byte length of the Unicode White_Space character that starts `text`, or 0.
size_t LeadingSpaceLength(std::string_view text);

// `text` without Unicode White_Space at its start (and, for TrimSpace, at its
// end).
std::string_view TrimLeftSpace(std::string_view text);
std::string_view TrimSpace(std::string_view text);

// True when `text` is not empty and holds only the ASCII digits 0-9.
bool IsDigits(std::string_view text);
