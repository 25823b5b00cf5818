#pragma once
// Inside of the secret unit: the two sealing operations that each platform
// provides. Not for other units.

#include <string>
#include <string_view>

#include "util/error.h"

// The fixed additional entropy given to every seal and open. Changing it
// makes every protected password already written unreadable.
inline constexpr char kDpapiEntropyBytes[] = "Kalvion\x00\x1f\x8b\xc4\x52\x9e\x07\x61\xd3\x3a\xf0\x5c\x19\xae\x64";
static_assert(sizeof kDpapiEntropyBytes == 22 + 1);
inline constexpr std::string_view kDpapiEntropy{kDpapiEntropyBytes, 22};

// Seals `plain` so that only the current user account, giving the same
// `entropy`, can open it. The error carries the system's text.
Result<std::string> ProtectBytes(std::string_view plain, std::string_view entropy);

// Opens bytes made by ProtectBytes under the same account and `entropy`.
// Another account, another entropy and damaged or empty bytes fail, with the
// system's text.
Result<std::string> UnprotectBytes(std::string_view sealed, std::string_view entropy);
