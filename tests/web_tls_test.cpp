// HTTPS: the self-signed pair and its loading, and the server over TLS seen
// by an OpenSSL client that trusts that certificate alone. Portable: the
// Windows build runs it too.

#include "web/tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "test_support.h"
#include "util/file.h"
#include "web/server.h"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A self-signed pair for localhost and 127.0.0.1 in a temporary folder.
struct Pair {
  TempDir dir;
  std::string cert = dir.path() + "/kalvion.crt";
  std::string key = dir.path() + "/kalvion.key";
  Pair() {
    auto made = MakeSelfSignedCertificate(cert, key, MachineNames{"", "", {"127.0.0.1", "::1", "fe80::1%eth0"}});
    EXPECT_TRUE(made) << made.error().message;
  }
};

// A TLS client on 127.0.0.1 that trusts `cert_file` only and checks that it
// names `name`.
class TlsClient {
 public:
  TlsClient(int port, const std::string& cert_file, const std::string& name = "localhost")
      : tls_(ssl::context::tls_client), stream_(io_, tls_) {
    tls_.load_verify_file(cert_file);
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification(name));
    stream_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    stream_.handshake(ssl::stream_base::client, handshake_);
  }
  const boost::system::error_code& handshake() const { return handshake_; }
  void Send(const std::string& bytes) { net::write(stream_, net::buffer(bytes)); }
  // Everything until the server ends the connection, and how it ended.
  std::string ReadToEnd(boost::system::error_code& ec) {
    std::string all;
    char chunk[4096];
    for (;;) {
      size_t n = stream_.read_some(net::buffer(chunk), ec);
      all.append(chunk, n);
      if (ec) return all;
    }
  }
  // Reads until `text` has arrived.
  std::string ReadUntil(const std::string& text) {
    boost::system::error_code ec;
    net::read_until(stream_, net::dynamic_buffer(buffered_), text, ec);
    return buffered_;
  }
  // Ends the session as a browser closing its tab does: its close_notify,
  // then the end of the connection, without waiting for the server's answer.
  void Leave() {
    stream_.async_shutdown([](boost::system::error_code) {});
    io_.run_for(200ms);
    boost::system::error_code ec;
    stream_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    stream_.next_layer().close(ec);
  }

 private:
  net::io_context io_;
  ssl::context tls_;
  ssl::stream<tcp::socket> stream_;
  boost::system::error_code handshake_;
  std::string buffered_;
};

std::unique_ptr<HttpServer> StartTlsServer(const Pair& pair, Handler handler, ServerLimits limits = {}) {
  auto tls = LoadTlsContext(pair.cert, pair.key);
  EXPECT_TRUE(tls) << tls.error().message;
  if (!tls) return nullptr;
  ServerPolicy policy;
  policy.tls = *tls;
  auto server = HttpServer::Listen("127.0.0.1:0", std::move(handler), limits, policy);
  EXPECT_TRUE(server) << server.error().message;
  if (!server) return nullptr;
  (*server)->Start();
  return std::move(*server);
}

TEST(Tls, SelfSignedPairLoads) {
  Pair pair;
  auto tls = LoadTlsContext(pair.cert, pair.key);
  ASSERT_TRUE(tls) << tls.error().message;
  EXPECT_FALSE(CertificateExpired(**tls));
  std::string fingerprint = CertificateFingerprint(**tls);
  EXPECT_TRUE(fingerprint.starts_with("sha256 Fingerprint=")) << fingerprint;
  EXPECT_EQ(fingerprint.size(), std::string("sha256 Fingerprint=").size() + 32 * 3 - 1) << fingerprint;
  // Another pair is another certificate.
  Pair other;
  EXPECT_NE(CertificateFingerprint(**LoadTlsContext(other.cert, other.key)), fingerprint);
}

