// Reliability under hostile load, printed (not a timed test). A fresh
// "/api/info" is timed
//   - beside 200 idle keep-alive connections and 20 clients that send their
//     headers one byte every 2 s (the quiet floor), and while two exports of
//     every stored call run (one downloaded at full speed, one read slowly);
//   - while 300 clients ask for the export and never read (slow readers);
//   - beside 1,100 idle keep-alive connections, more than the usual limit of
//     1,024 open files that this process runs under (descriptors), where an
//     import pass must also still work;
// and an import pass of 5,000 new calls is timed alone and while 200 clients
// read pages and totals as fast as they can (aim: within 2x of alone).
// Ratios are against the floors of the same run.
// Usage: bench_web_reliability [calls] (default 1000000).

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_web_support.h"
#include "importing/import.h"
#include "web/export_slots.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

struct Probes {
  std::vector<double> ms;
  int failed = 0;
  double Median() const { return ms.empty() ? 0 : ms[ms.size() / 2]; }
  void Print(const char* when, const Probes* floor = nullptr) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return fmt::print("{}: no answer at all ({} failed)\n", when, failed);
    fmt::print("{}: {} probes, median {:.2f} ms, max {:.2f} ms, {} failed", when, ms.size(), Median(), ms.back(),
               failed);
    if (floor != nullptr && floor->Median() > 0)
      fmt::print(", median {:.1f}x the quiet one", Median() / floor->Median());
    fmt::print("\n");
  }
};

void Probe(int port, Probes& probes) {
  auto start = Clock::now();
  auto answer = HttpGet(port, "/api/info");
  if (!answer || answer->status != 200) {
    ++probes.failed;
    return;
  }
  probes.ms.push_back(bench::Millis(Clock::now() - start));
}

void ProbeFor(int port, Probes& probes, std::chrono::seconds how_long) {
  for (auto end = Clock::now() + how_long; Clock::now() < end; std::this_thread::sleep_for(100ms)) Probe(port, probes);
}

// A process of its own that holds many client connections, so that they do
// not count against the descriptors of the server's process. Commands, one a
// line on a pipe: "idle PORT N" opens N keep-alive connections, each after
// one answer of "/api/info"; "export PORT N TARGET" sends N export requests
// that are never read past their status line; "close" drops every
// connection. Each command is answered with one line of counts.
class ClientFarm {
 public:
  ClientFarm() {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) bench::Die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) bench::Die("fork");
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      Serve(::fdopen(to_child[0], "r"), ::fdopen(from_child[1], "w"));
      std::_Exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
  }
  ~ClientFarm() {
    std::fclose(to_);  // the child ends at the end of its input
    std::fclose(from_);
    ::waitpid(pid_, nullptr, 0);
  }

  std::string Run(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    char line[256] = {};
    if (!std::fgets(line, sizeof line, from_)) bench::Die("client farm: no answer");
    std::string answer = line;
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

 private:
  static void Serve(FILE* in, FILE* out) {
    std::vector<std::unique_ptr<TestClient>> clients;
    char line[1024];
    while (std::fgets(line, sizeof line, in)) {
      int port = 0, count = 0;
      char target[900] = {};
      if (std::sscanf(line, "idle %d %d", &port, &count) == 2) {
        int answered = 0;
        for (int i = 0; i < count; ++i) {
          auto& c = clients.emplace_back(std::make_unique<TestClient>(port));
          if (c->Send("GET /api/info HTTP/1.1\r\nHost: b\r\n\r\n") && c->Read(5s)) ++answered;
        }
        std::fprintf(out, "%d of %d answered\n", answered, count);
      } else if (std::sscanf(line, "export %d %d %899s", &port, &count, target) == 3) {
        int ok = 0, busy = 0;
        for (int i = 0; i < count; ++i) {
          auto& c = clients.emplace_back(std::make_unique<TestClient>(port));
          c->SetSmallReceiveBuffer();
          c->Send(fmt::format("GET {} HTTP/1.1\r\nHost: b\r\n\r\n", target));
        }
        for (size_t i = clients.size() - static_cast<size_t>(count); i < clients.size(); ++i) {
          std::string first = clients[i]->ReadSome(5s);  // the status line, a few bytes of the rest
          ok += first.starts_with("HTTP/1.1 200");
          busy += first.starts_with("HTTP/1.1 503");
        }
        std::fprintf(out, "%d started, %d refused with 503, %d without an answer\n", ok, busy, count - ok - busy);
      } else {
        clients.clear();
        std::fprintf(out, "closed\n");
      }
      std::fflush(out);
    }
  }

  pid_t pid_;
  FILE* to_;
  FILE* from_;
};

