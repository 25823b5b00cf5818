// Reads beside the writer, printed (not a timed test), over a store of
// generated calls served on 127.0.0.1:
//   probe    "/api/calls?limit=1" while eight clients download every call
//            with "/api/calls?limit=100000000", against the same probe idle;
//   import   one import pass of 2,000 new calls while 200 clients ask for
//            ordinary pages (a page of calls, the totals, the info of one
//            month), against the same pass idle (best of 3 each; aim:
//            within 2x);
//   memory   the peak resident memory of one "limit=100000000" download,
//            against one of "limit=1000".
// Usage: bench_store_readers [calls] (default 1000000).

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench_web_support.h"
#include "importing/import.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

const std::string kYear = "from=2025-01-01&to=2025-12-31";
const std::string kMonth = "from=2025-06-01&to=2025-06-30";  // the page's usual period

// A PBX that hands out `count` new calls of today on every fetch.
class NewCalls : public Collector {
 public:
  explicit NewCalls(int count) : count_(count) {}
  Result<CallBatch> Fetch(TimePoint) override {
    CallBatch batch;
    TimePoint now = std::chrono::system_clock::now();
    for (int i = 0; i < count_; ++i) {
      Call& c = batch.calls.emplace_back();
      c.UniqueID = fmt::format("new:{}", next_++);
      c.Ext = std::to_string(100 + i % 60);
      c.Src = c.Ext;
      c.Dst = fmt::format("0903{:06}", i);
      c.Direction = CallDirection::kOut;
      c.Start = now - std::chrono::seconds(count_ - i);
      c.Status = "ANSWERED";
      c.Duration = 60;
      c.BillSec = 50;
      c.Trunk = "T1";
    }
    return batch;
  }
  std::string Name() const override { return "bench"; }

 private:
  int count_;
  int64_t next_ = 0;
};

struct Latencies {
  std::vector<double> ms;
  void Print(const char* what) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return fmt::print("{:<40} no answer\n", what);
    fmt::print("{:<40} median {:8.2f} ms   max {:8.2f} ms   ({} probes)\n", what, ms[ms.size() / 2], ms.back(),
               ms.size());
  }
};

Latencies ProbeFor(int port, Clock::duration how_long) {
  Latencies l;
  auto end = Clock::now() + how_long;
  while (Clock::now() < end) {
    auto start = Clock::now();
    auto answer = HttpGet(port, "/api/calls?" + kYear + "&limit=1");
    if (!answer || answer->status != 200) bench::Die("probe failed");
    l.ms.push_back(bench::Millis(Clock::now() - start));
    std::this_thread::sleep_for(50ms);
  }
  return l;
}

double ImportPassMs(Store& store, Collector& pbx, const TrunkRating& rating) {
  auto start = Clock::now();
  ImportResult pass = ImportCalls(store, pbx, rating);
  if (pass.error) bench::Die(pass.error->message);
  return bench::Millis(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t calls = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  bench::Service service(calls);
  int port = service.server->port();

  // Probe idle, then beside eight downloads of every call.
  ProbeFor(port, 300ms);
  Latencies idle = ProbeFor(port, 2s);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> downloads{0};
  std::vector<std::thread> loaders;
  for (int i = 0; i < 8; ++i) {
    loaders.emplace_back([&] {
      while (!stop) {
        bench::Download(port, "/api/calls?" + kYear + "&limit=100000000");
        ++downloads;
      }
    });
  }
  std::this_thread::sleep_for(1s);
  Latencies loaded = ProbeFor(port, 8s);
  stop = true;
  for (auto& t : loaders) t.join();
  idle.Print("limit=1, idle");
  loaded.Print("limit=1, beside 8 x limit=100000000");
  fmt::print("  {} whole downloads finished meanwhile\n", downloads.load());

  // One import pass idle, then beside 200 clients of ordinary pages.
  auto rating = NewTrunkRating(std::nullopt, "", std::make_shared<const Rater>());
  if (!rating) bench::Die(rating.error().message);
  NewCalls pbx(2000);
  double pass_idle = 1e300;
  for (int i = 0; i < 3; ++i) pass_idle = std::min(pass_idle, ImportPassMs(*service.store, pbx, *rating));
  stop = false;
  std::atomic<int64_t> pages{0}, failed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 200; ++i) {
    readers.emplace_back([&, i] {
      const char* targets[] = {"/api/calls?limit=100&offset=", "/api/summary?", "/api/info?"};
      for (int n = 0; !stop; ++n) {
        std::string target = targets[(i + n) % 3];
        if (target.ends_with('=')) target += std::to_string((i * 100) % 2000);
        auto answer = HttpGet(port, target + "&" + kMonth);
        ++(answer && answer->status == 200 ? pages : failed);
      }
    });
  }
  std::this_thread::sleep_for(2s);
  double pass_loaded = 1e300;
  for (int i = 0; i < 3; ++i) pass_loaded = std::min(pass_loaded, ImportPassMs(*service.store, pbx, *rating));
  stop = true;
  for (auto& t : readers) t.join();
  fmt::print("{:<40} idle {:8.1f} ms   beside 200 readers {:8.1f} ms   ratio {:.2f}\n", "import pass of 2000 calls",
             pass_idle, pass_loaded, pass_loaded / pass_idle);
  fmt::print("  {} pages answered meanwhile, {} failed\n", pages.load(), failed.load());

  // Peak memory of one whole download against a page of 1000 calls.
  bench::ResetPeakMemory();
  double base = bench::StatusMib("VmRSS:");
  bench::Download(port, "/api/calls?" + kYear + "&limit=1000");
  double small = bench::StatusMib("VmHWM:") - base;
  bench::ResetPeakMemory();
  base = bench::StatusMib("VmRSS:");
  size_t bytes = bench::Download(port, "/api/calls?" + kYear + "&limit=100000000");
  double whole = bench::StatusMib("VmHWM:") - base;
  fmt::print("{:<40} limit=1000 +{:.1f} MiB   limit=100000000 (+{:.0f} MiB sent) +{:.1f} MiB\n",
             "peak memory above rest", small, static_cast<double>(bytes) / (1 << 20), whole);
  return 0;
}
