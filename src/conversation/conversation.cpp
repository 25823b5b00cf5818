/*
 * Turns CDR records into conversations. GroupConversations keys each record by its linkedid (its
 * uniqueid when that is empty), merges keys whose records use the same SIP, PJSIP or Local channel
 * at overlapping times, and returns groups ordered by their earliest key, each holding indices
 * into the input span. BuildConversation takes one such group with that same span and derives the
 * origin record, time span, charged outside lines and their cost, direction, status, talk time,
 * wait, extension and number. FillReturned then links each missed incoming conversation to a later
 * answered one with the same number.
 */
#include "conversation/conversation.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "freepbx/cdr_rules.h"
#include "rating/rating.h"

namespace {

int64_t Seconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

int64_t StartOf(const Call& c) { return Seconds(c.Start); }
// The end is start plus total duration, and the answer moment is found by counting BillSec back
// from the end: start 100, Duration 30, BillSec 20 give end 130 and answer 110.
int64_t EndOf(const Call& c) { return StartOf(c) + c.Duration; }
int64_t AnswerOf(const Call& c) { return EndOf(c) - c.BillSec; }
// A record counts as answered only with talk time too; ANSWERED with zero BillSec does not.
bool Answered(const Call& c) { return c.Status == "ANSWERED" && c.BillSec > 0; }

bool Involves(const Call& c, const std::string& channel) {
  return !channel.empty() && (c.Channel == channel || c.DstChannel == channel);
}

bool IsVoicemail(const Call& c) { return c.LastApp == "VoiceMail"; }

// Talk means an answered leg that reached another channel or a conference; an answered leg with
// neither is not talk.
bool IsTalk(const Call& c) {
  return Answered(c) && (!c.DstChannel.empty() || c.LastApp == "ConfBridge" || c.LastApp == "MeetMe");
}

// Total order of records: start, then Sequence, then UniqueID to break ties, so sorting and
// first-record picks are repeatable.
bool RowBefore(const Call& a, const Call& b) {
  return std::tie(a.Start, a.Sequence, a.UniqueID) < std::tie(b.Start, b.Sequence, b.UniqueID);
}

// Union of the intervals [from, to): its length and its first point.
struct Span {
  int64_t seconds = 0;
  std::optional<int64_t> first;
};

// Sorts by start and keeps `covered`, the furthest end so far, so each interval adds only what
// lies beyond it: [0,10), [5,12), [20,25) give 10+2+5 = 17 seconds, first 0. No intervals give 0
// and no first.
Span UnionOf(std::vector<std::pair<int64_t, int64_t>> intervals) {
  std::ranges::sort(intervals);
  Span span;
  int64_t covered = INT64_MIN;
  for (auto [from, to] : intervals) {
    if (!span.first) span.first = from;
    from = std::max(from, covered);
    if (to > from) span.seconds += to - from;
    covered = std::max(covered, to);
  }
  return span;
}

class UnionFind {
 public:
  // Each index starts as its own root; Find halves the path as it climbs, and Join hangs a's root
  // under b's root without ranking.
  explicit UnionFind(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), size_t{0}); }
  size_t Find(size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void Join(size_t a, size_t b) { parent_[Find(a)] = Find(b); }

 private:
  std::vector<size_t> parent_;
};

// One outside line rung during the conversation, with its merged talk seconds and the price of
// them.
struct LineCharge {
  std::string channel;
  const Call* first = nullptr;  // the first record that has it as DstChannel
  std::string number;
  std::string trunk;
  int64_t seconds = 0;
  Rating rating;
};