// Gives `count` new calls per fetch, dated in the last hours: each import
// pass stores all of them.
class FreshCalls : public Collector {
 public:
  explicit FreshCalls(int count) : count_(count) {}
  Result<CallBatch> Fetch(TimePoint) override {
    CallBatch batch;
    auto start = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) - 3h;
    for (int i = 0; i < count_; ++i) {
      Call c;
      c.UniqueID = fmt::format("import:{}:{}", pass_, i);
      c.Ext = std::to_string(100 + i % 60);
      c.Src = c.Ext;
      c.Dst = fmt::format("0903{:06}", i);
      c.Direction = CallDirection::kOut;
      c.Start = start + std::chrono::seconds(i);
      c.Status = "ANSWERED";
      c.Duration = 70;
      c.BillSec = 60;
      c.Trunk = "T1";
      batch.calls.push_back(std::move(c));
    }
    ++pass_;
    return batch;
  }
  std::string Name() const override { return "bench"; }

 private:
  int count_;
  int pass_ = 0;
};

// The median of three import passes, in milliseconds.
double ImportPass(bench::Service& service, FreshCalls& source, const TrunkRating& rating) {
  std::vector<double> ms;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    ImportResult result = ImportCalls(*service.store, source, rating);
    ms.push_back(bench::Millis(Clock::now() - start));
    if (result.error) bench::Die("import: " + result.error->message);
  }
  std::sort(ms.begin(), ms.end());
  return ms[1];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  int64_t calls = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  ClientFarm farm;  // before the lower limit: its connections are not the server's
  rlimit usual{1024, 1024};
  if (::getrlimit(RLIMIT_NOFILE, &usual) == 0 && usual.rlim_max >= 1024) usual.rlim_cur = 1024;
  if (::setrlimit(RLIMIT_NOFILE, &usual) != 0) bench::Die("setrlimit");
  bench::Service service(calls);
  int port = service.server->port();
  fmt::print("limit on open files: {}\n", usual.rlim_cur);

  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<TestClient>(port));
    if (!idle.back()->Send("GET /api/info HTTP/1.1\r\nHost: b\r\n\r\n") || !idle.back()->Read()) {
      bench::Die("keep-alive connection refused");
    }
  }

  // Slow clients: a header byte every 2 s each; a client that the server
  // closes (its 10 s are up) comes back at once.
  std::atomic<bool> stop{false};
  std::atomic<int> slow_closed{0};
  std::thread slow([&] {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<TestClient>(port));
      clients.back()->Send("GET /api/info HTTP/1.1\r\n");
    }
    while (!stop) {
      for (auto& c : clients) {
        if (!c->Send("X")) {
          ++slow_closed;
          c = std::make_unique<TestClient>(port);
          c->Send("GET /api/info HTTP/1.1\r\n");
        }
      }
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  Probes quiet;
  for (auto end = Clock::now() + 12s; Clock::now() < end; std::this_thread::sleep_for(200ms)) Probe(port, quiet);
  quiet.Print("fresh /api/info beside 200 idle and 20 slow clients");

  std::string target = "/api/export.csv?from=2024-12-31&to=2026-01-01";
  std::atomic<bool> fast_done{false};
  double fast_ms = 0;
  std::thread fast([&] {
    auto start = Clock::now();
    TestClient c(port);
    c.Send("GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n");
    auto answer = c.Read(300s);  // the server's own limit
    fast_ms = bench::Millis(Clock::now() - start);
    if (!answer) bench::Die(fmt::format("export failed after {:.0f} ms", fast_ms));
    fmt::print("export downloaded at full speed: {:.1f} MiB in {:.0f} ms\n", answer->body.size() / 1048576.0, fast_ms);
    fast_done = true;
  });
  std::thread slow_reader([&] {
    TestClient c(port);
    c.SetSmallReceiveBuffer();
    c.Send("GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n");
    while (!fast_done) {
      c.ReadSome(100ms);
      std::this_thread::sleep_for(100ms);
    }
  });
  Probes exporting;
  while (!fast_done) {
    Probe(port, exporting);
    std::this_thread::sleep_for(50ms);
  }
  exporting.Print("fresh /api/info while two exports run", &quiet);
  stop = true;
  fast.join();
  slow_reader.join();
  slow.join();
  fmt::print("slow clients closed by the header deadline: {}\n", slow_closed.load());
  idle.clear();

  // Slow readers: exports that are asked for and never read.
  fmt::print("300 export requests never read ({} may run at once): {}\n", kMaxRunningExports,
             farm.Run(fmt::format("export {} 300 {}", port, target)));
  Probes stalled;
  ProbeFor(port, stalled, 5s);
  stalled.Print("fresh /api/info beside 300 exports never read", &quiet);
  farm.Run("close");

  // Descriptors: more idle connections than the process may open.
  auto rating = NewTrunkRating(std::nullopt, "", std::make_shared<const Rater>());
  if (!rating) bench::Die(rating.error().message);
  FreshCalls fresh(5000);
  double import_alone = ImportPass(service, fresh, *rating);
  fmt::print("1100 idle keep-alive connections: {}\n", farm.Run(fmt::format("idle {} 1100", port)));
  Probes crowded;
  ProbeFor(port, crowded, 5s);
  crowded.Print("fresh /api/info beside 1100 idle connections", &quiet);
  double import_crowded = ImportPass(service, fresh, *rating);
  fmt::print("import pass of 5000 calls beside 1100 idle connections: {:.0f} ms, {:.2f}x alone ({:.0f} ms)\n",
             import_crowded, import_crowded / import_alone, import_alone);
  farm.Run("close");

  // The import pass while 200 clients read pages and totals without pause.
  std::atomic<bool> reading{true};
  std::atomic<int64_t> answers{0}, read_failures{0};
  std::vector<std::thread> readers;
  const char* pages[] = {"/api/calls?from=2025-01-01&to=2025-12-31&limit=100",
                         "/api/summary?from=2025-01-01&to=2025-01-31", "/api/calls?from=2025-06-01&to=2025-06-30",
                         "/api/info"};
  for (int i = 0; i < 200; ++i) {
    readers.emplace_back([&, i] {
      auto client = std::make_unique<TestClient>(port);
      for (int n = i; reading; ++n) {
        if (!client->Send(fmt::format("GET {} HTTP/1.1\r\nHost: b\r\n\r\n", pages[n % 4])) || !client->Read(60s)) {
          ++read_failures;
          client = std::make_unique<TestClient>(port);
          continue;
        }
        ++answers;
      }
    });
  }
  std::this_thread::sleep_for(2s);
  auto read_start = Clock::now();
  int64_t answers_before = answers;
  double import_busy = ImportPass(service, fresh, *rating);
  double read_seconds = std::chrono::duration<double>(Clock::now() - read_start).count();
  int64_t answered = answers - answers_before;
  reading = false;
  for (auto& t : readers) t.join();
  fmt::print(
      "import pass of 5000 calls beside 200 reading clients: {:.0f} ms, {:.2f}x alone (aim <= 2x); "
      "{:.0f} answers/s meanwhile, {} failed\n",
      import_busy, import_busy / import_alone, static_cast<double>(answered) / read_seconds, read_failures.load());
}
