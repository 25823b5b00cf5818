#pragma once
// The protected form of a password kept in the configuration file: "dpapi:"
// followed by the standard base64 of bytes sealed by the platform so that only
// the same user account can open them. The form is the same on every system;
// what seals the bytes is not (Windows data protection on Windows, a per-user
// key file elsewhere), so a value protected on one system opens only there.
//
// Every function may be called from any thread; none keeps state between calls.

#include <string>
#include <string_view>

#include "util/error.h"

inline constexpr std::string_view kSecretPrefix = "dpapi:";

// True when `value` begins with "dpapi:", byte for byte (lower case only).
bool IsEncrypted(std::string_view value);

// The protected form of `plain`, bound to the current user account. Fails
// with the platform's own error (its text and code) when sealing fails.
Result<std::string> EncryptSecret(std::string_view plain);

// The plain text behind a protected `value`; a value without the prefix is
// returned unchanged. Fails with "zasifrovane heslo ma chybny format (base64)"
// when the rest is not standard padded base64 (line breaks inside are
// skipped), and with "heslo sa nepodarilo desifrovat (<system text>) -
// zasifrovane bolo pod inym pouzivatelskym uctom alebo na inom pocitaci"
// when the platform cannot open the bytes (another account or machine,
// damaged bytes, nothing after the prefix).
Result<std::string> DecryptSecret(std::string_view value);
