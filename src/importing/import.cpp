#include "importing/import.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <thread>
#include <unordered_set>

#include "conversation/conversation.h"
#include "freepbx/cdr_rules.h"
#include "rating/rating.h"
#include "store/store.h"
#include "util/log.h"
#include "util/time.h"

namespace {

constexpr std::string_view kImportPointKey = "last_import";
constexpr std::chrono::minutes kLookBack{5};
// How far the PBX's clock may run ahead of this machine's before a call
// counts as dated in the future. No more than the look-back, so that the
// pass after a point held at this bound still reaches back to the present.
constexpr std::chrono::minutes kClockAllowance{5};
static_assert(kClockAllowance <= kLookBack);

// The PBX stores wall-clock times. When the clocks have gone back since
// `start`, the calls of the repeated hour carry wall-clock times below that
// of `start`: the fetch starts earlier by the change, and the store ignores
// the calls read twice.
TimePoint WallClockSafeSince(TimePoint start, TimePoint now) {
  std::chrono::seconds set_back = LocalOffset(start) - LocalOffset(now);
  return set_back > std::chrono::seconds(0) ? start - set_back : start;
}

// How far before the window a conversation's first legs are looked for: a
// start read from a linkedid further back is taken as this far back, and the
// reconciliation finds what lies beyond.
constexpr std::chrono::days kLinkedLookBack{7};

void Price(Call& call, const TrunkRating& rating) {
  if (!GetsPrice(call)) return;
  Rating r = rating.Rate(call);
  call.DstName = std::move(r.dst_name);
  call.Operator = std::move(r.operator_name);
  call.Cost = r.cost;
}

// The start of the local wall-clock hour `hour` ("YYYY-MM-DD HH") and of the
// one after it; nothing for a text of another form.
std::optional<std::pair<TimePoint, TimePoint>> hourBounds(const std::string& hour) {
  LocalFields f;
  char end = 0;
  if (std::sscanf(hour.c_str(), "%4d-%2d-%2d %2d%c", &f.year, &f.month, &f.day, &f.hour, &end) != 4) {
    return std::nullopt;
  }
  auto from = FromLocalFields(f);
  ++f.hour;  // carries over into the next day
  auto to = FromLocalFields(f);
  if (!from || !to || *to <= *from) return std::nullopt;
  return std::pair{*from, *to};
}

// What storeCalls did.
struct Stored {
  size_t handled = 0;              // calls stored or found stored, from the first on
  std::vector<const Call*> added;  // the calls newly stored, into the vector given
  std::optional<Error> error;      // the failed insert that ended it
};

// Prices and stores `calls` in their order up to the first failed insert.
Stored storeCalls(CallWriter& store, std::vector<Call>& calls, const TrunkRating& rating) {
  Stored out;
  for (Call& call : calls) {
    Price(call, rating);
    auto added = store.InsertCall(call);
    if (!added) {
      out.error = added.error();
      break;
    }
    ++out.handled;
    if (*added) out.added.push_back(&call);
  }
  return out;
}

// How long after its last call ended an incomplete conversation is counted
// (as BuildConversation counts it).
constexpr std::chrono::hours kConversationWait{24};

// How long before the earliest call of a conversation a call that joins it
// by a shared channel may have begun: the longest call that such a search
// finds.
constexpr std::chrono::days kJoinLookBack{1};
// How close (seconds) two calls of one channel join conversations: as
// GroupConversations joins them.
constexpr std::chrono::seconds kJoinGap{2};

// The channel names under which the stored calls of `call` are looked up to
// find the conversations it joins: both halves of a Local hop. `asked` holds
// the join names (views into the calls) already asked for.
void AddJoinNames(const Call& call, std::unordered_set<std::string_view>& asked, std::vector<std::string>& out) {
  if (call.LinkedID.empty()) return;  // such a call stays alone
  for (const std::string* channel : {&call.Channel, &call.DstChannel}) {
    std::string_view name = JoinName(*channel);
    if (name.empty() || !asked.insert(name).second) continue;
    if (name.starts_with("Local/")) {
      out.push_back(std::string(name) + ";1");
      out.push_back(std::string(name) + ";2");
    } else {
      out.emplace_back(name);
    }
  }
}

// The earliest start of the conversation `linkedid`: read from the linkedid,
// else that of its earliest stored call.
Result<std::optional<TimePoint>> conversationStart(CallWriter& store, const std::string& linkedid) {
  if (auto begun = LinkedIDStart(linkedid)) return begun;
  return store.OldestOfConversation(linkedid);
}

}  // namespace

