// The conversations kept beside the calls: the first start's build over a
// store of many calls (a day of a busy PBX repeated over months: direct
// calls, ring groups, Local hops, transfers across two linkedids), beside the
// store's own inserts of the same calls (the floor); and the store's passes
// of small batches with their conversations rebuilt (the calls handed over as
// the import hands them), beside the same passes without; the conversations'
// totals per extension and a page of them with its count, read through the
// kept totals, beside the same answers summed over the conversations. The
// build's time over 10,000,000 calls is extrapolated linearly.
// Usage: bench_conversations [calls] [pass calls] (defaults 1000000 and
// 100000).

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_measure.h"
#include "conversation/conversation.h"
#include "importing/import.h"
#include "rating/rating.h"
#include "store/store.h"
#include "util/time.h"

namespace {

using bench::Clock;
using bench::Millis;

constexpr int64_t kEpoch = 1735689600;  // 2025-01-01

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "bench_conversations: {}\n", what);
  std::exit(1);
}

// About `count` calls in conversations that begin 20 s apart: 60 % one
// record, 25 % a ring group of three phones (a fifth of them missed), 10 % an
// outside call forwarded over a Local hop, 5 % a pair of calls joined by a
// phone's transfer.
std::vector<Call> MakeCalls(int64_t count) {
  std::mt19937_64 rng(26);
  std::vector<Call> calls;
  int64_t counter = 0;
  auto id = [&] { return fmt::format("{}.{}", kEpoch, counter++); };
  auto channel = [&](std::string_view who) { return fmt::format("PJSIP/{}-{:08x}", who, counter++); };
  for (int64_t n = 0; static_cast<int64_t>(calls.size()) < count; ++n) {
    const int64_t start = kEpoch + n * 20;
    const std::string ext = std::to_string(100 + rng() % 60), outside = fmt::format("09{:08}", rng() % 100000000);
    auto row = [&](const std::string& linkedid, std::string unique_id, int64_t offset, int64_t duration,
                   int64_t billsec, CallDirection direction, std::string src, std::string dst, std::string from,
                   std::string to) {
      Call c;
      c.UniqueID = std::move(unique_id);
      c.LinkedID = linkedid;
      c.Sequence = counter;
      c.Start = TimePoint(std::chrono::seconds(start + offset));
      c.Duration = duration;
      c.BillSec = billsec;
      c.Status = billsec > 0 ? "ANSWERED" : "NO ANSWER";
      c.Direction = direction;
      c.Ext = direction == CallDirection::kIn ? dst : src;
      c.Src = std::move(src);
      c.Dst = std::move(dst);
      c.Channel = std::move(from);
      c.DstChannel = std::move(to);
      c.LastApp = "Dial";
      if (direction != CallDirection::kInternal) c.Trunk = "T1";
      calls.push_back(std::move(c));
    };
    const std::string origin = id();
    switch (int kind = static_cast<int>(rng() % 20); kind) {
      case 0: {  // transfer: the outside call, then the consult call, joined by the phone's channel
        std::string phone = channel(ext);
        row(origin, origin, 0, 120, 110, CallDirection::kIn, outside, ext, channel("T1"), phone);
        std::string consult = id();
        row(consult, consult, 30, 60, 50, CallDirection::kInternal, ext, "102", phone, channel("102"));
        break;
      }
      case 1:
      case 2: {  // forwarded to a mobile over a Local hop
        std::string local = fmt::format("Local/{}@from-internal-{:08x}", outside, counter++);
        row(origin, origin, 0, 90, 80, CallDirection::kIn, "0212345678", ext, channel("T1"), local + ";1");
        row(origin, id(), 1, 88, 80, CallDirection::kOut, ext, outside, local + ";2", channel("T1"));
        break;
      }
      case 3:
      case 4:
      case 5:
      case 6:
      case 7: {  // ring group of three phones; one in five rings out unanswered (a missed call)
        std::string trunk = channel("T1");
        for (int phone = 0; phone < 3; ++phone) {
          int64_t billsec = phone == 2 && kind != 7 ? 60 : 0;
          row(origin, phone == 0 ? origin : id(), 0, 10 + billsec, billsec, CallDirection::kIn, outside, "600", trunk,
              channel(std::to_string(200 + phone)));
        }
        break;
      }
      default:
        if (kind % 2) {
          row(origin, origin, 0, 65, 60, CallDirection::kOut, ext, outside, channel(ext), channel("T1"));
        } else {
          row(origin, origin, 0, 65, 60, CallDirection::kIn, outside, ext, channel("T1"), channel(ext));
        }
    }
  }
  return calls;
}

