// Reliability under hostile load, printed (not a timed test): with 200 idle
// keep-alive connections and 20 clients that send their headers one byte
// every 2 s, how fast does a fresh "/api/info" answer, and how fast while two
// exports of every stored call run (one downloaded at full speed, one by a
// client that reads slowly)?
// Usage: bench_web_reliability [calls] (default 1000000).

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench_web_support.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

struct Probes {
  std::vector<double> ms;
  int failed = 0;
  void Print(const char* when) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return fmt::print("{}: no answer at all ({} failed)\n", when, failed);
    fmt::print("{}: {} probes, median {:.2f} ms, max {:.2f} ms, {} failed\n", when, ms.size(), ms[ms.size() / 2],
               ms.back(), failed);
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

}  // namespace

int main(int argc, char** argv) {
  int64_t calls = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  bench::Service service(calls);
  int port = service.server->port();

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
    auto answer = c.Read(120s);
    fast_ms = bench::Millis(Clock::now() - start);
    if (!answer) bench::Die("export failed");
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
  exporting.Print("fresh /api/info while two exports run");
  stop = true;
  fast.join();
  slow_reader.join();
  slow.join();
  fmt::print("slow clients closed by the header deadline: {}\n", slow_closed.load());
}