std::optional<TimePoint> LinkedIDStart(std::string_view linkedid) {
  auto made = asteriskIDTime(linkedid);
  // The clock's type ends in 2262.
  if (!made || made->seconds > std::chrono::floor<std::chrono::seconds>(TimePoint::max()).time_since_epoch().count()) {
    return std::nullopt;
  }
  return TimePoint(std::chrono::seconds(made->seconds));
}

Status RebuildConversations(CallWriter& store, const TrunkRating& rating, int64_t ext_max_len,
                            const std::set<std::string>& keys, TimePoint now, std::span<const Call* const> known) {
  if (keys.empty() || !store.KeepsConversations()) return {};
  // Each call once: the known ones where they are, those read from the store
  // in `read` (a deque, which never moves what it holds).
  std::vector<const Call*> calls;
  std::deque<Call> read;
  std::unordered_set<std::string_view> have;   // their UniqueIDs
  std::unordered_set<std::string_view> alone;  // the keys of known calls without a linkedid
  calls.reserve(known.size());
  have.reserve(known.size());
  for (const Call* call : known) {
    if (call->LinkedID.empty()) alone.insert(call->UniqueID);
    if (have.insert(call->UniqueID).second) calls.push_back(call);
  }
  // The keys asked for: `keys`, and the linkedids found through channels.
  std::unordered_set<std::string_view> keys_asked(keys.begin(), keys.end());
  std::deque<std::string> found;                        // those linkedids, which keys_asked views
  std::unordered_set<std::string_view> channels_asked;  // join names, viewing the calls
  channels_asked.reserve(calls.size() * 2);
  // A known call without a linkedid is the whole of its conversation.
  std::vector<std::string> ask;
  for (const std::string& key : keys) {
    if (!alone.contains(key)) ask.push_back(key);
  }
  // Every call of the conversations asked and of those that a shared channel
  // joins to them, until no new one is found, so that each group built is
  // whole.
  for (size_t scanned = 0;;) {
    if (!ask.empty()) {
      auto more = store.CallsOfConversations(ask, have);
      if (!more) return std::unexpected(more.error());
      for (Call& call : *more) {
        if (have.contains(call.UniqueID)) continue;
        const Call& kept = read.emplace_back(std::move(call));
        have.insert(kept.UniqueID);
        calls.push_back(&kept);
      }
      ask.clear();
    }
    std::vector<std::string> channels;
    TimePoint from = TimePoint::max(), to = TimePoint::min();
    for (; scanned < calls.size(); ++scanned) {
      const Call& call = *calls[scanned];
      AddJoinNames(call, channels_asked, channels);
      from = std::min(from, call.Start);
      to = std::max(to, call.Start + std::chrono::seconds(call.Duration));
    }
    if (channels.empty()) break;
    auto joined = store.LinkedIDsOnChannels(channels, from - kJoinLookBack - kJoinGap, to + kJoinGap);
    if (!joined) return std::unexpected(joined.error());
    for (std::string& linkedid : *joined) {
      if (keys_asked.contains(linkedid)) continue;
      keys_asked.insert(found.emplace_back(std::move(linkedid)));
      ask.push_back(found.back());
    }
    if (ask.empty()) break;
  }
  std::vector<ConversationGroup> groups = GroupConversations(calls);
  std::vector<Conversation> built;
  built.reserve(groups.size());
  for (ConversationGroup& group : groups) {
    built.push_back(BuildConversation(std::move(group), calls, rating, ext_max_len, now));
  }
  return store.WriteConversations(built);
}

ImportResult ImportCalls(CallWriter& store, Collector& col, const TrunkRating& rating) {
  return ImportCalls(store, col, rating, std::chrono::system_clock::now());
}