std::unique_ptr<Store> Open(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  auto store = OpenStore(path);
  if (!store) Die(store.error().message);
  return std::move(*store);
}

// Stores `calls` in passes of `batch`, rebuilding their conversations in
// each when `conversations`.
void Passes(Store& store, const std::vector<Call>& calls, size_t batch, bool conversations, const TrunkRating& rating) {
  for (size_t begin = 0; begin < calls.size(); begin += batch) {
    auto pass = store.Begin();
    if (!pass) Die("begin");
    std::set<std::string> keys;
    std::vector<const Call*> added;  // handed over as the import does
    for (size_t i = begin; i < std::min(calls.size(), begin + batch); ++i) {
      auto inserted = store.InsertCall(calls[i]);
      if (!inserted || !*inserted) Die("insert");
      keys.insert(ConversationKey(calls[i]));
      added.push_back(&calls[i]);
    }
    if (conversations) {
      auto now = calls[begin].Start + std::chrono::hours(1);
      if (auto st = RebuildConversations(store, rating, 4, keys, now, added); !st) Die(st.error().message);
    }
    if (!pass->Commit()) Die("commit");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t count = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int64_t pass_count = argc > 2 ? std::atoll(argv[2]) : 100000;
  auto rater = std::make_shared<const Rater>("vzor", std::vector<Rule>{{"09", "Mobil", "", 0.06, 0, 1, 1}});
  auto rating = NewTrunkRating(TrunkConfigs{}, "vzor.csv", rater);
  if (!rating) Die(rating.error().message);
  const std::string dir = std::filesystem::temp_directory_path() / fmt::format("bench_conversations_{}", getpid());
  std::filesystem::create_directories(dir);

  std::vector<Call> calls = MakeCalls(count);
  fmt::print("{} calls\n", calls.size());
  {
    auto store = Open(dir + "/build.db");
    auto t0 = Clock::now();
    Passes(*store, calls, 50000, false, *rating);
    auto t1 = Clock::now();
    if (auto st = BuildStoredConversations(*store, *rating, 4, TimePoint(std::chrono::seconds(kEpoch)), 20000); !st) {
      Die(st.error().message);
    }
    auto t2 = Clock::now();
    double build = Millis(t2 - t1), insert = Millis(t1 - t0);
    fmt::print("first-start build {:10.0f} ms   floor (the store's inserts of the calls) {:10.0f} ms   ratio {:.2f}\n",
               build, insert, build / insert);
    fmt::print("first-start build over 10,000,000 calls, extrapolated: {:.1f} min\n",
               build * 1e7 / static_cast<double>(calls.size()) / 60000);

    // The readers over the built conversations: from the kept totals beside
    // the same answers over the conversations themselves.
    ConversationFilter all;
    all.From = TimePoint(std::chrono::seconds(kEpoch));
    all.To = calls.back().Start + std::chrono::hours(24);
    ConversationFilter missed = all;
    missed.Missed = true;
    auto check = [](const auto& result) {
      if (!result) Die(result.error().message);
    };
    auto use = [&](bool totals) { store->SetUseTotals(totals); };
    for (auto [name, read] :
         {std::pair<const char*, std::function<void()>>{"conversation totals per extension",
                                                        [&] { check(store->SummarizeConversations(all)); }},
          {"conversations page and count", [&] { check(store->QueryConversations(all)); }},
          {"missed conversations page and count", [&] { check(store->QueryConversations(missed)); }}}) {
      bench::Speedup(name, 3, use, read, "over the conversations", 36);
    }
  }

  std::vector<Call> part(calls.begin(), calls.begin() + std::min<int64_t>(pass_count, std::ssize(calls)));
  bench::Compare(
      "passes of 500 with conversations", 3,
      [&] {
        auto store = Open(dir + "/with.db");
        Passes(*store, part, 500, true, *rating);
      },
      [&] {
        auto store = Open(dir + "/without.db");
        Passes(*store, part, 500, false, *rating);
      },
      {.name_width = 34, .decimals = 0});
  std::filesystem::remove_all(dir);
  return 0;
}
