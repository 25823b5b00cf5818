#pragma once
// Shared by the web benchmarks: a store of generated calls, the web routes
// over it on a server of 127.0.0.1, and small measuring helpers (with those
// of bench_measure.h).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "bench_measure.h"
#include "extnames/extnames.h"
#include "importing/status.h"
#include "main/config_file.h"
#include "main/modes.h"
#include "rating/rating.h"
#include "store/store.h"
#include "util/time.h"
#include "web/server.h"
#include "web/web.h"

namespace bench {

[[noreturn]] inline void Die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// The process's resident memory now and at its peak since the last reset, MiB.
inline double StatusMib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + std::string_view(field).size(), nullptr) / 1024;
  }
  return 0;
}
// Lets the peak start again from the present size (Linux 4.0 and later).
inline void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// GET `target` with the connection closing at the end; the answer's bytes are
// counted and dropped.
inline size_t Download(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) Die("send");
  size_t total = 0;
  char chunk[1 << 16];
  std::string tail;  // the last bytes: the end of the chunked body
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
    total += static_cast<size_t>(n);
    tail.append(chunk, static_cast<size_t>(n));
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
  }
  ::close(fd);
  if (tail != "0\r\n\r\n") Die("export cut short");
  return total;
}

// The store, names and status that the web routes read, in a fresh folder.
struct Service {
  explicit Service(int64_t calls)
      : folder(std::filesystem::temp_directory_path() / fmt::format("kalvion-bench-{}", ::getpid())) {
    std::filesystem::create_directories(folder);
    auto opened = OpenStore((folder / "kalvion.db").string());
    if (!opened) Die(opened.error().message);
    store = std::move(*opened);
    Fill(calls);
    ExtNames named;
    for (int ext = 100; ext < 160; ext += 3) named.Set(std::to_string(ext), fmt::format("Kancelaria {}", ext));
    names = std::make_unique<ExtNameStore>((folder / "klapky.csv").string(), std::move(named));
    settings = webSettings(defaultConfig());
    stav.Uspech("FreePBX 127.0.0.1");
    auto ctx = std::make_shared<const WebContext>(WebContext{settings, *store, rater, *names, stav});
    ServerLimits limits;
    if (const char* w = std::getenv("WORKERS")) limits.max_workers = std::atoi(w);
    auto listening = HttpServer::Listen("127.0.0.1:0", routeTable(webRoutes(ctx), ""), limits);
    if (!listening) Die(listening.error().message);
    server = std::move(*listening);
    server->Start();
  }
  ~Service() {
    server.reset();
    std::filesystem::remove_all(folder);
  }

  // `count` calls spread over the year 2025, in the order of their start.
  void Fill(int64_t count) {
    std::mt19937_64 rng(7);
    TimePoint year = *ParseRFC3339("2025-01-01T00:00:00+01:00");
    const char* statuses[] = {"ANSWERED", "ANSWERED", "NO ANSWER", "BUSY"};
    auto batch = store->Begin();
    if (!batch) Die("begin");
    for (int64_t i = 0; i < count; ++i) {
      Call c;
      c.UniqueID = fmt::format("bench:{}", i);
      c.Ext = std::to_string(100 + rng() % 60);
      c.Src = c.Ext;
      c.Dst = fmt::format("09{:08}", rng() % 100000000);
      c.Direction = CallDirection::kOut;
      c.Start = year + std::chrono::seconds(i * (365LL * 86400) / std::max<int64_t>(count, 1));
      c.Status = statuses[rng() % 4];
      c.Duration = static_cast<int64_t>(rng() % 600);
      c.BillSec = c.Status == std::string("ANSWERED") ? c.Duration / 2 : 0;
      c.Cost = c.BillSec ? static_cast<double>(rng() % 10000) / 10000 : 0;
      c.DstName = c.BillSec ? "Mobil O2" : "";
      c.Operator = c.BillSec ? "O2" : "";
      c.Trunk = fmt::format("T{}", rng() % 3 + 1);
      if (auto inserted = store->InsertCall(c); !inserted) Die(inserted.error().message);
    }
    if (!batch->Commit()) Die("commit");
  }

  std::filesystem::path folder;
  std::unique_ptr<Store> store;
  std::unique_ptr<ExtNameStore> names;
  Rater rater{"Vzor", {}};
  StavPripojenia stav;
  WebSettings settings;
  std::unique_ptr<HttpServer> server;
};

}  // namespace bench
