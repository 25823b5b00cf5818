#pragma once
// Small checks and cuts of text shared by the units. Pure functions; any
// thread may call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

// Byte length of the Unicode White_Space character that starts `text`, or 0.
size_t LeadingSpaceLength(std::string_view text);

// `text` without Unicode White_Space at its start (and, for TrimSpace, at its
// end).
std::string_view TrimLeftSpace(std::string_view text);
std::string_view TrimSpace(std::string_view text);

// True when `text` is not empty and holds only the ASCII digits 0-9.
bool IsDigits(std::string_view text);

// Characters of UTF-8 text, counted as Unicode code points; each byte that
// starts no valid sequence counts as one, as it shows when it is replaced by
// U+FFFD (so the count of any text is that of its repaired form).
size_t CountCodePoints(std::string_view text);

enum class DecimalFault : uint8_t { kMalformed, kOutOfRange };

// `text` as a decimal integer: an optional "+" or "-", then one or more ASCII
// digits and nothing else (no white space). kOutOfRange beyond the 64-bit
// range, kMalformed for any other text.
std::expected<int64_t, DecimalFault> ParseDecimal(std::string_view text);

// A plain syntactic check of an e-mail address "local@domain", enough to
// refuse what is clearly no address before it reaches a mail header or an SMTP
// command: at most 254 bytes; a local part of 1 to 64 bytes without blanks,
// control characters or any of "(),:;<>@[\]" and the double quote, with no
// "." at either end or twice in a row; a domain of one or more labels
// separated by ".", each 1 to 63 bytes of letters, digits, "-" (not at either
// end) or non-ASCII UTF-8.
bool IsMailAddress(std::string_view text);