TEST(Tls, SelfSignedKeyGetsModeOwnerOnly) {
  Pair pair;
  EXPECT_EQ(std::filesystem::status(pair.key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Tls, FilesThatDoNotLoadAreNamed) {
  Pair pair, other;
  ASSERT_TRUE(WriteFile(pair.dir.path() + "/text.pem", "not a certificate\n", 0644));
  struct {
    std::string cert, key, error;
  } cases[] = {
      {pair.dir.path() + "/missing.pem", pair.key,
       "certifikat " + pair.dir.path() + "/missing.pem sa nepodarilo nacitat: "},
      {pair.dir.path() + "/text.pem", pair.key, "certifikat " + pair.dir.path() + "/text.pem sa nepodarilo nacitat: "},
      {pair.key, pair.key, "certifikat " + pair.key + " sa nepodarilo nacitat: "},
      {pair.cert, pair.dir.path() + "/text.pem", "kluc " + pair.dir.path() + "/text.pem sa nepodarilo nacitat: "},
      {pair.cert, other.key, "kluc " + other.key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto tls = LoadTlsContext(c.cert, c.key);
    ASSERT_FALSE(tls);
    EXPECT_TRUE(tls.error().message.starts_with(c.error)) << tls.error().message;
  }
}

TEST(Tls, ServesHttpsThatTheCertificateVerifies) {
  Pair pair;
  auto server = StartTlsServer(pair, [](const Request& r, ResponseWriter& w) {
    w.Write(r.path == "/big" ? std::string(300'000, 'x') : "ahoj " + r.path);
  });
  ASSERT_TRUE(server);
  for (std::string name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    TlsClient client(server->port(), pair.cert, name);
    ASSERT_FALSE(client.handshake()) << client.handshake().message();
    client.Send("GET /a HTTP/1.1\r\nHost: " + name + "\r\n\r\n");
    EXPECT_NE(client.ReadUntil("ahoj /a").find("HTTP/1.1 200 OK"), std::string::npos);
    // An answer streamed in chunks, then one that ends with the connection:
    // its end is a close_notify, not a cut.
    client.Send("GET /big HTTP/1.1\r\nHost: " + name + "\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
    boost::system::error_code ec;
    std::string rest = client.ReadToEnd(ec);
    EXPECT_EQ(ec, net::error::eof) << ec.message();
    EXPECT_NE(rest.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_TRUE(rest.ends_with("\r\n\r\nahoj /b")) << rest.substr(rest.size() - std::min<size_t>(rest.size(), 200));
  }
  // A name the certificate does not carry fails the client's check.
  TlsClient stranger(server->port(), pair.cert, "uctaren.example");
  EXPECT_TRUE(stranger.handshake());
}

TEST(Tls, PlainHttpOnTheHttpsPortGetsNothing) {
  Pair pair;
  ServerLimits limits;
  limits.read_header = 500ms;
  auto server = StartTlsServer(
      pair, [](const Request&, ResponseWriter& w) { w.Write("data"); }, limits);
  ASSERT_TRUE(server);
  for (std::string hello : {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""}) {
    SCOPED_TRACE(hello.empty() ? "silent" : "plain request");
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->port())));
    if (!hello.empty()) net::write(socket, net::buffer(hello));
    auto start = std::chrono::steady_clock::now();
    std::string got;
    boost::system::error_code ec;
    char chunk[512];
    while (!ec) got.append(chunk, socket.read_some(net::buffer(chunk), ec));
    EXPECT_EQ(got.find("HTTP/"), std::string::npos) << got;
    EXPECT_EQ(got.find("data"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // closed, not kept
  }
  // The server still serves.
  TlsClient client(server->port(), pair.cert);
  ASSERT_FALSE(client.handshake());
  client.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(client.ReadUntil("data").find("200 OK"), std::string::npos);
}

// A handler that works long before its first byte learns that its client
// has gone, also when the client's last bytes are a close_notify; a
// pipelined request is no sign of that, and is answered in its turn.
TEST(Tls, ClientGoneSeesTheClientLeave) {
  Pair pair;
  std::promise<bool> saw;
  std::atomic<bool> first{true};
  auto server = StartTlsServer(pair, [&](const Request& r, ResponseWriter& w) {
    if (r.path == "/wait") {
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = w.ClientGone();
        if (!gone) std::this_thread::sleep_for(20ms);
      }
      if (first.exchange(false)) saw.set_value(gone);
    }
    w.Write("done " + r.path);
  });
  ASSERT_TRUE(server);
  {
    TlsClient leaving(server->port(), pair.cert);
    ASSERT_FALSE(leaving.handshake());
    leaving.Send("GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    leaving.Leave();
    auto seen = saw.get_future();
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
  }
  TlsClient staying(server->port(), pair.cert);
  ASSERT_FALSE(staying.handshake());
  staying.Send("GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\nGET /next HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string both = staying.ReadUntil("done /next");
  EXPECT_NE(both.find("done /wait"), std::string::npos) << both;
  EXPECT_NE(both.find("done /next"), std::string::npos) << both;
}

}  // namespace
