// The whole program as a service: start-up stages, the address line, the web
// server, fatal ends. The PBX is always 127.0.0.1 on a closed port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "main/modes.h"
#include "run_program.h"
#include "service_runner.h"
#include "test_support.h"
#include "util/file.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;

// A listening socket that holds a port for the life of the object.
class HeldPort {
 public:
  // Binding port 0 lets the system choose; the socket keeps listening, so any other bind to that
  // port fails until the destructor closes it.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname reports the chosen port in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// A configuration for the folder `dir`: the web interface on `port`, the PBX
// on a closed port of 127.0.0.1; `extra` members are added at the top level.
void WriteConfig(const TempDir& dir, int port, const std::string& extra = "") {
  // `extra` is spliced in just before the closing brace, after the freepbx object, so it has to
  // begin with a comma.
  std::string text =
      "{\"listen\": \"127.0.0.1:" + std::to_string(port) +
      "\", \"poll_sec\": 60, \"freepbx\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(FreePort()) +
      ", \"password\": \"tajne\"}" + extra + "}";
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json", text, 0644));
}

std::string LastLine(const std::string& text) {
  // Trailing line feeds are skipped first. For example, "a\nb\n\n" gives end 2 and start 1, so the
  // result is the one character "b"; empty or all-newline text yields "" through unsigned
  // wrap-around.
  size_t end = text.find_last_not_of('\n');
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(WebService, AddressLineNamesTheLocalMachine) {
  struct {
    const char* listen;
    const char* want;
  } cases[] = {
      {":8088", "http://localhost:8088"},      {"0.0.0.0:8088", "http://localhost:8088"},
      {"[::]:9000", "http://localhost:9000"},  {"192.168.1.5:8088", "http://192.168.1.5:8088"},
      {"localhost:80", "http://localhost:80"}, {"[::1]:8088", "http://[::1]:8088"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(webAddress(c.listen), c.want);
  }
}

TEST(WebService, StartsLogsItsStagesAndServes) {
  TempDir dir;
  int port = FreePort();
  // data_dir and pricelist are relative to the configuration folder; the operator name holds
  // escaped quotes, which the log repeats with backslashes.
  WriteConfig(dir, port, R"(, "data_dir": "var/data", "pricelist": "cennik.csv",
      "trunks": {"T1": {"operator": "O2 \"SK\""}, "T2": {"pricelist": "cennik.csv"}})");
  ASSERT_TRUE(WriteFile(dir.path() + "/cennik.csv", "0903;Mobil;O2;0,1;0;60;1\n", 0644));
  // A header row plus three extensions; 103 has no name, so the log counts 2.
  ASSERT_TRUE(WriteFile(dir.path() + "/klapky.csv", "klapka;meno\n101;Sklad\n102;Recepcia\n103;\n", 0644));
  ASSERT_TRUE(WriteFile(dir.path() + "/oddelenia.csv", "Obchod;100-102\nSklad;103;50\n", 0644));
  ASSERT_TRUE(WriteFile(dir.path() + "/rozpocty.csv", "klapka;rozpocet\n101;20\n", 0644));
  RunningService service(dir.path());
  // Waits for the log line reporting the unreachable PBX, which sits on a closed port.
  ASSERT_TRUE(service.WaitForLog("Ustredna nie je dostupna")) << service.err();
  std::optional<HttpAnswer> info;
  // Up to 100 tries 50 ms apart, about 5 s, for the web server to answer.
  for (int i = 0; i < 100 && !info; ++i) {
    info = HttpGet(port, "/api/info");
    if (!info) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(info) << service.err();
  // Standard output carries only the address line.
  EXPECT_EQ(service.out(), "Web rozhranie bezi na http://127.0.0.1:" + std::to_string(port) + "\n");
  auto answer = nlohmann::json::parse(info->body);
  // The pricelist is reported by its name without ".csv".
  EXPECT_EQ(answer["pricelist"], "cennik");
  EXPECT_EQ(answer["connection"]["ok"], false);
  EXPECT_NE(answer["connection"]["chyba"], "");
  // The database is created inside the configured data folder.
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/var/data/kalvion.db"));
  // The folder is made with 0755, narrowed by the process umask.
  EXPECT_EQ(std::filesystem::status(dir.path() + "/var/data").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755 & ~CurrentUmask()));

  std::string err = service.err();
  for (const std::string line : {
           "UPOZORNENIE: heslo k ustredni je v config.json v citatelnej podobe - zasifrujete ho prikazom: "
           "kalvion.exe -encrypt-password\n",
           "Cennik nacitany: cennik (1 poloziek)\n",
           "Mena klapiek nacitane: klapky.csv (2 klapiek)\n",
           "Oddelenia nacitane: oddelenia.csv (2 oddeleni)\n",
           "Rozpocty klapiek nacitane: rozpocty.csv (1 klapiek)\n",
           "Linka T1: operator \"O2 \\\"SK\\\"\", cennik cennik.csv\n",
           "Linka T2: operator \"\", cennik cennik.csv\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  // Trunks are configured here, so the warning about having none must not appear.
  EXPECT_EQ(err.find("UPOZORNENIE: ziadne linky"), std::string::npos);
}

TEST(WebService, WarnsAboutWhatIsMissingAndRunsAllTheSame) {
  TempDir dir;
  int port = FreePort();
  // An empty password gives no plaintext-password warning, checked below.
  WriteConfig(dir, port, R"(, "freepbx": {"host": "127.0.0.1", "port": 1, "password": ""})");
  RunningService service(dir.path());
  ASSERT_TRUE(service.WaitForLog("Ustredna nie je dostupna")) << service.err();
  std::string err = service.err();
  for (const std::string line : {
           "UPOZORNENIE: cennik sa nepodarilo nacitat (pricelists/sk_vzor.csv: No such file or directory) - "
           "hovory budu bez ceny\n",
           "Mena klapiek nie su nastavene (klapky.csv) - doplnte ich vo webe v zalozke Klapky\n",
           "UPOZORNENIE: ziadne linky nie su nastavene - vsetko sa tarifikuje predvolenym cennikom. Zoznam "
           "liniek: kalvion.exe -list-trunks\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_EQ(err.find("heslo k ustredni"), std::string::npos);
  EXPECT_EQ(err.find("Cennik nacitany"), std::string::npos);
  EXPECT_EQ(err.find("Oddelenia"), std::string::npos);
  EXPECT_EQ(err.find("Rozpocty"), std::string::npos);
}

TEST(WebService, NamesFileThatDoesNotReadIsOnlyAWarning) {
  TempDir dir;
  int port = FreePort();
  WriteConfig(dir, port);
  // A stray quote inside a field makes the names file fail to parse.
  ASSERT_TRUE(WriteFile(dir.path() + "/klapky.csv", "101;Sk\"lad\n", 0644));
  RunningService service(dir.path());
  // Only the start and end of the warning are checked, not the parser's reason between them.
  ASSERT_TRUE(service.WaitForLog("UPOZORNENIE: mena klapiek sa nepodarilo nacitat (")) << service.err();
  EXPECT_TRUE(service.WaitForLog(") - klapky budu bez mien\n"));
}

TEST(WebService, DepartmentFilesThatDoNotReadAreOnlyWarnings) {
  TempDir dir;
  int port = FreePort();
  // ext_names points into nastavenia, and the expected messages show the department and budget
  // files looked up in that folder too.
  WriteConfig(dir, port, R"(, "ext_names": "nastavenia/klapky.csv")");
  std::filesystem::create_directory(dir.path() + "/nastavenia");
  // The comment line counts as row 1, so the overlapping "101" is row 3 and "100-102" row 2.
  ASSERT_TRUE(WriteFile(dir.path() + "/nastavenia/oddelenia.csv", "# oddelenia\nObchod;100-102\nSklad;101\n", 0644));
  // No header row, so the bad amount is on row 1.
  ASSERT_TRUE(WriteFile(dir.path() + "/nastavenia/rozpocty.csv", "101;20 EUR\n", 0644));
  RunningService service(dir.path());
  ASSERT_TRUE(service.WaitForLog("Ustredna nie je dostupna")) << service.err();
  std::string err = service.err();
  for (const std::string line : {
           "UPOZORNENIE: oddelenia sa nepodarilo nacitat (nastavenia/oddelenia.csv: riadok 3: klapky \"101\" sa "
           "prekryvaju s \"100-102\" z oddelenia \"Obchod\" (riadok 2)) - hovory budu bez oddelenia\n",
           "UPOZORNENIE: rozpocty klapiek sa nepodarilo nacitat (nastavenia/rozpocty.csv: riadok 1: neplatna suma "
           "rozpoctu \"20 EUR\") - klapky budu bez vlastnych rozpoctov\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
}

TEST(WebService, FatalStagesEndWithStatus1) {
  struct {
    const char* name;
    std::string extra;
    std::function<void(const TempDir&)> prepare;
    std::string fatal;  // the end of the last line of standard error
    bool address_line;
  } cases[] = {
      {"data folder is a file", R"(, "data_dir": "soubor")",
       [](const TempDir& d) { ASSERT_TRUE(WriteFile(d.path() + "/soubor", "x", 0644)); },
       "Nepodarilo sa vytvorit datovy priecinok: soubor: Not a directory", false},
      {"empty data folder", R"(, "data_dir": "")", [](const TempDir&) {},
       "Nepodarilo sa vytvorit datovy priecinok: : No such file or directory", false},
      {"database is a folder", R"(, "data_dir": "d")",
       [](const TempDir& d) { std::filesystem::create_directories(d.path() + "/d/kalvion.db"); },
       "Chyba databazy: unable to open database file", false},
      {"trunk pricelist missing", R"(, "trunks": {"T1": {"pricelist": "chyba.csv"}})", [](const TempDir&) {},
       "Chyba cennikov pre linky: linka T1: cennik chyba.csv: chyba.csv: No such file or directory", false},
      {"protected password unreadable", R"(, "freepbx": {"host": "127.0.0.1", "password": "dpapi:!!"})",
       [](const TempDir&) {}, "Chyba hesla k ustredni: zasifrovane heslo ma chybny format (base64)", false},
      {"certificate missing", R"(, "tls_cert": "tls/cert.pem", "tls_key": "tls/key.pem")", [](const TempDir&) {},
       "Chyba HTTPS: certifikat tls/cert.pem sa nepodarilo nacitat: tls/cert.pem: No such file or directory", false},
      {"certificate that is no certificate", R"(, "tls_cert": "cert.pem", "tls_key": "key.pem")",
       [](const TempDir& d) { ASSERT_TRUE(WriteFile(d.path() + "/cert.pem", "certifikat\n", 0644)); },
       "Chyba HTTPS: certifikat cert.pem sa nepodarilo nacitat: no start line", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteConfig(dir, FreePort(), c.extra);
    c.prepare(dir);
    // Runs the program to its end with no arguments in the prepared folder.
    ProgramRun run = RunKalvion({}, dir.path());
    EXPECT_EQ(run.status, 1);
    // Only the end of the last line is compared, since it may start with a prefix such as a
    // timestamp.
    EXPECT_TRUE(LastLine(run.err).ends_with(c.fatal)) << run.err;
    // Each fatal stage comes before the address line, so standard output stays empty.
    EXPECT_EQ(run.out, "");
  }
}

TEST(WebService, TakenPortEndsTheServiceAfterTheAddressLine) {
  TempDir dir;
  HeldPort held;
  // The port stays held for the whole run, so the service's bind must fail.
  WriteConfig(dir, held.port());
  ProgramRun run = RunKalvion({}, dir.path());
  EXPECT_EQ(run.status, 1);
  std::string address = "127.0.0.1:" + std::to_string(held.port());
  // The address line is printed before the bind is tried.
  EXPECT_EQ(run.out, "Web rozhranie bezi na http://" + address + "\n");
  std::string last = LastLine(run.err);
  EXPECT_TRUE(last.ends_with(" listen tcp " + address + ": bind: Address already in use")) << run.err;
  EXPECT_EQ(last.size(), std::string("2026/08/14 09:05:07 ").size() + last.substr(20).size());
}

// Nullopt once the service takes connections on `port` (its log lines may
// come first); else its log.
std::optional<std::string> WaitForListening(int port, const RunningService& service) {
  // Up to 200 tries 50 ms apart, about 10 s; callers use ASSERT_FALSE, so the log shows only on
  // failure.
  for (int i = 0; i < 200; ++i) {
    if (TestClient(port).connected()) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  return service.err();
}

// The program's own names and addresses are served; another name that
// points at the machine (DNS rebinding) gets 421 and no data; allowed_hosts
// adds names. A request without Host (HTTP/1.0) is served.
TEST(WebService, AnswersOnlyItsOwnNames) {
  TempDir dir;
  int port = FreePort();
  // An extra name the service is told to accept besides its own.
  WriteConfig(dir, port, R"(, "allowed_hosts": ["kalvion.firma.sk"])");
  RunningService service(dir.path());
  ASSERT_FALSE(WaitForListening(port, service));
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut.
  char host_name[256] = {};
  ASSERT_EQ(::gethostname(host_name, sizeof host_name - 1), 0);
  struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(port), 200},
      {"localhost", 200},
      {"[::1]:8088", 200},
      {host_name, 200},
      {"KALVION.firma.sk:8443", 200},
      {"rebind.attacker.example", 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TestClient client(port);
    ASSERT_TRUE(client.Send("GET /api/info HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // The API body, marked by its "version" key, appears only in 200 answers.
    EXPECT_EQ(answer->body.find("\"version\"") != std::string::npos, c.status == 200) << answer->body;
    EXPECT_EQ(answer->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer->header("cache-control"), "no-store");
  }
  TestClient old(port);
  // HTTP/1.0 without a Host field is served.
  ASSERT_TRUE(old.Send("GET /api/info HTTP/1.0\r\n\r\n"));
  auto answer = old.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// Every answer carries the security fields: the page, the API, an error, the
// 401 of the password; "no-store" on the API alone.
TEST(WebService, EveryAnswerCarriesTheSecurityFields) {
  TempDir dir;
  int port = FreePort();
  WriteConfig(dir, port, R"(, "admin_pass": "tajne")");
  RunningService service(dir.path());
  ASSERT_FALSE(WaitForListening(port, service));
  const std::string auth = "Authorization: Basic YTp0YWpuZQ==\r\n";  // a:tajne
  struct {
    std::string target, headers;
    int status;
    bool no_store;
  } cases[] = {
      {"/", auth, 200, false},
      {"/api/info", auth, 200, true},
      {"/api/conversations/legs?id=999999", auth, 404, true},
      {"/api/info", "", 401, true},
      {"/", "", 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.status));
    auto answer = HttpGet(port, c.target, c.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer->header("referrer-policy"), "no-referrer");
    std::string policy = answer->header("content-security-policy");
    EXPECT_TRUE(policy.starts_with("default-src 'self'; ")) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_EQ(answer->header("cache-control"), c.no_store ? "no-store" : "");
  }
}

std::string Command(const std::string& command) {
  std::string out;
  // popen reads only standard output; callers fold in standard error with 2>&1 when they need it.
  FILE* pipe = ::popen(command.c_str(), "r");
  // A failed popen returns an empty string, which callers' checks then fail on.
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

// The fingerprint line as "openssl x509" prints it, without its line feed.
std::string OpenSslFingerprint(const std::string& cert) {
  std::string line = Command("openssl x509 -noout -fingerprint -sha256 -in '" + cert + "'");
  while (line.ends_with('\n')) line.pop_back();
  return line;
}

// "curl -sS" to `url`, trusting `cert` alone: the status and the headers.
std::string Curl(const std::string& url, const std::string& cert, const std::string& extra = "") {
  // -o /dev/null drops the body, -D - prints status and headers, --cacert trusts only `cert`, and
  // 2>&1 puts curl's errors into the result for the assertion message.
  return Command("curl -sS -o /dev/null -D - --max-time 10 --cacert '" + cert + "' " + extra + " '" + url + "' 2>&1");
}

TEST(WebService, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  int port = FreePort();
  // A certificate made apart from the program, as an administrator brings one.
  std::string made = Command("cd '" + dir.path() +
                             "' && mkdir tls && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                             "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout tls/key.pem -out tls/cert.pem "
                             "2>&1 && echo made");
  // "made" prints only if every step of the && chain succeeded.
  ASSERT_NE(made.find("made"), std::string::npos) << made;
  WriteConfig(dir, port, R"(, "tls_cert": "tls/cert.pem", "tls_key": "tls/key.pem")");
  RunningService service(dir.path());
  ASSERT_FALSE(WaitForListening(port, service));
  // The address line names https when a certificate is configured.
  EXPECT_EQ(service.out(), "Web rozhranie bezi na https://127.0.0.1:" + std::to_string(port) + "\n");
  std::string fingerprint = OpenSslFingerprint(dir.path() + "/tls/cert.pem");
  ASSERT_TRUE(fingerprint.starts_with("sha256 Fingerprint=")) << fingerprint;
  // The logged fingerprint must equal what openssl prints for the same file.
  EXPECT_NE(service.err().find("HTTPS certifikat tls/cert.pem: " + fingerprint + "\n"), std::string::npos)
      << service.err();
  for (std::string host : {"127.0.0.1", "localhost"}) {
    std::string answer =
        Curl("https://" + host + ":" + std::to_string(port) + "/api/info", dir.path() + "/tls/cert.pem");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << answer;
  }
  // Plain HTTP on the HTTPS port: no answer at all.
  TestClient plain(port);
  ASSERT_TRUE(plain.Send("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Plain HTTP to the HTTPS port gets no HTTP answer within 3 s.
  EXPECT_FALSE(plain.Read(3s));
}

// The self-signed pair is made at the first start under the data folder, its
// key for the owner alone, and served again after a restart; plain HTTP on
// listen_http_redirect is sent to the same host and path over HTTPS.
TEST(WebService, SelfSignedCertificateStaysAcrossRestarts) {
  TempDir dir;
  int port = FreePort(), redirect = FreePort();
  // Self-signed mode keeps its pair in the data folder; listen_http_redirect adds a plain HTTP
  // listener.
  WriteConfig(dir, port,
              R"(, "data_dir": "var", "tls": "self-signed", "listen_http_redirect": "127.0.0.1:)" +
                  std::to_string(redirect) + "\"");
  std::string cert = dir.path() + "/var/kalvion.crt", key = dir.path() + "/var/kalvion.key";
  std::string first_cert, fingerprint;
  // Two passes start a fresh service in the same folder; the second must reuse the pair.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    RunningService service(dir.path());
    ASSERT_FALSE(WaitForListening(port, service));
    // The creation line appears on the first start only.
    EXPECT_EQ(service.err().find("HTTPS: vytvoreny certifikat var/kalvion.crt") != std::string::npos, start == 0)
        << service.err();
    if (start == 0) {
      first_cert = ReadFile(cert).value_or("");
      fingerprint = OpenSslFingerprint(cert);
      // The key is readable and writable by its owner alone (0600).
      EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      std::string names = Command("openssl x509 -noout -ext subjectAltName -in '" + cert + "'");
      EXPECT_NE(names.find("DNS:localhost"), std::string::npos) << names;
      EXPECT_NE(names.find("IP Address:127.0.0.1"), std::string::npos) << names;
    } else {
      // The second start serves the same certificate, byte for byte.
      EXPECT_EQ(ReadFile(cert).value_or(""), first_cert);
    }
    // The fingerprint taken in the first pass must be logged on both starts.
    EXPECT_NE(service.err().find("HTTPS certifikat var/kalvion.crt: " + fingerprint + "\n"), std::string::npos)
        << service.err();
    std::string answer = Curl("https://localhost:" + std::to_string(port) + "/", cert);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;

    // Waits up to about 5 s for the redirect listener to accept connections.
    for (int i = 0; i < 100 && !TestClient(redirect).connected(); ++i) std::this_thread::sleep_for(50ms);
    auto moved = HttpGet(redirect, "/api/calls?from=2026-03-01&to=2026-03-31");
    ASSERT_TRUE(moved);
    // 308 sends the client to the HTTPS port with the same path and query.
    EXPECT_EQ(moved->status, 308);
    EXPECT_EQ(moved->header("location"),
              "https://127.0.0.1:" + std::to_string(port) + "/api/calls?from=2026-03-01&to=2026-03-31");
    TestClient stranger(redirect);
    ASSERT_TRUE(stranger.Send("GET / HTTP/1.1\r\nHost: rebind.attacker.example\r\n\r\n"));
    auto foreign = stranger.Read();
    ASSERT_TRUE(foreign);
    // A name that is not accepted gets 421 and no Location, so no redirect points there.
    EXPECT_EQ(foreign->status, 421);
    EXPECT_EQ(foreign->header("location"), "");
  }
}

}  // namespace
