// The export's sending against real sockets: clients that never read.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <thread>

#include "web/handlers.h"
#include "web/server.h"
#include "web_api_fixture.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;

// Clients that ask for the export and never read hold no worker, only one of
// the few export slots each; a further export is refused with 503 at once,
// the rest of the service answers, and each file is the same bytes as ever.
TEST_F(WebApiTest, ExportsToClientsThatDoNotReadStopNoOne) {
  // 9 MB: more than the socket buffers hold.
  InsertSeries(100000, "2026-03-01T00:00:00+01:00", std::chrono::seconds(20), 50);
  Routes routes = MakeRoutes();
  const std::string target = "/api/export.csv?from=2026-03-01&to=2026-03-31";
  const std::string file = Serve(routes.Find("/api/export.csv"), "GET", target).body;
  ServerLimits limits;
  limits.max_workers = 2;
  auto listening = HttpServer::Listen("127.0.0.1:0", routeTable(routes, ""), limits);
  ASSERT_TRUE(listening);
  auto& server = *listening;
  server->Start();
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";

  std::vector<std::unique_ptr<TestClient>> stalled;
  for (int i = 0; i < kMaxRunningExports; ++i) {
    stalled.push_back(std::make_unique<TestClient>(server->port()));
    ASSERT_TRUE(stalled.back()->Send(request));
  }
  std::this_thread::sleep_for(200ms);  // their requests come first
  auto refused_within = [&](std::chrono::seconds limit) -> std::optional<HttpAnswer> {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto answer = HttpGet(server->port(), target);
      if (answer && answer->status == 503) return answer;
    }
    return std::nullopt;
  };
  auto refused = refused_within(20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "Práve beží priveľa exportov naraz. Skúste to o chvíľu znova.\n");
  EXPECT_EQ(refused->header("retry-after"), "10");
  auto info = HttpGet(server->port(), "/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);

  auto late = stalled[0]->Read(30s);  // the first client reads after all
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->header("transfer-encoding"), "chunked");
  EXPECT_TRUE(late->body == file) << late->body.size() << " bytes, not " << file.size();
  // Clients that go away give their slots back.
  stalled.clear();
  std::optional<HttpAnswer> again;
  for (int i = 0; i < 50 && !(again && again->status == 200); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    again = HttpGet(server->port(), target);
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_TRUE(again->body == file);
}

// Clients that ask for a workbook and go away before it is built (a closed
// tab, impatient clicks) stop their builds and give their slots back at once:
// the next export starts at once instead of being refused.
TEST_F(WebApiTest, AbandonedWorkbooksStopAndTheNextExportStartsAtOnce) {
  InsertSeries(100000, "2026-03-01T00:00:00+01:00", std::chrono::seconds(20), 50);  // a build of seconds
  LogCapture log;
  auto listening = HttpServer::Listen("127.0.0.1:0", routeTable(MakeRoutes(), ""));
  ASSERT_TRUE(listening);
  auto& server = *listening;
  server->Start();
  for (int i = 0; i < kMaxRunningExports; ++i) {
    TestClient client(server->port());
    ASSERT_TRUE(client.Send("GET /api/export.xlsx?from=2026-03-01&to=2026-03-31 HTTP/1.1\r\nHost: a\r\n\r\n"));
  }                                    // each closes its connection here
  std::this_thread::sleep_for(200ms);  // their builds have begun
  auto start = std::chrono::steady_clock::now();
  std::optional<HttpAnswer> answer;
  while (!(answer && answer->status == 200) && std::chrono::steady_clock::now() - start < 3s) {
    answer = HttpGet(server->port(), "/api/export.xlsx?from=2026-03-01&to=2026-03-01");
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_THAT(log.lines(), ::testing::Contains(::testing::HasSubstr("Export XLSX zastaveny po ")));
}

}  // namespace
