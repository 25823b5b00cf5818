#include "freepbx/cdr_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.h"

bool isExtension(std::string_view number, int64_t ext_max_len) {
  if (number.empty() || ext_max_len <= 0 || number.size() > static_cast<uint64_t>(ext_max_len)) {
    return false;
  }
  return IsDigits(number);
}

Classification classify(std::string_view src, std::string_view dst, int64_t ext_max_len) {
  bool src_ext = isExtension(src, ext_max_len);
  bool dst_ext = isExtension(dst, ext_max_len);
  if (src_ext && dst_ext) return {"internal", std::string(src)};
  if (src_ext) return {"out", std::string(src)};
  if (dst_ext) return {"in", std::string(dst)};
  return {"in", ""};
}

bool isHex(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string trunkFromChannel(std::string_view channel) {
  if (channel.empty() || channel.starts_with("Local/")) return "";
  std::string_view rest = channel;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  if (size_t semi = rest.find(';'); semi != std::string_view::npos) rest = rest.substr(0, semi);
  // Asterisk numbers each channel instance with a hexadecimal suffix.
  if (size_t dash = rest.rfind('-'); dash != std::string_view::npos && dash > 0 &&
                                      isHex(rest.substr(dash + 1))) {
    rest = rest.substr(0, dash);
  }
  return std::string(rest);
}

std::string cdrUniqueID(std::string_view uniqueid, TimePoint start, int64_t billsec) {
  int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count();
  return fmt::format("fpbx:{}:{}:{}", uniqueid, seconds, billsec);
}
