/*
 * Turns a FreePBX CDR row into a Call. classify makes a first guess of direction and owning
 * extension from src and dst. cdrCall then corrects that guess with what the Asterisk channel
 * names show: an extension's phone, a queue or follow-me member leg, or a trunk. It also reads the
 * number a trunk was asked to dial from the Dial data. cdrUniqueID writes the "fpbx:" key of a row
 * and uniqueidOf reads the uniqueid back out of it.
 */
#include "freepbx/cdr_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "util/text.h"

bool isExtension(std::string_view number, int64_t ext_max_len) {
  // ext_max_len is checked to be positive before the cast, so a negative bound cannot become a
  // huge unsigned one. Length is counted in bytes.
  if (number.empty() || ext_max_len <= 0 || number.size() > static_cast<uint64_t>(ext_max_len)) {
    return false;
  }
  return IsDigits(number);
}

Classification classify(std::string_view src, std::string_view dst, int64_t ext_max_len) {
  bool src_ext = isExtension(src, ext_max_len);
  bool dst_ext = isExtension(dst, ext_max_len);
  if (src_ext && dst_ext) return {CallDirection::kInternal, std::string(src)};
  if (src_ext) return {CallDirection::kOut, std::string(src)};
  if (dst_ext) return {CallDirection::kIn, std::string(dst)};
  // Neither number is an extension, e.g. a call between two outside numbers: it counts as incoming
  // with no owner.
  return {CallDirection::kIn, ""};
}

