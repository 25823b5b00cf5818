#pragma once
// How a FreePBX CDR row becomes a call: direction and extension from the two
// numbers, the trunk from an Asterisk channel name, and the call's unique id.
// Pure functions; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/call.h"

// Not empty, at most `ext_max_len` bytes, only ASCII digits. With
// `ext_max_len` 0 or below no number is an extension.
bool isExtension(std::string_view number, int64_t ext_max_len);

struct Classification {
  CallDirection direction = CallDirection::kIn;
  std::string ext;  // the extension the call belongs to, or empty
};

// extension → extension: "internal" of src; extension → outside: "out" of
// src; outside → extension: "in" of dst; anything else: "in" with no extension.
Classification classify(std::string_view src, std::string_view dst, int64_t ext_max_len);

// Not empty, and only 0-9, a-f, A-F.
bool isHex(std::string_view text);

// The trunk named by a channel such as "PJSIP/my-provider-00000a1f;2"
// (gives "my-provider"); empty for an empty name and for "Local/" channels.
std::string trunkFromChannel(std::string_view channel);

// The extension whose phone a SIP, PJSIP or IAX2 channel belongs to
// ("PJSIP/202-0000001d" gives "202"); empty for any other channel.
std::string extensionDevice(std::string_view channel, int64_t ext_max_len);

// The extension of a queue or follow-me member leg,
// "Local/<ext>@from-queue-…" or "Local/<ext>@from-internal-…"; empty for any
// other channel.
std::string memberLeg(std::string_view channel, int64_t ext_max_len);

// A channel to the outside network: SIP, PJSIP or IAX2 to an endpoint that is
// not an extension, or an ISDN span of DAHDI ("DAHDI/i1/…"). Analogue DAHDI
// channels may be lines or phones and are not taken as trunks.
bool isTrunkChannel(std::string_view channel, int64_t ext_max_len);

// The number the trunk of `dstchannel` was asked to dial, read from the Dial
// data of the row. Only when `dstchannel` is a trunk channel, `lastapp` is
// "Dial" (in any case, as Asterisk finds it) and a channel of `lastdata` names
// that trunk: "PJSIP/<number>@<trunk>", "SIP/<trunk>/<number>",
// "IAX2/<trunk>/<number>", or for DAHDI any group, span or channel
// "DAHDI/<g0|G1|r1|R1|i1|1…>/<number>". Channels may be joined by "&"; what
// follows the first "," (timeout, options) is not read. The number is ASCII
// digits with an optional leading "+". Empty for anything else, and when
// channels naming the trunk ask for different numbers.
std::string trunkDialledNumber(std::string_view dstchannel, std::string_view lastapp, std::string_view lastdata,
                               int64_t ext_max_len);

// The columns of a CDR row that make a call.
struct CdrRecord {
  TimePoint calldate{};
  std::string src{};
  std::string dst{};
  int64_t duration = 0;
  int64_t billsec = 0;
  std::string disposition{};
  std::string uniqueid{};
  std::string channel{};     // NULL read as empty
  std::string dstchannel{};  // NULL read as empty
  std::string linkedid{};    // NULL or no such column: empty
  int64_t sequence = 0;      // NULL or no such column: 0
  std::string lastapp{};     // NULL read as empty
  std::string lastdata{};    // NULL read as empty
};

// The call of one row, every collector field filled in (ID, Cost, DstName,
// Operator and ExtName left empty). Src and Dst are kept as read.
//
// Direction and extension follow classify(src, dst), and the trunk is cut
// from `channel` for "in" and from `dstchannel` for "out" calls, except where
// the channels show that the numbers mislead:
// - `src` is not an extension but `channel` is an extension's phone (the
//   company number sent as caller ID): that extension is the caller;
// - a call from an extension whose `dstchannel` is a trunk channel is "out"
//   over it, also to a short number (112, 1181);
// - a call from an extension, on a channel, to a number with "*" or "#" (a
//   feature code) whose `dstchannel` is no trunk channel is "internal";
// - with no caller extension, a "Local/" `channel` (a forwarded or follow-me
//   leg) whose `dstchannel` is a trunk channel and whose `dst` is no
//   extension is "out" over that trunk with no extension;
// - an "in" call whose `dstchannel` is an extension's phone or a member leg
//   belongs to that extension (who took the call), whatever `dst` says.
// A row with empty channels is classified by the numbers alone.
//
// Dialled is trunkDialledNumber of the row when that is not empty and differs
// from `dst` (an outside-line prefix the route stripped); empty otherwise.
Call cdrCall(const CdrRecord& row, int64_t ext_max_len);

// How every id cdrUniqueID makes begins.
inline constexpr std::string_view kCdrKeyPrefix = "fpbx:";

// The Unix seconds and the counter of an Asterisk uniqueid (a linkedid is
// one), "[systemname-]<Unix seconds>.<counter>": when its channel was made.
// Nothing for any other text.
struct AsteriskIDTime {
  int64_t seconds = 0;
  int64_t counter = 0;
};
std::optional<AsteriskIDTime> asteriskIDTime(std::string_view uniqueid);

// The PBX's uniqueid inside an id that cdrUniqueID made; nothing for any
// other id.
std::optional<std::string_view> uniqueidOf(std::string_view id);

// "fpbx:<uniqueid>:<start as Unix seconds>:<billsec>"; the same row always
// gives the same id.
std::string cdrUniqueID(std::string_view uniqueid, TimePoint start, int64_t billsec);
