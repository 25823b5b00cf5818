#pragma once
// How a FreePBX CDR row becomes a call: direction and extension from the two
// numbers, the trunk from an Asterisk channel name, and the call's unique id.
// Pure functions; any thread may call them.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/call.h"

// Not empty, at most `ext_max_len` bytes, only ASCII digits. With
// `ext_max_len` 0 or below no number is an extension.
bool isExtension(std::string_view number, int64_t ext_max_len);

struct Classification {
  std::string direction;  // "out", "in" or "internal"
  std::string ext;        // the extension the call belongs to, or empty
};

// extension → extension: "internal" of src; extension → outside: "out" of
// src; outside → extension: "in" of dst; anything else: "in" with no extension.
Classification classify(std::string_view src, std::string_view dst, int64_t ext_max_len);

// Not empty, and only 0-9, a-f, A-F.
bool isHex(std::string_view text);

// The trunk named by a channel such as "PJSIP/my-provider-00000a1f;2"
// (gives "my-provider"); empty for an empty name and for "Local/" channels.
std::string trunkFromChannel(std::string_view channel);

// "fpbx:<uniqueid>:<start as Unix seconds>:<billsec>"; the same row always
// gives the same id.
std::string cdrUniqueID(std::string_view uniqueid, TimePoint start, int64_t billsec);