ImportResult ImportCalls(CallWriter& store, Collector& col, const TrunkRating& rating, TimePoint now,
                         std::optional<TimePoint> resume_from, int64_t ext_max_len) {
  const TimePoint latest_point = now + kClockAllowance;
  TimePoint start, since;
  if (resume_from) {
    // The batch before may have ended within the second of its newest start.
    start = *resume_from;
    since = start - std::chrono::seconds(1);
  } else {
    start = AddLocalDate(now, 0, -3, 0);
    auto point = ParseRFC3339(store.GetState(kImportPointKey));
    // A point beyond the present came from a call dated in the future: the
    // calls after it may have been passed over, so it is not trusted.
    if (point && *point <= latest_point) start = *point - kLookBack;
    since = WallClockSafeSince(start, now);
  }

  auto batch = col.Fetch(since);
  if (!batch) return {0, batch.error(), FailedPart::kPbx, {}};
  // Calls that were still running at `since` are written by the PBX only when
  // they end, possibly after later calls moved the import point past them.
  auto running = col.FetchRunning(since);
  if (!running) return {0, running.error(), FailedPart::kPbx, {}};

  // One transaction for the pass: one sync to disk instead of one per call.
  auto transaction = store.Begin();
  if (!transaction) return {0, transaction.error(), FailedPart::kLocalDatabase, {}};
  ImportResult result;
  TimePoint last = start;
  int64_t stored_after_point = 0;
  std::set<std::string> conversations;  // linkedids of the calls added by the pass
  std::set<std::string> touched;        // their keys (ConversationKey)
  std::vector<const Call*> added;       // the calls themselves
  std::vector<Call> legs;               // those of the catch-up
  // Stores `calls` up to the first failed insert; counts the calls added.
  auto store_all = [&](std::vector<Call>& calls, bool moves_point) {
    Stored stored = storeCalls(store, calls, rating);
    if (stored.error) {
      result.error = stored.error;
      result.failed_part = FailedPart::kLocalDatabase;
    }
    if (moves_point) {
      for (size_t i = 0; i < stored.handled; ++i) last = std::max(last, calls[i].Start);
      stored_after_point += static_cast<int64_t>(stored.added.size());
    }
    for (const Call* call : stored.added) {
      ++result.stored;
      if (!call->LinkedID.empty()) conversations.insert(call->LinkedID);
      touched.insert(ConversationKey(*call));
      added.push_back(call);
      if (call->Start > latest_point) {
        Logf("Hovor {} ma zaciatok v buducnosti ({}); bod importu zostava pri sucasnom case", call->UniqueID,
             FormatRFC3339Local(call->Start));
      }
    }
  };
  store_all(batch->calls, true);
  // Running calls began before the import point: they never move it.
  if (!result.error) store_all(*running, false);
  // Conversations that began before the window: their earlier legs may
  // have been written only now, behind the import point. Stored as running
  // calls are.
  if (!result.error) {
    std::vector<std::string> earlier;
    TimePoint from = since;
    for (const std::string& linkedid : conversations) {
      auto begun = conversationStart(store, linkedid);
      if (!begun) {
        result.error = begun.error();
        result.failed_part = FailedPart::kLocalDatabase;
        break;
      }
      if (!*begun || **begun >= since) continue;
      earlier.push_back(linkedid);
      from = std::min(from, std::max(**begun, since - kLinkedLookBack));
    }
    if (!result.error && !earlier.empty()) {
      if (auto fetched = col.FetchLinked(earlier, from, since); !fetched) {
        result.error = fetched.error();
        result.failed_part = FailedPart::kPbx;
      } else {
        legs = std::move(*fetched);
        store_all(legs, false);
      }
    }
  }
  // Also after an error: the calls stored before it stay, and a later pass
  // would not see them as new.
  Status rebuilt = RebuildConversations(store, rating, ext_max_len, touched, now, added);
  if (rebuilt) {
    if (auto waited = store.CountWaitingConversations(now - kConversationWait); !waited) {
      rebuilt = std::unexpected(waited.error());
    }
  }
  if (!rebuilt && !result.error) {
    result.error = rebuilt.error();
    result.failed_part = FailedPart::kLocalDatabase;
  }
  if (!result.error && stored_after_point > 0) {
    store.SetState(kImportPointKey, FormatRFC3339Local(std::min(last, latest_point)));
  }
  // A full batch that ended in the future reaches the present already; one
  // that ended in its first second cannot move on.
  if (!result.error && batch->full && last <= latest_point && last - std::chrono::seconds(1) > since) {
    result.resume_from = last;
  }
  // Committed also after an error, so that the calls stored before it stay.
  if (auto committed = transaction->Commit(); !committed && !result.error) {
    return {0, committed.error(), FailedPart::kLocalDatabase, {}};
  }
  return result;
}

