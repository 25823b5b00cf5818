/*
 * Groups numbers that no pricelist covered by a short leading prefix of their national form, and
 * sums calls and billed seconds per group. GroupUnpriced assigns groups in input order. It then
 * sorts all members by calls, so the first three that reach a group are its most called examples.
 * Last, it orders the groups.
 */
#include "rating/unpriced.h"

#include <algorithm>
#include <unordered_map>

#include "rating/rating.h"

std::string_view unpricedPrefix(std::string_view national) {
  // For example, "00421..." keeps seven characters, "0212345678" two, "0341234" three and
  // "0905123456" four. A number shorter than its length, such as "112", is kept whole by the min
  // below.
  size_t length = 4;
  if (national.starts_with("00")) {
    length = 7;
  } else if (national.starts_with("02")) {
    length = 2;
  } else if (national.size() >= 2 && national[0] == '0' && national[1] >= '3' && national[1] <= '5') {
    length = 3;
  }
  return national.substr(0, std::min(length, national.size()));
}

std::vector<UnpricedGroup> GroupUnpriced(std::span<const NumberCount> numbers) {
  struct Member {
    const NumberCount* number;
    size_t group;
  };
  std::vector<UnpricedGroup> groups;
  std::unordered_map<std::string, size_t> by_prefix;
  std::vector<Member> members;
  members.reserve(numbers.size());
  for (const NumberCount& n : numbers) {
    std::string national = nationalForm(n.number);
    auto [at, added] = by_prefix.try_emplace(std::string(unpricedPrefix(national)), groups.size());
    if (added) groups.push_back(UnpricedGroup{at->first, 0, 0, {}});
    UnpricedGroup& g = groups[at->second];
    g.calls += n.calls;
    g.billsec += n.billsec;
    // Members point into `numbers`, so that storage must stay alive until the examples are copied
    // below.
    members.push_back({&n, at->second});
  }
  // Examples: the most called numbers of each group, ties by the number.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    if (a.number->calls != b.number->calls) return a.number->calls > b.number->calls;
    return a.number->number < b.number->number;
  });
  for (const Member& m : members) {
    auto& examples = groups[m.group].examples;
    if (examples.size() < 3) examples.emplace_back(m.number->number);
  }
  std::sort(groups.begin(), groups.end(), [](const UnpricedGroup& a, const UnpricedGroup& b) {
    if (a.calls != b.calls) return a.calls > b.calls;
    if (a.billsec != b.billsec) return a.billsec > b.billsec;
    return a.prefix < b.prefix;
  });
  return groups;
}