// Keeps the destination channels that are outside lines: not Local/, and either a trunk channel by
// isTrunkChannel or rung by some outgoing record. Each is priced once on the union of its answered
// talk, so overlapping legs are not paid twice. The map iterates by channel name, so the result is
// re-sorted by each line's first record.
std::vector<LineCharge> ChargesOf(const std::vector<const Call*>& rows, const TrunkRating& rating,
                                  int64_t ext_max_len) {
  std::map<std::string, const Call*> first_dst;  // by channel: the first record that calls it
  std::map<std::string, const Call*> first_src;  // by channel: the first record it calls from
  for (const Call* c : rows) {
    if (!c->DstChannel.empty()) {
      auto [it, fresh] = first_dst.try_emplace(c->DstChannel, c);
      if (!fresh && RowBefore(*c, *it->second)) it->second = c;
    }
    if (!c->Channel.empty()) {
      auto [it, fresh] = first_src.try_emplace(c->Channel, c);
      if (!fresh && RowBefore(*c, *it->second)) it->second = c;
    }
  }
  std::vector<LineCharge> charges;
  for (const auto& [channel, first] : first_dst) {
    if (channel.starts_with("Local/")) continue;
    bool outside = isTrunkChannel(channel, ext_max_len) || std::ranges::any_of(rows, [&](const Call* c) {
                     return c->DstChannel == channel && c->Direction == CallDirection::kOut;
                   });
    if (!outside) continue;
    // A channel that already appears as caller at or before it is first rung started the
    // conversation, so it is not charged as a line rung out.
    if (auto src = first_src.find(channel); src != first_src.end() && src->second->Start <= first->Start) continue;
    LineCharge charge;
    charge.channel = channel;
    charge.first = first;
    charge.number = first->Dialled.empty() ? first->Dst : first->Dialled;
    charge.trunk = trunkFromChannel(channel);
    std::vector<std::pair<int64_t, int64_t>> talk;
    for (const Call* c : rows) {
      if (Answered(*c) && Involves(*c, channel)) talk.emplace_back(AnswerOf(*c), EndOf(*c));
    }
    charge.seconds = UnionOf(std::move(talk)).seconds;
    if (charge.seconds > 0) {  // as a record, an unanswered charge gets no price, name or operator
      // Only direction, status, number, trunk and seconds reach the rater: legs of 30 s and 40 s
      // sharing 10 s are priced as one 60 s call.
      Call priced;
      priced.Direction = CallDirection::kOut;
      priced.Status = "ANSWERED";
      priced.Dst = charge.number;
      priced.Trunk = charge.trunk;
      priced.BillSec = charge.seconds;
      charge.rating = rating.Rate(priced);
    }
    charges.push_back(std::move(charge));
  }
  std::ranges::sort(charges, [](const LineCharge& a, const LineCharge& b) { return RowBefore(*a.first, *b.first); });
  return charges;
}

// The extension whose phone (or queue or follow-me member leg) `channel` is.
std::string PhoneOf(std::string_view channel, int64_t ext_max_len) {
  std::string ext = extensionDevice(channel, ext_max_len);
  return ext.empty() ? memberLeg(channel, ext_max_len) : ext;
}

// Precedence: answered, then an answered voicemail leg, then the first of NO ANSWER, BUSY,
// CONGESTION, FAILED that any row carries; rows with none of them give NO ANSWER.
std::string StatusOf(bool answered, const std::vector<const Call*>& rows) {
  if (answered) return "ANSWERED";
  if (std::ranges::any_of(rows, [](const Call* c) { return IsVoicemail(*c) && Answered(*c); })) return "VOICEMAIL";
  for (const char* status : {"NO ANSWER", "BUSY", "CONGESTION", "FAILED"}) {
    if (std::ranges::any_of(rows, [&](const Call* c) { return c->Status == status; })) return status;
  }
  return "NO ANSWER";
}

}  // namespace

// Local channels lose a ;1 or ;2 suffix so both halves of a local pair share one name; SIP and
// PJSIP names stay whole; any other channel gives an empty name and joins nothing.
std::string_view JoinName(std::string_view channel) {
  if (channel.starts_with("Local/")) {
    if (channel.ends_with(";1") || channel.ends_with(";2")) channel.remove_suffix(2);
    return channel;
  }
  if (channel.starts_with("SIP/") || channel.starts_with("PJSIP/")) return channel;
  return {};
}

// Returns a reference into the record, so views of it stay valid only while the record lives.
const std::string& ConversationKey(const Call& call) { return call.LinkedID.empty() ? call.UniqueID : call.LinkedID; }

