#pragma once
// RFC 4648 standard base64 (alphabet "A-Za-z0-9+/", "=" padding). Pure
// functions; any thread may call.

#include <optional>
#include <string>
#include <string_view>

// The base64 of `bytes`, with "=" padding and no line breaks.
std::string EncodeBase64(std::string_view bytes);

// Decodes standard base64: the closing "=" are required, CR and LF anywhere
// are skipped, any other character outside the alphabet (or after the
// padding) fails. Bits left over in the last character are ignored.
std::optional<std::string> DecodeBase64(std::string_view text);
