#pragma once
// JSON string literals as the system writes them everywhere: UTF-8 kept as it
// stands; quotation mark, backslash and control characters escaped; "<", ">",
// "&", U+2028 and U+2029 as \u003c-style escapes so that the text is safe
// inside HTML; each byte that is not valid UTF-8 replaced by U+FFFD.

#include <string>
#include <string_view>

void AppendJsonString(std::string& out, std::string_view text);
std::string JsonString(std::string_view text);

// Length in bytes of the valid UTF-8 sequence at the start of `text`, or 0
// when it does not start with one (overlong forms and surrogates are invalid).
size_t Utf8SequenceLength(std::string_view text);

// A JSON number in the shortest form that reads back as the same double:
// plain decimals for magnitudes from 1e-6 up to 1e21 ("0.1235", "12", "0"),
// exponent form outside ("1e-7", "1e+21"). JSON has no NaN or infinity: those
// are written as null.
void AppendJsonNumber(std::string& out, double value);