Result<int64_t> Reconcile(CallWriter& store, HourlyCounter& pbx, const TrunkRating& rating, TimePoint from,
                          TimePoint to, int64_t ext_max_len) {
  // Purged hours differ from the PBX for good; fetching them again stores nothing.
  from = std::max(from, store.PurgedBefore());
  if (from >= to) return 0;
  if (auto hour = hourBounds(FormatLocal(from, "%Y-%m-%d %H"))) from = hour->first;
  auto theirs = pbx.CountPerHour(from, to);
  if (!theirs) return std::unexpected(theirs.error());
  auto ours = store.CountPerHour(from, to, pbx.KeyPrefix());
  if (!ours) return std::unexpected(ours.error());
  std::set<std::string> differ;
  for (const auto& [hour, count] : *theirs) {
    if (auto kept = ours->find(hour); kept == ours->end() || kept->second != count) differ.insert(hour);
  }
  for (const auto& [hour, count] : *ours) {
    if (!theirs->contains(hour)) differ.insert(hour);
  }
  int64_t stored = 0;
  for (const std::string& hour : differ) {
    auto bounds = hourBounds(hour);
    if (!bounds) continue;
    auto calls = pbx.FetchBetween(bounds->first, std::min(bounds->second, to));
    if (!calls) return std::unexpected(calls.error());
    auto transaction = store.Begin();
    if (!transaction) return std::unexpected(transaction.error());
    Stored added = storeCalls(store, *calls, rating);
    if (!added.error) {
      std::set<std::string> touched;
      for (const Call* call : added.added) touched.insert(ConversationKey(*call));
      if (auto st = RebuildConversations(store, rating, ext_max_len, touched, to, added.added); !st) {
        added.error = st.error();
      }
    }
    if (auto committed = transaction->Commit(); !committed && !added.error) added.error = committed.error();
    if (added.error) return std::unexpected(*added.error);
    if (added.added.empty()) continue;
    stored += static_cast<int64_t>(added.added.size());
    Logf("Kontrola CDR: v hodine {}:00 doplnenych {} chybajucich zaznamov", hour, added.added.size());
  }
  return stored;
}

Result<int64_t> RebuildStoredConversations(CallWriter& store, const TrunkRating& rating, int64_t ext_max_len,
                                           TimePoint now, const std::optional<std::pair<TimePoint, TimePoint>>& period,
                                           int64_t batch, const std::function<void()>& before_first) {
  int64_t after_id = 0, calls = 0;
  for (;;) {
    auto keys = store.ConversationKeysAfter(period, after_id, batch);
    if (!keys) return std::unexpected(keys.error());
    if (keys->empty()) break;
    if (calls == 0 && before_first) before_first();
    calls += static_cast<int64_t>(keys->size());
    auto transaction = store.Begin();
    if (!transaction) return std::unexpected(transaction.error());
    if (auto st = RebuildConversations(store, rating, ext_max_len, {keys->begin(), keys->end()}, now); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = transaction->Commit(); !st) return std::unexpected(st.error());
  }
  return calls;
}

Status BuildStoredConversations(CallWriter& store, const TrunkRating& rating, int64_t ext_max_len, TimePoint now,
                                int64_t batch) {
  if (store.GetState(kConversationsBuiltKey) == "1") return {};
  auto began = std::chrono::steady_clock::now();
  auto calls = RebuildStoredConversations(store, rating, ext_max_len, now, std::nullopt, batch,
                                          [] { Log("Zostavujem rozhovory z ulozenych hovorov (jednorazovo)..."); });
  if (!calls) return std::unexpected(calls.error());
  store.SetState(kConversationsBuiltKey, "1");
  if (*calls > 0) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    Logf("Rozhovory zostavene z {} hovorov za {:.1f} s", *calls, took.count());
  }
  return {};
}

