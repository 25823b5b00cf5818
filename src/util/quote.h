#pragma once
// Quoted text for messages ("%q"): the text in double quotes, with quotation
// mark and backslash escaped, control characters as \n, \t, \xNN and the like,
// line and paragraph separators as \u2028/\u2029, and bytes that are not valid
// UTF-8 as \xNN. Printable UTF-8 stays as it is.

#include <string>
#include <string_view>

std::string Quote(std::string_view text);
