// The Host check, the cross-site refusal and the header fields of every
// answer, on request heads without sockets.

#include "web/site_guard.h"

#include <gtest/gtest.h>

#include "web_test_support.h"

namespace {

Request Head(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  Request r = MakeRequest(std::move(method), "/api/extnames");
  for (const auto& [name, value] : headers) r.headers.Add(name, value);
  return r;
}

TEST(SiteGuard, HostCheckAcceptsTheMachinesOwnNamesAndAddressesOnly) {
  HostCheck hosts({"Uctaren", "uctaren.firma.local", "kalvion.firma.sk.", ""});
  struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8088", true},
      {"192.168.1.20:8088", true},
      {"[::1]", true},
      {"[::1]:8088", true},
      {"[fe80::1]:443", true},
      {"localhost", true},
      {"LocalHost:8088", true},
      {"localhost.:8088", true},
      {"uctaren", true},
      {"UCTAREN:8088", true},
      {"uctaren.firma.local", true},
      {"Uctaren.Firma.Local.:443", true},
      {"kalvion.firma.sk", true},  // allowed_hosts
      {"kalvion.firma.sk:8443", true},
      // A name of someone else's that points at this machine (DNS rebinding).
      {"rebind.attacker.example", false},
      {"rebind.attacker.example:8088", false},
      {"127.0.0.1.nip.io", false},
      {"uctaren.attacker.example", false},
      {"firma.local", false},
      {"sub.localhost", false},
      {"::1", false},  // an IPv6 address without its brackets
      {"[::1", false},
      {"[::1]x", false},
      {"localhost:80x", false},
      {":8088", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hosts.Allows(c.host), c.allowed);
  }
}

TEST(SiteGuard, ChangeFromAnotherOriginIsRefused) {
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view scheme;
    bool other;
  } cases[] = {
      {"no Origin nor Referer (a script)", {{"Host", "127.0.0.1:8088"}}, "http", false},
      {"same origin", {{"Host", "127.0.0.1:8088"}, {"Origin", "http://127.0.0.1:8088"}}, "http", false},
      {"same origin, other letter case", {{"Host", "Uctaren:8088"}, {"Origin", "HTTP://uctaren:8088"}}, "http", false},
      {"default port written or not", {{"Host", "uctaren"}, {"Origin", "https://uctaren:443"}}, "https", false},
      {"same origin over IPv6", {{"Host", "[::1]:8443"}, {"Origin", "https://[::1]:8443"}}, "https", false},
      {"other host", {{"Host", "127.0.0.1:8088"}, {"Origin", "http://attacker.example"}}, "http", true},
      {"other port", {{"Host", "127.0.0.1:8088"}, {"Origin", "http://127.0.0.1:9000"}}, "http", true},
      {"default port of another scheme", {{"Host", "uctaren"}, {"Origin", "http://uctaren:443"}}, "https", true},
      {"other scheme", {{"Host", "127.0.0.1:8088"}, {"Origin", "https://127.0.0.1:8088"}}, "http", true},
      {"plain page to the HTTPS server", {{"Host", "uctaren:8443"}, {"Origin", "http://uctaren:8443"}}, "https", true},
      {"null (a sandboxed frame, a file)", {{"Host", "127.0.0.1:8088"}, {"Origin", "null"}}, "http", true},
      {"empty Origin", {{"Host", "127.0.0.1:8088"}, {"Origin", ""}}, "http", true},
      {"Origin without a Host", {{"Origin", "http://127.0.0.1:8088"}}, "http", true},
      {"Referer of the own page",
       {{"Host", "127.0.0.1:8088"}, {"Referer", "http://127.0.0.1:8088/?x=1#y"}},
       "http",
       false},
      {"Referer of another site",
       {{"Host", "127.0.0.1:8088"}, {"Referer", "http://attacker.example/page?to=http://127.0.0.1:8088/"}},
       "http",
       true},
      {"Referer with a name before the host",
       {{"Host", "127.0.0.1:8088"}, {"Referer", "http://127.0.0.1:8088@attacker.example/"}},
       "http",
       true},
      {"Referer that is no URL", {{"Host", "127.0.0.1:8088"}, {"Referer", "/relative"}}, "http", true},
      {"Origin decides before Referer",
       {{"Host", "127.0.0.1:8088"}, {"Origin", "http://attacker.example"}, {"Referer", "http://127.0.0.1:8088/"}},
       "http",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromOtherSite(Head("POST", c.headers), c.scheme), c.other);
  }
}