// Keys are held as views into the records while grouping, and every record index lands in exactly
// one group's rows.
std::vector<ConversationGroup> GroupConversations(std::span<const Call* const> calls) {
  // Each key once, numbered in the order the records show them.
  std::unordered_map<std::string_view, size_t> key_index;
  key_index.reserve(calls.size());
  std::vector<std::string_view> keys;
  std::vector<size_t> key_of_row(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    auto [it, fresh] = key_index.try_emplace(ConversationKey(*calls[i]), keys.size());
    if (fresh) keys.push_back(it->first);
    key_of_row[i] = it->second;
  }
  // Earliest record start per key, used to order keys from which no time can be read.
  std::vector<int64_t> earliest(keys.size(), INT64_MAX);
  for (size_t i = 0; i < calls.size(); ++i) {
    earliest[key_of_row[i]] = std::min(earliest[key_of_row[i]], StartOf(*calls[i]));
  }
  std::vector<std::tuple<int64_t, int64_t, std::string_view>> key_order;
  key_order.reserve(keys.size());
  // Keys order by the time asteriskIDTime reads from them, with its counter as tie break; a key it
  // cannot read falls back to its earliest record start and counter -1, then its text.
  for (size_t k = 0; k < keys.size(); ++k) {
    auto time = asteriskIDTime(keys[k]);
    key_order.emplace_back(time ? time->seconds : earliest[k], time ? time->counter : -1, keys[k]);
  }

  UnionFind groups(keys.size());
  // Every use of a join name by a record as (name, start, end, key), sorted:
  // within a run of uses of one name that overlap (or lie within 2 s), each
  // is joined to the one reaching furthest, which it overlaps. One sorted
  // array rather than a list per name: a backlog has about as many names as
  // records.
  std::vector<std::tuple<std::string_view, int64_t, int64_t, size_t>> uses;
  uses.reserve(calls.size() * 2);
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i]->LinkedID.empty()) continue;  // a table without linkedids: each record alone
    std::string_view names[] = {JoinName(calls[i]->Channel), JoinName(calls[i]->DstChannel)};
    for (size_t n = 0; n < 2; ++n) {
      // A record whose two channels give the same name is listed once under it.
      if (names[n].empty() || (n == 1 && names[1] == names[0])) continue;
      uses.emplace_back(names[n], StartOf(*calls[i]), EndOf(*calls[i]), key_of_row[i]);
    }
  }
  std::ranges::sort(uses);
  constexpr int64_t kGap = 2;
  // Within each name's run, `reach` is the furthest end seen and `reach_key` its key; a use
  // starting no later than reach + 2 joins that key. Uses [10,50) A, [30,40) B, [51,60) C: B joins
  // A at 30 <= 52, reach stays 50, and C joins A at 51 <= 52.
  for (size_t first = 0; first < uses.size();) {
    const std::string_view name = std::get<0>(uses[first]);
    int64_t reach = INT64_MIN;
    size_t reach_key = 0;
    size_t i = first;
    for (; i < uses.size() && std::get<0>(uses[i]) == name; ++i) {
      auto [_, start, end, key] = uses[i];
      if (reach != INT64_MIN && start <= reach + kGap) groups.Join(key, reach_key);
      if (end > reach || reach == INT64_MIN) reach = end, reach_key = key;
    }
    first = i;
  }

  // Walking keys in key order makes each group's first key, which becomes its `key`, the earliest
  // of its members.
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::ranges::sort(order, [&](size_t a, size_t b) { return key_order[a] < key_order[b]; });
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> group_of_root(keys.size(), kNone);
  std::vector<ConversationGroup> result;
  for (size_t k : order) {
    size_t& group = group_of_root[groups.Find(k)];
    if (group == kNone) {
      group = result.size();
      result.push_back({.key = std::string(keys[k]), .keys = {}, .rows = {}});
    }
    result[group].keys.emplace_back(keys[k]);
  }
  // The group key stays first; the other keys are sorted by text.
  for (auto& group : result) std::sort(group.keys.begin() + 1, group.keys.end());
  // Each record index goes to its key's group, in input order.
  for (size_t i = 0; i < calls.size(); ++i) result[group_of_root[groups.Find(key_of_row[i])]].rows.push_back(i);
  return result;
}

namespace {

std::vector<const Call*> Pointers(std::span<const Call> calls) {
  std::vector<const Call*> pointers;
  pointers.reserve(calls.size());
  for (const Call& call : calls) pointers.push_back(&call);
  return pointers;
}

}  // namespace

std::vector<ConversationGroup> GroupConversations(std::span<const Call> calls) {
  return GroupConversations(Pointers(calls));
}