ImportLoop::ImportLoop(int64_t poll_sec, StavPripojenia& stav, CallWriter& store, const TrunkRating& rating,
                       Factory factory, ReconcileSettings reconcile, int64_t ext_max_len,
                       std::function<void()> after_pass)
    : poll_sec_(poll_sec),
      stav_(stav),
      store_(store),
      rating_(rating),
      factory_(std::move(factory)),
      reconcile_(reconcile),
      ext_max_len_(ext_max_len),
      after_pass_(std::move(after_pass)) {}

void ImportLoop::ReconcileWhenDue() {
  auto* pbx = dynamic_cast<HourlyCounter*>(collector_.get());
  if (pbx == nullptr || reconcile_.interval <= std::chrono::seconds(0)) return;
  auto now = std::chrono::system_clock::now();
  // The first check waits one interval: the start's own import reads far
  // back already, and is not slowed by it.
  if (!next_recent_) next_recent_ = next_deep_ = now + reconcile_.interval;
  if (now < *next_recent_) return;
  next_recent_ = now + reconcile_.interval;
  std::chrono::seconds span = reconcile_.recent;
  if (now >= *next_deep_) {
    next_deep_ = now + std::chrono::days(1);
    span = std::max(span, reconcile_.deep);
  }
  if (span <= std::chrono::seconds(0)) return;
  auto checked = Reconcile(store_, *pbx, rating_, now - span, now, ext_max_len_);
  // A failure here is left to the next round, which meets it in the import
  // and reports it there.
  if (!checked) Logf("Kontrola CDR zlyhala: {}", checked.error().message);
}

std::chrono::seconds ImportLoop::Pause() const {
  if (resume_from_) return std::chrono::seconds(0);
  return std::chrono::seconds(std::max<int64_t>(poll_sec_, 1));
}

void ImportLoop::Failed(const Error& err, FailedPart part, std::string_view log_line) {
  stav_.Chyba(err, part);
  if (err.message == posledna_chyba_) return;
  Log(log_line);
  posledna_chyba_ = err.message;
  posledna_cast_ = part;
}

void ImportLoop::Round() {
  if (!collector_) {
    auto made = factory_();
    if (!made) {
      Failed(made.error(), FailedPart::kPbx,
             fmt::format("Ustredna nie je dostupna: {} (skusam dalej kazdych {} s)", made.error().message,
                         Pause().count()));
      return;
    }
    collector_ = std::move(*made);
    Logf("Kolektor: {} - pripojene", collector_->Name());
    posledna_chyba_.clear();
  }
  ImportResult pass =
      ImportCalls(store_, *collector_, rating_, std::chrono::system_clock::now(), resume_from_, ext_max_len_);
  resume_from_ = pass.resume_from;
  if (pass.error) {
    // A failure of the local database (locked, full, read-only, out of
    // descriptors) is no PBX outage, and is told apart in the log too.
    Failed(*pass.error, pass.failed_part,
           pass.failed_part == FailedPart::kLocalDatabase
               ? fmt::format("Chyba lokalnej databazy pri importe: {}", pass.error->message)
               : fmt::format("Chyba pri importe CDR: {}", pass.error->message));
    return;
  }
  if (!posledna_chyba_.empty()) {
    Log(posledna_cast_ == FailedPart::kLocalDatabase ? "Zapis do lokalnej databazy obnoveny"
                                                     : "Spojenie s ustrednou obnovene");
    posledna_chyba_.clear();
  }
  stav_.Uspech(collector_->Name());
  if (pass.stored > 0) Logf("Importovanych {} novych hovorov", pass.stored);
  // A backlog is read first.
  if (resume_from_) return;
  ReconcileWhenDue();
  if (after_pass_) after_pass_();
}

void RunImportLoop(int64_t poll_sec, StavPripojenia& stav, CallWriter& store, const TrunkRating& rating,
                   ImportLoop::Factory factory, ReconcileSettings reconcile, int64_t ext_max_len,
                   std::function<void()> after_pass) {
  ImportLoop loop(poll_sec, stav, store, rating, std::move(factory), reconcile, ext_max_len, std::move(after_pass));
  for (;;) {
    loop.Round();
    std::this_thread::sleep_for(loop.Pause());
  }
}