// The server's check: 421 for a foreign Host, 403 for a change from another
// site, GET and HEAD never refused for their origin; the refusal answers
// with the security fields and no data.
TEST(SiteGuard, PolicyRefusesBeforeTheHandler) {
  ServerPolicy policy = webPolicy(HostCheck({"uctaren"}), "http");
  struct {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: the request goes on
  } cases[] = {
      {"own name", "POST", {{"Host", "uctaren:8088"}, {"Origin", "http://uctaren:8088"}}, 0},
      {"no Host (HTTP/1.0)", "GET", {}, 0},
      {"no Host nor Origin", "POST", {}, 0},
      {"foreign Host", "GET", {{"Host", "rebind.attacker.example:8088"}}, 421},
      {"foreign Host, same origin",
       "POST",
       {{"Host", "rebind.attacker.example:8088"}, {"Origin", "http://rebind.attacker.example:8088"}},
       421},
      {"GET from another site", "GET", {{"Host", "uctaren:8088"}, {"Origin", "http://attacker.example"}}, 0},
      {"HEAD from another site", "HEAD", {{"Host", "uctaren:8088"}, {"Origin", "null"}}, 0},
      {"POST from another site", "POST", {{"Host", "uctaren:8088"}, {"Origin", "http://attacker.example"}}, 403},
      {"PUT from another site", "PUT", {{"Host", "uctaren:8088"}, {"Origin", "null"}}, 403},
      {"DELETE by Referer", "DELETE", {{"Host", "uctaren:8088"}, {"Referer", "http://attacker.example/"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handler refusal = policy.check(Head(c.method, c.headers));
    ASSERT_EQ(static_cast<bool>(refusal), c.status != 0);
    if (!refusal) continue;
    RecordingWriter w;
    refusal(Head(c.method, c.headers), w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, c.status == 421 ? "Táto adresa nepatrí tomuto serveru. Otvorte stránku cez názov alebo IP adresu "
                                        "počítača, na ktorom beží; iný názov môže správca doplniť do allowed_hosts v "
                                        "config.json.\n"
                                      : "Zmenu z inej stránky server odmieta.\n");
  }
}

TEST(SiteGuard, SecurityFieldsAllowThePagesOwnSourcesOnly) {
  Headers headers = securityHeaders();
  EXPECT_EQ(headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(headers.Get("Referrer-Policy"), "no-referrer");
  std::string policy(headers.Get("Content-Security-Policy"));
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << policy;
  EXPECT_TRUE(policy.ends_with("; frame-ancestors 'none'")) << policy;
  for (std::string_view loose : {"unsafe-inline", "unsafe-eval", "http:", "https:", "*", "data:"}) {
    EXPECT_EQ(policy.find(loose), std::string::npos) << loose;
  }
}

TEST(SiteGuard, NoStoreOnTheApiOnly) {
  Handler handler = withNoStore([](const Request&, ResponseWriter& w) { w.Write("x"); });
  for (auto [target, want] : {std::pair{"/api/info", "no-store"}, std::pair{"/api/export.csv?from=x", "no-store"},
                              std::pair{"/", ""}, std::pair{"/apix", ""}}) {
    SCOPED_TRACE(target);
    RecordingWriter w;
    handler(MakeRequest("GET", target), w);
    EXPECT_EQ(w.headers.Get("Cache-Control"), want);
  }
}

}  // namespace