// Groups all the records but builds only the first group, the one with the earliest key; the other
// groups are dropped. No records give an empty Conversation.
Conversation BuildConversation(std::span<const Call> calls, const TrunkRating& rating, int64_t ext_max_len,
                               TimePoint now) {
  if (calls.empty()) return {};
  std::vector<const Call*> pointers = Pointers(calls);
  return BuildConversation(GroupConversations(pointers).front(), pointers, rating, ext_max_len, now);
}

// `group.rows` index into `calls`, so the span must be the one the group was made from.
Conversation BuildConversation(ConversationGroup group, std::span<const Call* const> calls, const TrunkRating& rating,
                               int64_t ext_max_len, TimePoint now) {
  if (group.rows.empty()) return {};
  std::vector<const Call*> rows;
  rows.reserve(group.rows.size());
  for (size_t i : group.rows) rows.push_back(calls[i]);
  std::ranges::sort(rows, [](const Call* a, const Call* b) { return RowBefore(*a, *b); });

  Conversation conv;
  conv.key = std::move(group.key);
  conv.keys = std::move(group.keys);
  conv.legs = static_cast<int64_t>(rows.size());

  // The origin is the record whose uniqueid, through uniqueidOf for linked records, equals the
  // group key; without it the conversation is incomplete and the earliest row stands in.
  auto origin_it = std::ranges::find_if(rows, [&](const Call* c) {
    return c->LinkedID.empty() ? c->UniqueID == conv.key : uniqueidOf(c->UniqueID).value_or(c->UniqueID) == conv.key;
  });
  conv.complete = origin_it != rows.end();
  const Call& origin = conv.complete ? **origin_it : *rows.front();

  // Rows are sorted by start, so the first starts earliest; the end is the latest record end:
  // starts 100 and 105 with durations 30 and 60 give end 165 and duration 65.
  int64_t start = StartOf(*rows.front());
  int64_t end = INT64_MIN;
  for (const Call* c : rows) end = std::max(end, EndOf(*c));
  conv.start = rows.front()->Start;
  conv.end = TimePoint(std::chrono::seconds(end));
  conv.duration = end - start;
  // An incomplete conversation counts only once it ended at least 24 hours before `now`.
  conv.counted = conv.complete || now - conv.end >= std::chrono::hours(24);

  // Each charge's cost is summed; the charge whose name, operator, number and trunk are shown is
  // the first answered one, else the first in record order.
  std::vector<LineCharge> charges = ChargesOf(rows, rating, ext_max_len);
  for (const LineCharge& charge : charges) conv.cost += Money::FromPrice(charge.rating.cost);
  const LineCharge* first_charge = charges.empty() ? nullptr : &charges.front();
  auto answered_charge = std::ranges::find_if(charges, [](const LineCharge& c) { return c.seconds > 0; });
  if (answered_charge != charges.end()) first_charge = &*answered_charge;
  for (const Call* c : rows) {
    if (Answered(*c) &&
        std::ranges::any_of(charges, [&](const LineCharge& ch) { return c->DstChannel == ch.channel; })) {
      conv.charged.push_back(c->UniqueID);
    }
  }
  std::ranges::sort(conv.charged);

  conv.direction = origin.Direction;
  // An internal call that rang an outside number in vain (a forward to a
  // mobile that nobody took) stays internal: only talk to the outside is paid.
  if (conv.direction == CallDirection::kInternal && answered_charge != charges.end()) {
    conv.direction = CallDirection::kOut;
  }

  // Talk counts when it involves the origin's channel or a charged line, so legs between other
  // parties are left out.
  auto counts = [&](const Call& c) {
    return IsTalk(c) && (Involves(c, origin.Channel) ||
                         std::ranges::any_of(charges, [&](const LineCharge& ch) { return Involves(c, ch.channel); }));
  };
  // When an internal call has no row with a destination channel, the origin's own answered
  // non-talk legs count as talk instead.
  bool feature_code = conv.direction == CallDirection::kInternal &&
                      std::ranges::none_of(rows, [](const Call* c) { return !c->DstChannel.empty(); });
  std::vector<std::pair<int64_t, int64_t>> talk;
  for (const Call* c : rows) {
    bool service_of_origin = Answered(*c) && !IsTalk(*c) && c->Channel == origin.Channel;
    if (counts(*c) || (feature_code && service_of_origin)) talk.emplace_back(AnswerOf(*c), EndOf(*c));
  }
  Span talked = UnionOf(talk);
  // Outgoing means answered only when an outside line talked; other directions need any counted
  // talk interval.
  if (conv.direction == CallDirection::kOut) {
    conv.answered = answered_charge != charges.end();
  } else {
    conv.answered = !talk.empty();
  }
  conv.status = StatusOf(conv.answered, rows);

  // Talk time is the merged length, wait the gap from start to the first talk: start 100 with talk
  // [112,150) and [140,170) gives billsec 70 and wait 12.
  if (conv.answered) {
    conv.billsec = talked.seconds;
    conv.wait = talked.first ? std::max<int64_t>(*talked.first - start, 0) : 0;
  } else {
    // Unanswered wait runs from start to the latest end of the origin's non-voicemail legs, else
    // to the earliest answer of its voicemail leg, else is 0.
    std::optional<int64_t> gave_up, voicemail;
    for (const Call* c : rows) {
      if (!Involves(*c, origin.Channel)) continue;
      if (!IsVoicemail(*c)) {
        gave_up = std::max(gave_up.value_or(INT64_MIN), EndOf(*c));
      } else if (Answered(*c)) {
        voicemail = std::min(voicemail.value_or(INT64_MAX), AnswerOf(*c));
      }
    }
    conv.wait = gave_up ? *gave_up - start : voicemail ? *voicemail - start : 0;
  }

  switch (conv.direction) {
    case CallDirection::kOut:
    case CallDirection::kInternal: conv.ext = origin.Ext; break;
    // Incoming calls credit the phone of the earliest-answered counted leg; with none, origin.Dst
    // if it is an extension, else origin.Ext.
    default: {
      const Call* first_phone = nullptr;
      for (const Call* c : rows) {
        if (!counts(*c) || PhoneOf(c->DstChannel, ext_max_len).empty()) continue;
        if (!first_phone || AnswerOf(*c) < AnswerOf(*first_phone)) first_phone = c;
      }
      if (first_phone) {
        conv.ext = PhoneOf(first_phone->DstChannel, ext_max_len);
      } else {
        conv.ext = isExtension(origin.Dst, ext_max_len) ? origin.Dst : origin.Ext;
      }
    }
  }

  // The outward number and trunk come from the shown charge when there is one, else the origin's
  // Dialled (or Dst) and trunk; incoming calls show the caller.
  if (conv.direction == CallDirection::kOut) {
    conv.number = first_charge ? first_charge->number : origin.Dialled.empty() ? origin.Dst : origin.Dialled;
    conv.trunk = first_charge ? first_charge->trunk : origin.Trunk;
  } else if (conv.direction == CallDirection::kInternal) {
    conv.number = origin.Dst;
  } else {
    conv.number = origin.Src;
    conv.trunk = origin.Trunk;
  }
  conv.number_key = nationalForm(conv.number);
  if (first_charge) {
    conv.dst_name = first_charge->rating.dst_name;
    conv.operator_name = first_charge->rating.operator_name;
  }
  return conv;
}

bool IsMissed(const Conversation& c) { return c.direction == CallDirection::kIn && !c.answered; }

// Answered incoming and outgoing conversations are indexed by national number with sorted starts;
// each missed one gets the first answered start strictly after its own, if within 7 days.
// `returned` is reset first so a rerun leaves no stale value; a missed call with an empty national
// number never matches.
void FillReturned(std::span<Conversation> conversations) {
  std::unordered_map<std::string, std::vector<TimePoint>> answered;  // national number -> starts, ascending
  for (const Conversation& c : conversations) {
    if (!c.answered || (c.direction != CallDirection::kIn && c.direction != CallDirection::kOut)) continue;
    if (std::string number = nationalForm(c.number); !number.empty()) answered[number].push_back(c.start);
  }
  for (auto& [number, starts] : answered) std::ranges::sort(starts);
  for (Conversation& c : conversations) {
    c.returned.reset();
    if (!IsMissed(c)) continue;
    auto it = answered.find(nationalForm(c.number));
    if (it == answered.end()) continue;
    auto next = std::ranges::upper_bound(it->second, c.start);
    if (next != it->second.end() && *next - c.start <= std::chrono::days(7)) c.returned = *next;
  }
}
