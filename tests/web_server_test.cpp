/*
 * Exercises HttpServer end to end over real loopback sockets. Each test starts a server on a port
 * the system picks, gives it a small handler, drives it with raw HTTP text through TestClient or
 * HttpGet, and checks status, headers, body and when the connection closes. Timing tests set one
 * or two ServerLimits fields and compare elapsed seconds against loose bounds, so a slow machine
 * still passes. Echo is the usual handler; its body reflects method, decoded path, query and body
 * size, which shows how the server framed each of several pipelined requests. Servers live in
 * unique_ptr and are torn down when each test ends.
 */
#include "web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "test_support.h"
#include "web/routes.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Binds port 0 so the system chooses a free port, which tests read back through port(). A failed
// Listen is recorded as a test failure carrying the error text, and the function then returns
// nullptr.
std::unique_ptr<HttpServer> StartServer(Handler handler, ServerLimits limits = {}) {
  auto server = HttpServer::Listen("127.0.0.1:0", std::move(handler), limits);
  // gtest streams the message only when the expectation fails, so error() is read only when there
  // is no server.
  EXPECT_TRUE(server.has_value()) << server.error().message;
  if (!server) return nullptr;
  (*server)->Start();
  return std::move(*server);
}

// Answers "<method> <path>?<query> <body size>".
void Echo(const Request& r, ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain");
  // The "?" is always written, even for an empty query. For example, GET /api/info?x=1 with no
  // body gives "GET /api/info?x=1 0", 19 characters, which the first test checks against
  // content-length.
  w.Write(r.method + " " + r.path + "?" + r.query + " " + std::to_string(r.body.size()) +
          (r.body_too_large ? " too large" : ""));
}