bool isHex(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Example: for "PJSIP/my-provider-00000a1f;2", the text after the first "/" is
// "my-provider-00000a1f;2". Cutting at ";" gives "my-provider-00000a1f", and dropping the
// hexadecimal suffix gives "my-provider". A name without "/" is used whole. With dash > 0, a name
// that is only "-<hex>" is kept.
std::string trunkFromChannel(std::string_view channel) {
  if (channel.empty() || channel.starts_with("Local/")) return "";
  std::string_view rest = channel;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  if (size_t semi = rest.find(';'); semi != std::string_view::npos) rest = rest.substr(0, semi);
  // Asterisk numbers each channel instance with a hexadecimal suffix.
  if (size_t dash = rest.rfind('-'); dash != std::string_view::npos && dash > 0 && isHex(rest.substr(dash + 1))) {
    rest = rest.substr(0, dash);
  }
  return std::string(rest);
}

namespace {

// The channel driver of a channel name: the text before its first "/".
std::string_view technology(std::string_view channel) {
  size_t slash = channel.find('/');
  return slash == std::string_view::npos ? std::string_view{} : channel.substr(0, slash);
}

bool isPhoneTechnology(std::string_view tech) { return tech == "SIP" || tech == "PJSIP" || tech == "IAX2"; }

}  // namespace

std::string extensionDevice(std::string_view channel, int64_t ext_max_len) {
  // Only these drivers name phones; DAHDI and "Local/" channels never give an extension here.
  if (!isPhoneTechnology(technology(channel))) return "";
  std::string endpoint = trunkFromChannel(channel);
  // An endpoint such as "office" or one longer than ext_max_len gives empty.
  return isExtension(endpoint, ext_max_len) ? endpoint : "";
}

std::string memberLeg(std::string_view channel, int64_t ext_max_len) {
  // Example: "Local/202@from-queue-00000012;1" leaves "202@from-queue-00000012;1". The context
  // starts with "from-queue-" and "202" is an extension, so the result is "202".
  if (!channel.starts_with("Local/")) return "";
  std::string_view rest = channel.substr(6);
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return "";
  std::string_view ext = rest.substr(0, at);
  std::string_view context = rest.substr(at + 1);
  if (!context.starts_with("from-queue-") && !context.starts_with("from-internal-")) return "";
  return isExtension(ext, ext_max_len) ? std::string(ext) : "";
}

bool isTrunkChannel(std::string_view channel, int64_t ext_max_len) {
  std::string_view tech = technology(channel);
  if (isPhoneTechnology(tech)) {
    std::string endpoint = trunkFromChannel(channel);
    // Any named endpoint that is not an extension counts as a trunk, including a digit string
    // longer than ext_max_len.
    return !endpoint.empty() && !isExtension(endpoint, ext_max_len);
  }
  // Because tech is "DAHDI", a "/" stands right after it, so skipping tech.size() + 1 bytes stays
  // in range.
  if (tech != "DAHDI") return false;
  // An ISDN span: "DAHDI/i<span>/<number>-<n>".
  std::string_view rest = channel.substr(tech.size() + 1);
  if (!rest.starts_with('i')) return false;
  rest.remove_prefix(1);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // Needs at least one span digit followed by "/". "DAHDI/i1/0901234567-1" passes, while
  // "DAHDI/i/…" and "DAHDI/i12" do not.
  return digits > 0 && digits < rest.size() && rest[digits] == '/';
}

namespace {

// Asterisk looks applications and channel drivers up regardless of case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

bool isDialledNumber(std::string_view number) {
  // Only one leading "+" is dropped; "++1" is refused.
  if (number.starts_with('+')) number.remove_prefix(1);
  return IsDigits(number);
}

// What a DAHDI dial string names before the number: a group ("g0", "G0",
// "r0", "R0"), an ISDN span ("i1") or a channel ("1").
bool isDahdiGroup(std::string_view group) {
  if (!group.empty() && std::string_view("gGrRi").find(group.front()) != std::string_view::npos) {
    group.remove_prefix(1);
  }
  return IsDigits(group);
}

// The number one channel of Dial data asks the trunk `trunk` of driver `tech`
// to dial; empty when it names another trunk or is malformed.
std::string_view numberFor(std::string_view dial, std::string_view tech, std::string_view trunk) {
  size_t slash = dial.find('/');
  // The driver is compared without regard to case, as Asterisk does. The trunk name below is
  // compared exactly.
  if (slash == std::string_view::npos || !equalsIgnoringCase(dial.substr(0, slash), tech)) return {};
  std::string_view rest = dial.substr(slash + 1);
  std::string_view number;
  // Example: "PJSIP/0901234567@my-provider" with trunk "my-provider" gives "0901234567".
  if (tech == "PJSIP") {
    size_t at = rest.find('@');
    if (at == std::string_view::npos || rest.substr(at + 1) != trunk) return {};
    number = rest.substr(0, at);
  } else {
    size_t sep = rest.find('/');
    if (sep == std::string_view::npos) return {};
    std::string_view named = rest.substr(0, sep);
    // For DAHDI any well-formed group, span or channel is accepted. The trunk cut from a DAHDI
    // channel, such as "i1/0901" from "DAHDI/i1/0901-1", could not be compared with the group.
    if (tech == "DAHDI" ? !isDahdiGroup(named) : named != trunk) return {};
    number = rest.substr(sep + 1);
  }
  // Anything after the number, such as a further "/", fails the digit check and gives empty.
  return isDialledNumber(number) ? number : std::string_view{};
}

}  // namespace

std::string trunkDialledNumber(std::string_view dstchannel, std::string_view lastapp, std::string_view lastdata,
                               int64_t ext_max_len) {
  if (!isTrunkChannel(dstchannel, ext_max_len) || !equalsIgnoringCase(lastapp, "Dial")) return "";
  std::string_view tech = technology(dstchannel);
  std::string trunk = trunkFromChannel(dstchannel);
  std::string_view found;
  // Example: "PJSIP/0901@prov&PJSIP/0902@other,30" with trunk "prov" gives "0901". The channel to
  // "other" is skipped and ",30" is not read.
  for (auto dial : lastdata.substr(0, lastdata.find(',')) | std::views::split('&')) {
    std::string_view number = numberFor(std::string_view(dial.begin(), dial.end()), tech, trunk);
    if (number.empty()) continue;
    // Two channels to this trunk asking for different numbers leave no single answer.
    if (!found.empty() && number != found) return "";
    found = number;
  }
  return std::string(found);
}

Call cdrCall(const CdrRecord& row, int64_t ext_max_len) {
  Call call;
  call.UniqueID = cdrUniqueID(row.uniqueid, row.calldate, row.billsec);
  call.Src = row.src;
  call.Dst = row.dst;
  call.Start = row.calldate;
  call.Duration = row.duration;
  call.BillSec = row.billsec;
  call.Status = row.disposition;
  call.LinkedID = row.linkedid;
  call.Sequence = row.sequence;
  call.Channel = row.channel;
  call.DstChannel = row.dstchannel;
  call.LastApp = row.lastapp;
  // Example: dst "901234567" with Dial data "PJSIP/0901234567@prov" sets Dialled to "0901234567".
  // When the two are the same, the assignment is skipped.
  if (std::string dialled = trunkDialledNumber(row.dstchannel, row.lastapp, row.lastdata, ext_max_len);
      dialled != row.dst) {
    call.Dialled = std::move(dialled);
  }

  // With outbound caller ID the PBX writes the company number as src; the
  // calling channel still names the extension's phone.
  std::string caller = row.src;
  // Example: src "0212345678" (the company number) on channel "PJSIP/202-0000001d" makes "202" the
  // caller.
  if (!isExtension(caller, ext_max_len)) {
    if (std::string device = extensionDevice(row.channel, ext_max_len); !device.empty()) caller = device;
  }
  // Only the caller may have been replaced; dst is classified as read.
  Classification c = classify(caller, row.dst, ext_max_len);
  // Taken after the replacement, so a caller found from the channel counts as an extension in the
  // rules below.
  bool from_extension = isExtension(caller, ext_max_len);
  bool to_trunk = isTrunkChannel(row.dstchannel, ext_max_len);
  // The first matching case wins. A call from an extension over a trunk is "out" even when its dst
  // has "*" or "#".
  if (from_extension && to_trunk) {
    // Left over a trunk: emergency and service numbers are as short as extensions.
    c.direction = CallDirection::kOut;
  } else if (from_extension && !row.channel.empty() && row.dst.find_first_of("*#") != std::string::npos) {
    // A feature code (voicemail, pickup, echo test) that reached no trunk.
    c.direction = CallDirection::kInternal;
  } else if (!from_extension && row.channel.starts_with("Local/") && to_trunk && !isExtension(row.dst, ext_max_len)) {
    // An outside call forwarded to an outside number: the leg out is paid.
    c.direction = CallDirection::kOut;
    c.ext.clear();
  }
  // For incoming calls, including the fallback with no extension, the answering device decides the
  // owner. A call to a ring group answered on "PJSIP/203-…" belongs to "203".
  if (c.direction == CallDirection::kIn) {
    std::string taker = extensionDevice(row.dstchannel, ext_max_len);
    if (taker.empty()) taker = memberLeg(row.dstchannel, ext_max_len);
    if (!taker.empty()) c.ext = std::move(taker);
  }
  call.Direction = c.direction;
  call.Ext = std::move(c.ext);
  // Internal calls get no trunk.
  if (call.Direction == CallDirection::kIn) {
    call.Trunk = trunkFromChannel(row.channel);
  } else if (call.Direction == CallDirection::kOut) {
    call.Trunk = trunkFromChannel(row.dstchannel);
  }
  return call;
}

// Example: "pbx-1-1712345678.17" keeps the text after its last "-", "1712345678.17", giving
// seconds 1712345678 and counter 17. Digits that ParseDecimal rejects give nothing.
std::optional<AsteriskIDTime> asteriskIDTime(std::string_view uniqueid) {
  if (size_t dash = uniqueid.rfind('-'); dash != std::string_view::npos) uniqueid.remove_prefix(dash + 1);
  size_t dot = uniqueid.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<int64_t> {
    if (!IsDigits(text)) return std::nullopt;
    auto value = ParseDecimal(text);
    return value ? std::optional(*value) : std::nullopt;
  };
  auto seconds = number(uniqueid.substr(0, dot));
  auto counter = number(uniqueid.substr(dot + 1));
  if (!seconds || !counter) return std::nullopt;
  return AsteriskIDTime{*seconds, *counter};
}

// Removes the last two ":" fields from the right, so a uniqueid that itself holds ":" survives.
// "fpbx:a:b:1712345678:30" gives "a:b".
std::optional<std::string_view> uniqueidOf(std::string_view id) {
  if (!id.starts_with(kCdrKeyPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kCdrKeyPrefix.size());
  for (int i = 0; i < 2; ++i) {  // the start and the billsec
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, colon);
  }
  return rest;
}

std::string cdrUniqueID(std::string_view uniqueid, TimePoint start, int64_t billsec) {
  // Floored to whole seconds, so the microseconds of start never change the id, and times before
  // the epoch round down (−0.5 s gives −1).
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count();
  return fmt::format("{}{}:{}:{}", kCdrKeyPrefix, uniqueid, seconds, billsec);
}