// Elapsed steady-clock time as fractional seconds, so bounds such as 0.7 can be compared directly.
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sends `start`, then one byte every 100 ms (which would keep a per-read
// timeout from ever firing) until the server closes the connection; the
// seconds that took, or a large number when it never closed.
double SecondsUntilClosedWhileTrickling(int port, const std::string& start) {
  TestClient client(port);
  // The clock starts before the first send, so the result includes the whole time the server had
  // the connection.
  auto begin = Clock::now();
  // A failed first send returns 0, which falls below every lower bound that callers check.
  if (!client.Send(start)) return 0;
  // 80 turns of at least 100 ms each cap the wait near 8 s, longer than any bound a caller
  // accepts.
  for (int i = 0; i < 80; ++i) {
    // A send that fails counts as a close too, since the server may reset the connection rather
    // than end it cleanly.
    if (!client.Send("x") || client.ClosedWithin(100ms)) return SecondsSince(begin);
  }
  // Never closed: a value above every upper bound, so the caller's EXPECT_LT fails.
  return 1e9;
}

TEST(WebServer, KeepsTheConnectionForFurtherAndPipelinedRequests) {
  auto server = StartServer(Echo);
  TestClient client(server->port());
  ASSERT_TRUE(client.Send("GET /api/info?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET /api/info?x=1 0");
  // "19" is the length of the Echo body above, so the length header matches the bytes actually
  // sent.
  EXPECT_EQ(first->header("content-length"), "19");
  // A kept-alive HTTP/1.1 answer carries no Connection field at all.
  EXPECT_EQ(first->header("connection"), "");
  // Two requests in one send: Content-Length 3 marks where "xyz" ends and the GET begins, and %20
  // in the path reaches the handler decoded as a space.
  ASSERT_TRUE(
      client.Send("POST /a%20b HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"
                  "GET /second HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto second = client.Read();
  auto third = client.Read();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->body, "POST /a b? 3");
  EXPECT_EQ(third->body, "GET /second? 0");
}

TEST(WebServer, HonoursConnectionCloseAndHttp10) {
  auto server = StartServer(Echo);
  TestClient closing(server->port());
  ASSERT_TRUE(closing.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto answer = closing.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("connection"), "close");
  EXPECT_TRUE(closing.ClosedWithin(2s));

  TestClient old(server->port());
  // HTTP/1.0 with no Host field is accepted and, without keep-alive, closed after one answer.
  ASSERT_TRUE(old.Send("GET /old HTTP/1.0\r\n\r\n"));
  auto old_answer = old.Read();
  ASSERT_TRUE(old_answer);
  EXPECT_EQ(old_answer->body, "GET /old? 0");
  EXPECT_TRUE(old.ClosedWithin(2s));
}

TEST(WebServer, HeaderDeadlineCountsFromTheStartNotPerRead) {
  ServerLimits limits;
  // A trickle byte every 100 ms would reset a per-read timer forever, so a close near 0.8 s shows
  // the limit runs from the first header byte.
  limits.read_header = 800ms;
  auto server = StartServer(Echo, limits);
  double seconds = SecondsUntilClosedWhileTrickling(server->port(), "GET / HTTP/1.1\r\nX-Slow: ");
  EXPECT_GE(seconds, 0.7);
  EXPECT_LT(seconds, 4.0);
}

TEST(WebServer, BodyDeadlineFollowsTheHeaderDeadline) {
  ServerLimits limits;
  limits.read_header = 400ms;
  // The header limit is 400 ms and the whole-request limit 1500 ms; the body may use what remains
  // of the latter.
  limits.read_request = 1500ms;
  auto server = StartServer(Echo, limits);

  TestClient patient(server->port());
  // Headers are complete, but only 2 of the 4 announced body bytes are sent.
  ASSERT_TRUE(patient.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(700ms);  // past the header deadline, within the request deadline
  ASSERT_TRUE(patient.Send("cd"));
  // A 3 s read timeout keeps a hung server from stalling the test.
  auto answer = patient.Read(3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "POST /? 4");

  double seconds =
      SecondsUntilClosedWhileTrickling(server->port(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n");
  EXPECT_GE(seconds, 1.3);
  EXPECT_LT(seconds, 5.0);
}

TEST(WebServer, IdleKeepAliveConnectionsCloseAfterTheirIdleTime) {
  ServerLimits limits;
  limits.read_header = 500ms;
  limits.idle = 1500ms;
  auto server = StartServer(Echo, limits);
  TestClient client(server->port());
  ASSERT_TRUE(client.Send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  // After this answer the connection waits for its next request under the idle limit.
  ASSERT_TRUE(client.Read());
  // Idle for longer than the header limit: the header deadline of the next
  // request starts with its first byte.
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(client.Send("GET /2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto second = client.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET /2? 0");
  // Idle time is measured from the second answer.
  auto start = Clock::now();
  EXPECT_TRUE(client.ClosedWithin(5s));
  // The 800 ms pause earlier already exceeded read_header without a close, so a close no sooner
  // than about 1.5 s here shows the idle limit governs.
  EXPECT_GE(SecondsSince(start), 1.3);
}

TEST(WebServer, WriteDeadlineEndsADownloadThatStalls) {
  ServerLimits limits;
  limits.write_response = 1s;
  std::promise<double> gave_up;
  auto server = StartServer(
      [&](const Request&, ResponseWriter& w) {
        auto start = Clock::now();
        // 64 KiB pieces, up to 4000 of them (256 MiB), far more than socket buffers hold, so Write
        // has to block once the client stops reading.
        std::string piece(64 << 10, 'x');
        for (int i = 0; i < 4000; ++i) {
          // Write returns false once the write deadline has passed, which ends the loop.
          if (!w.Write(piece)) break;
        }
        // Reached in either case; the elapsed time tells whether the deadline or the end of the
        // data stopped the loop.
        gave_up.set_value(SecondsSince(start));
      },
      limits);
  TestClient client(server->port());
  // With a small receive buffer and no reads, the server's sends fill up and stall.
  client.SetSmallReceiveBuffer();
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto result = gave_up.get_future();
  // A 10 s guard turns a hung handler into a test failure instead of a blocked test.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  double seconds = result.get();
  EXPECT_GE(seconds, 0.8);
  EXPECT_LT(seconds, 6.0);
}

TEST(WebServer, StreamsLongAnswersChunkedOrUntilClose) {
  std::string expected;
  // 300 blocks of 4096 bytes, 1,228,800 bytes in all, each block one letter cycling a to z.
  for (int i = 0; i < 300; ++i) expected += std::string(4096, static_cast<char>('a' + i % 26));
  auto server = StartServer([&](const Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/csv");
    for (size_t at = 0; at < expected.size(); at += 4096) w.Write(std::string_view(expected).substr(at, 4096));
  });
  TestClient client(server->port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  // The answer's length is not known when it starts going out, so HTTP/1.1 gets chunked framing.
  EXPECT_EQ(answer->header("transfer-encoding"), "chunked");
  EXPECT_EQ(answer->header("content-type"), "text/csv");
  EXPECT_EQ(answer->body, expected);
  // The final chunk ends the answer, so the same connection takes another request.
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));  // still usable
  auto again = client.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.size(), expected.size());

  TestClient old(server->port());
  // HTTP/1.0 cannot take chunked framing, so even with keep-alive requested the body ends when the
  // connection closes, and no transfer-encoding field is sent.
  ASSERT_TRUE(old.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto old_answer = old.Read();
  ASSERT_TRUE(old_answer);
  EXPECT_EQ(old_answer->header("transfer-encoding"), "");
  EXPECT_EQ(old_answer->body, expected);
}

// A streamed body: turns of 10,000 bytes, each a letter, for `turns` turns;
// the last as `end` says.
Handler StreamingHandler(int turns, Turn end) {
  // The handler writes "head;" before handing the rest to Stream, so the streamed body always
  // begins with those five bytes.
  return [turns, end](const Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/csv");
    w.Write("head;");
    // Held in a shared_ptr so every copy of the callback counts the same turns.
    auto given = std::make_shared<int>(0);
    w.Stream([turns, end, given](std::string& out) {
      // After `turns` turns the callback appends nothing and returns `end`, which decides how the
      // answer finishes.
      if (*given == turns) return end;
      // Post-increment picks the letter: turn 0 gives 'a', turn 1 'b', turn 26 'a' again.
      out.append(10000, static_cast<char>('a' + (*given)++ % 26));
      return Turn::kMore;
    });
  };
}

// Mirrors StreamingHandler byte for byte; with 2 turns it is "head;" plus 10,000 'a' and 10,000
// 'b', 20,005 bytes.
std::string StreamedBody(int turns) {
  std::string body = "head;";
  for (int i = 0; i < turns; ++i) body.append(10000, static_cast<char>('a' + i % 26));
  return body;
}

TEST(WebServer, StreamedBodiesEndAsTheirSourceSays) {
  // 20,005 bytes fit in one answer sent with a Content-Length; 600,005 bytes for 60 turns do not
  // and go out chunked.
  for (int turns : {2, 60}) {  // within one answer of known length, and chunked
    SCOPED_TRACE(turns);
    auto server = StartServer(StreamingHandler(turns, Turn::kDone));
    TestClient client(server->port());
    // A HEAD request follows the GET on the same connection, so the GET answer must end exactly
    // where its framing says.
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\nHEAD / HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("content-type"), "text/csv");
    EXPECT_EQ(answer->header("transfer-encoding"), turns == 2 ? "" : "chunked");
    EXPECT_EQ(answer->body, StreamedBody(turns));
    auto head = client.Read(5s, true);
    ASSERT_TRUE(head);
    // The HEAD answer's length counts the whole streamed body, though no body bytes follow it.
    EXPECT_EQ(head->header("content-length"), std::to_string(StreamedBody(turns).size()));

    TestClient old(server->port());
    ASSERT_TRUE(old.Send("GET / HTTP/1.0\r\n\r\n"));
    auto old_answer = old.Read();
    ASSERT_TRUE(old_answer);
    // HTTP/1.0 gets the whole body for either size, delimited by the close.
    EXPECT_EQ(old_answer->body, StreamedBody(turns));
  }
  // A body that cannot be finished ends without its last chunk: the client
  // sees an incomplete answer and a closed connection.
  auto broken = StartServer(StreamingHandler(60, Turn::kBroken));
  TestClient client(broken->port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Read fails because the final chunk never comes.
  EXPECT_FALSE(client.Read());
  EXPECT_TRUE(client.ClosedWithin(2s));
}

// Turns are produced only as fast as the client reads, and a client that
// stops reading holds no worker: with one worker, other requests go on.
TEST(WebServer, StreamedBodiesForClientsThatDoNotReadHoldNoWorker) {
  ServerLimits limits;
  // With one worker, a stalled stream that held it would keep /small from ever being answered.
  limits.max_workers = 1;
  // Shared with the handler so the test can see how many turns were produced.
  auto produced = std::make_shared<std::atomic<int>>(0);
  auto server = StartServer(
      [produced](const Request& r, ResponseWriter& w) {
        if (r.path != "/big") {
          w.Write("small");
          return;
        }
        // `given` is a mutable capture starting at 0; the 2000th call returns kDone, so 1999 turns
        // of 10,000 bytes are appended, 19,990,000 bytes, as checked at the end.
        w.Stream([produced, given = 0](std::string& out) mutable {
          if (++given == 2000) return Turn::kDone;
          ++*produced;
          out.append(10000, 'x');
          return Turn::kMore;
        });
      },
      limits);
  std::vector<std::unique_ptr<TestClient>> stalled;
  // Three clients ask for /big and then read nothing.
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<TestClient>(server->port()));
    ASSERT_TRUE(stalled.back()->Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  // Gives the server time to produce whatever it would for clients that do not read.
  std::this_thread::sleep_for(300ms);
  auto small = HttpGet(server->port(), "/small");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "small");
  // Three whole bodies would be 5997 turns; fewer than 3000 shows production stops when clients
  // stop reading.
  EXPECT_LT(produced->load(), 3000);  // far from the 60 MB of the three bodies
  // Reading drains the first stream to its end, so production resumes on demand.
  auto whole = stalled[0]->Read(30s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 1999u * 10000);
}

// At the cap on connections the server closes those that have waited longest
// for a request; a connection whose request runs is never chosen.
TEST(WebServer, AtTheConnectionCapTheLongestIdleConnectionsClose) {
  ServerLimits limits;
  limits.max_connections = 10;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto server = StartServer(
      [&](const Request& r, ResponseWriter& w) {
        // /long blocks inside the handler until the test releases it, keeping that request
        // running.
        if (r.path == "/long") released.wait();
        w.Write("done");
      },
      limits);
  TestClient running(server->port());  // the oldest connection, busy
  ASSERT_TRUE(running.Send("GET /long HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Lets the server take the busy connection first, making it the oldest.
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<TestClient>> idle;
  // Each idle client is answered once and then waits for a next request, in opening order.
  for (int i = 0; i < 14; ++i) {
    idle.push_back(std::make_unique<TestClient>(server->port()));
    ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(idle.back()->Read()) << i;
  }
  auto fresh = HttpGet(server->port(), "/");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, "done");
  // 1 running + 14 idle + 1 fresh against a cap of 10: the six idle ones
  // opened first are gone, the others still serve.
  for (size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    // idle[0] to idle[5] were opened and answered first, so they have waited longest.
    if (i < 6) {
      EXPECT_TRUE(idle[i]->ClosedWithin(2s));
    } else {
      ASSERT_TRUE(idle[i]->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
      EXPECT_TRUE(idle[i]->Read());
    }
  }
  // Only after release does the busy request end; its answer shows the cap never chose it.
  release.set_value();
  auto answer = running.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done");
}

TEST(WebServer, AnswersThatSayConnectionCloseEndTheConnection) {
  auto server = StartServer(withPassword("tajne", Echo));
  TestClient denied(server->port());
  // No Authorization field: the answer is 401 and, as checked next, closes the connection.
  ASSERT_TRUE(denied.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto refusal = denied.Read();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 401);
  EXPECT_EQ(refusal->header("connection"), "close");
  EXPECT_TRUE(denied.ClosedWithin(2s));

  TestClient allowed(server->port());
  for (int i = 0; i < 2; ++i) {  // admin:tajne, on one connection
    ASSERT_TRUE(allowed.Send("GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic YWRtaW46dGFqbmU=\r\n\r\n"));
    auto answer = allowed.Read();
    ASSERT_TRUE(answer);
    // Successful answers keep the connection, so both requests travel on it.
    EXPECT_EQ(answer->status, 200);
  }
}

TEST(WebServer, HeadAnswersCarryTheLengthButNoBody) {
  auto server = StartServer(Echo);
  TestClient client(server->port());
  // The HEAD answer must carry no body bytes, or the GET answer after it would be misread.
  ASSERT_TRUE(client.Send("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\nGET /y HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto head = client.Read(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "10");  // "HEAD /x? 0", as the body would be
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /y? 0");
}

TEST(WebServer, BodyOverTheLimitIsNotReadAndEndsTheConnection) {
  auto server = StartServer(Echo);
  // The default body limit, read from a fresh ServerLimits.
  const size_t limit = ServerLimits{}.max_body;
  TestClient exact(server->port());
  // Exactly the limit is accepted and read whole.
  ASSERT_TRUE(exact.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n" +
                         std::string(limit, 'x')));
  auto fits = exact.Read();
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "POST /? " + std::to_string(limit));

  TestClient over(server->port());
  // One byte over: the handler still runs but sees an empty body with body_too_large set, and the
  // connection closes since the unread body is still on the wire.
  ASSERT_TRUE(over.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n" +
                        std::string(limit + 1, 'x')));
  auto refused = over.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "POST /? 0 too large");
  EXPECT_EQ(refused->header("connection"), "close");
  EXPECT_TRUE(over.ClosedWithin(5s));

  TestClient chunked(server->port());
  std::string request = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 17 chunks of 0x10000 bytes, 1,114,112 in all; the test expects this total to exceed the
  // default limit, and the chunked reader applies it too.
  for (int i = 0; i < 17; ++i) request += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
  request += "0\r\n\r\n";
  ASSERT_TRUE(chunked.Send(request));
  auto chunked_refused = chunked.Read();
  ASSERT_TRUE(chunked_refused);
  EXPECT_EQ(chunked_refused->body, "POST /? 0 too large");
}

TEST(WebServer, ContinuesAnExpectingClient) {
  auto server = StartServer(Echo);
  TestClient client(server->port());
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  // The interim 100 answer must come before the client sends any body.
  EXPECT_EQ(client.ReadSome(2s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("ok"));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "POST /? 2");
}

TEST(WebServer, MalformedRequestGets400) {
  auto server = StartServer(Echo);
  TestClient client(server->port());
  // "HTTP/9" is no valid version, so the server answers 400 itself and closes.
  ASSERT_TRUE(client.Send("GET / HTTP/9\r\n\r\n"));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE(client.ClosedWithin(3s));
}

TEST(WebServer, HandlerFailureClosesOnlyItsConnection) {
  LogCapture log;
  auto server = StartServer([](const Request& r, ResponseWriter& w) {
    // An exception from the handler takes the place of any answer.
    if (r.path == "/boom") throw std::runtime_error("boom");
    w.Write("fine");
  });
  TestClient client(server->port());
  ASSERT_TRUE(client.Send("GET /boom HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The failing request gets no answer; only its connection is closed.
  EXPECT_TRUE(client.ClosedWithin(3s));
  // A new connection is still served after the failure.
  auto fine = HttpGet(server->port(), "/");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");
  // Exactly one log line, holding the path and the exception text.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("/boom: boom"), std::string::npos);
}

TEST(WebServer, SlowClientsIdleConnectionsAndLongHandlersHoldUpNoOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto server = StartServer([&](const Request& r, ResponseWriter& w) {
    if (r.path == "/long") released.wait();
    w.Write("done");
  });
  std::vector<std::unique_ptr<TestClient>> others;
  // Each served once, then left waiting on keep-alive.
  for (int i = 0; i < 50; ++i) {  // idle keep-alive connections
    others.push_back(std::make_unique<TestClient>(server->port()));
    ASSERT_TRUE(others.back()->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(others.back()->Read());
  }
  // Headers left unfinished, so these connections wait on the header deadline.
  for (int i = 0; i < 20; ++i) {  // clients in the middle of their headers
    others.push_back(std::make_unique<TestClient>(server->port()));
    ASSERT_TRUE(others.back()->Send("GET / HTTP/1.1\r\nHost: a\r\nX-Slow: "));
  }
  std::vector<std::unique_ptr<TestClient>> long_ones;
  for (int i = 0; i < 4; ++i) {  // more long handlers than I/O threads
    long_ones.push_back(std::make_unique<TestClient>(server->port()));
    ASSERT_TRUE(long_ones.back()->Send("GET /long HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  // Lets the long handlers start and block before the timed request.
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  auto fresh = HttpGet(server->port(), "/");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, "done");
  // The fresh request must be answered within a second despite all the waiting connections and
  // blocked handlers.
  EXPECT_LT(SecondsSince(start), 1.0);
  release.set_value();
  for (auto& c : long_ones) {
    auto answer = c->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "done");
  }
}

// The server ends while a handler still runs: the destructor waits for it,
// and the handler's hold on its connection ends before the parts of the
// server that the connection uses are gone (ThreadSanitizer sees the fault).
TEST(WebServer, EndsCleanlyWhileAHandlerStillRuns) {
  // Twenty rounds with delays of 0 to 3 ms vary how teardown and the handler's writes interleave.
  for (int round = 0; round < 20; ++round) {
    std::promise<void> entered;
    std::future<void> handler_entered = entered.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished = false;
    auto server = StartServer([&](const Request&, ResponseWriter& w) {
      // Signals that the handler is running before it blocks.
      entered.set_value();
      released.wait();
      // Steps of an answer too long for one turn: the second waits for the
      // first, which fails on the closed connection, so the handler's thread
      // is the connection's last owner.
      std::string part(100'000, 'x');
      for (int i = 0; i < 3; ++i) w.Write(part);
      finished = true;
    });
    TestClient client(server->port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    handler_entered.wait();
    // The destructor waits for the handler, and the handler waits for release from this thread, so
    // resetting here without a second thread would deadlock.
    std::thread teardown([&] { server.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    release.set_value();
    teardown.join();
    // The handler ran to its end before teardown finished.
    EXPECT_TRUE(finished);
  }
}

TEST(WebServer, ListenReportsAnAddressInUseAndAMissingPort) {
  // Listen alone holds the port; no Start is needed for the second bind to fail.
  auto first = HttpServer::Listen("127.0.0.1:0", Echo);
  ASSERT_TRUE(first);
  std::string address = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = HttpServer::Listen(address, Echo);
  ASSERT_FALSE(second);
  // The error text names the network, the address and the failing step.
  EXPECT_EQ(second.error().message, "listen tcp " + address + ": bind: Address already in use");
  auto no_port = HttpServer::Listen("127.0.0.1", Echo);
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message, "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  // 99999 and 65536 exceed 65535; 4294967297 is 2^32 + 1, which would come to 1 if cut to 32 bits.
  for (std::string_view beyond : {"127.0.0.1:99999", ":65536", "127.0.0.1:4294967297"}) {
    auto refused = HttpServer::Listen(beyond, Echo);
    // The streamed message dereferences `refused` only when the assertion fails, that is, when it
    // did listen.
    ASSERT_FALSE(refused) << beyond << " listens on " << (*refused)->port();
    EXPECT_TRUE(refused.error().message.ends_with(": invalid port")) << refused.error().message;
  }
}

// A body whose framing the server would read differently from a proxy in
// front of it must not run as a request of its own.
TEST(WebServer, TransferCodingOtherThanChunkedAloneIsRefused) {
  auto server = StartServer(Echo);
  // Chunked not last, identity alone, gzip before chunked, and chunked given twice: none is plain
  // chunked alone.
  for (std::string_view coding :
       {"chunked, identity", "identity", "gzip, chunked", "chunked\r\nTransfer-Encoding: chunked"}) {
    SCOPED_TRACE(coding);
    TestClient client(server->port());
    // The request hidden inside the chunk data; the test fails if it runs as a request of its own.
    std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
    // {:x} writes the chunk size in hex: the hidden request is 35 bytes, sent as "23".
    ASSERT_TRUE(
        client.Send(fmt::format("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: {}\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                coding, smuggled.size(), smuggled)));
    auto answer = client.Read(3s);
    ASSERT_TRUE(answer);
    // 400 comes from the server itself; Echo would have answered 200.
    EXPECT_EQ(answer->status, 400) << answer->body;
    EXPECT_TRUE(client.ClosedWithin(3s));
  }
  TestClient chunked(server->port());
  // A single chunked coding is accepted, and the 3 chunk bytes reach the handler as the body.
  ASSERT_TRUE(chunked.Send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto answer = chunked.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "POST /? 3");
}

// An answer given up after its head went out ends without its last chunk,
// one given up before ends without any answer: the client never takes either
// for a whole one.
TEST(WebServer, AnAbortedAnswerEndsWithoutItsProperEnd) {
  auto server = StartServer([](const Request& r, ResponseWriter& w) {
    if (r.path == "/") {
      w.Write("fine");
      return;
    }
    // 300,000 bytes are enough for the head and part of the body to go out before Abort; 100 bytes
    // are not.
    w.Write(std::string(r.path == "/long" ? 300000 : 100, 'x'));
    w.Abort();
    // Written after Abort, so the test expects it never to reach the client as part of a whole
    // answer.
    w.Write("more");
  });
  for (const char* path : {"/long", "/short"}) {
    SCOPED_TRACE(path);
    TestClient client(server->port());
    ASSERT_TRUE(client.Send(fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n\r\n", path)));
    auto start = Clock::now();
    EXPECT_FALSE(client.Read(5s));
    // The close must come promptly, not by the client's 5 s timeout running out.
    EXPECT_LT(SecondsSince(start), 4) << "the connection stayed open";
  }
  // Aborting one answer leaves the server serving new connections.
  auto fine = HttpGet(server->port(), "/");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");
}

}  // namespace

namespace {

// The policy's check sees the head as soon as it has arrived: its refusal
// goes out while the announced body never comes, the handler does not run,
// and the connection closes. Its header fields are on every answer, the
// server's own 400 included, and a handler may replace them.
TEST(WebServer, PolicyChecksTheHeadBeforeTheBodyAndAddsItsFields) {
  std::atomic<int> handled{0};
  ServerPolicy policy;
  // Fields set here are added to every answer, the server's own included.
  policy.headers.Set("X-Frame", "policy");
  // Gets the request head before any body is read; nullptr lets the request go on, while a
  // returned handler answers in its place.
  policy.check = [](const Request& head) -> Handler {
    if (head.headers.Get("X-Refuse").empty()) return nullptr;
    // SendError's body is the message with a line feed added, as the expected "nie /x\n" shows.
    return [](const Request& r, ResponseWriter& w) { SendError(w, 403, "nie " + r.path); };
  };
  auto listening = HttpServer::Listen(
      "127.0.0.1:0",
      [&](const Request& r, ResponseWriter& w) {
        ++handled;
        if (r.path == "/own") w.header().Set("X-Frame", "handler");
        Echo(r, w);
      },
      {}, policy);
  ASSERT_TRUE(listening);
  auto& server = *listening;
  server->Start();

  TestClient refused(server->port());
  // A body of 1,000,000 bytes is announced but never sent; the refusal must come without waiting
  // for it.
  ASSERT_TRUE(refused.Send("POST /x HTTP/1.1\r\nHost: a\r\nX-Refuse: 1\r\nContent-Length: 1000000\r\n\r\n"));
  auto refusal = refused.Read(2s);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403);
  EXPECT_EQ(refusal->body, "nie /x\n");
  EXPECT_EQ(refusal->header("x-frame"), "policy");
  EXPECT_TRUE(refused.ClosedWithin(3s));
  // The main handler never ran for the refused request.
  EXPECT_EQ(handled, 0);

  TestClient client(server->port());
  ASSERT_TRUE(
      client.Send("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyzGET /own HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto passed = client.Read();
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->body, "POST /a? 3");
  EXPECT_EQ(passed->header("x-frame"), "policy");
  auto own = client.Read();
  ASSERT_TRUE(own);
  // The handler's own Set replaces the policy's value of the same field.
  EXPECT_EQ(own->header("x-frame"), "handler");
  EXPECT_EQ(handled, 2);

  TestClient malformed(server->port());
  // The request line is not HTTP, so the server answers 400 itself, still with the policy's field.
  ASSERT_TRUE(malformed.Send("NOT HTTP\r\n\r\n"));
  auto bad = malformed.Read();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->header("x-frame"), "policy");
}

}  // namespace
