// The rules that turn a FreePBX CDR row into a call, the trunk counts, and
// the collector factory's refusals (no server needed).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "main/collector_factory.h"
#include "freepbx/cdr_rules.h"
#include "freepbx/freepbx_collector.h"
#include "main/trunk_listing.h"
#include "main/config_file.h"

namespace {

TEST(FreePBX, ClassifiesByWhichSideIsAnExtension) {
  struct {
    const char* src;
    const char* dst;
    int64_t ext_max_len;
    const char* direction;
    const char* ext;
  } cases[] = {
      {"101", "0903123456", 4, "out", "101"},
      {"0903123456", "102", 4, "in", "102"},
      {"101", "102", 4, "internal", "101"},
      {"+421903123456", "12345", 4, "in", ""},
      {"1234", "12345", 4, "out", "1234"},
      {"101", "102", 0, "in", ""},
      {"101", "102", -1, "in", ""},
      {"10a", "102", 4, "in", "102"},
      {"", "102", 4, "in", "102"},
      {"101", "", 4, "out", "101"},
      {"*97", "101", 4, "in", "101"},
      {"101", "#1", 4, "out", "101"},
      {" 101", "102", 4, "in", "102"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {} ({})", c.src, c.dst, c.ext_max_len));
    Classification got = classify(c.src, c.dst, c.ext_max_len);
    EXPECT_EQ(got.direction, c.direction);
    EXPECT_EQ(got.ext, c.ext);
  }
}

TEST(FreePBX, CutsTheTrunkOutOfTheChannelName) {
  struct {
    const char* channel;
    const char* trunk;
  } cases[] = {
      {"SIP/optrunk-0000002a", "optrunk"},
      {"PJSIP/my-provider-00000a1f", "my-provider"},
      {"PJSIP/trunk1-0000001b;2", "trunk1"},
      {"Local/200-0000001c;1", ""},
      {"DAHDI/i1/0901234567-1", "i1/0901234567"},
      {"PJSIP/trunk-xyz", "trunk-xyz"},
      {"SIP/provider-beef", "provider"},
      {"IAX2/-00ab", "-00ab"},
      {"", ""},
      {"local/200-0000001c;1", "200"},
      {"trunk-00ff", "trunk"},
      {"SIP/trunk-", "trunk-"},
      {"SIP/a;b-00ff", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(trunkFromChannel(c.channel), c.trunk);
  }
  EXPECT_TRUE(isHex("09afAF"));
  EXPECT_FALSE(isHex(""));
  EXPECT_FALSE(isHex("0g"));
}

TEST(FreePBX, UniqueIdJoinsRowIdStartSecondAndBillsec) {
  TimePoint start = std::chrono::system_clock::from_time_t(1712345690) + std::chrono::milliseconds(700);
  EXPECT_EQ(cdrUniqueID("1712345678.123", start, 42), "fpbx:1712345678.123:1712345690:42");
  EXPECT_NE(cdrUniqueID("1712345678.123", start, 41), cdrUniqueID("1712345678.123", start, 42));
}

TEST(FreePBX, CountsTrunksByDirectionWithLatestStart) {
  auto at = [](int seconds) { return std::chrono::system_clock::from_time_t(1700000000 + seconds); };
  auto call = [](const char* trunk, const char* direction, TimePoint start) {
    Call c;
    c.Trunk = trunk;
    c.Direction = direction;
    c.Start = start;
    return c;
  };
  std::vector<Call> calls = {
      call("a", "in", at(50)),  call("b", "out", at(10)), call("a", "out", at(5)),
      call("b", "out", at(30)), call("", "internal", at(99)), call("b", "in", at(20)),
  };
  std::vector<TrunkStat> got = countTrunks(calls);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "b");
  EXPECT_EQ(got[0].Out, 2);
  EXPECT_EQ(got[0].In, 1);
  EXPECT_EQ(got[0].LastSeen, at(30));
  EXPECT_EQ(got[1].Name, "a");
  EXPECT_EQ(got[1].Out, 1);
  EXPECT_EQ(got[1].In, 1);
  EXPECT_EQ(got[1].LastSeen, at(50));
  EXPECT_TRUE(countTrunks({call("", "in", at(1))}).empty());
}

TEST(FreePBX, FactoryRefusesUnknownKinds) {
  for (const char* kind : {"FreePBX", " freepbx", "", "asterisk"}) {
    SCOPED_TRACE(kind);
    Config cfg = defaultConfig();
    cfg.FreePBX.Host = "127.0.0.1";
    cfg.PBXType = kind;
    auto got = NewCollector(cfg);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message,
              fmt::format("neznamy typ ustredne: \"{}\" (podporovane: freepbx)", kind));
  }
}

TEST(FreePBX, TrunkListingLayout) {
  Config cfg = defaultConfig();
  cfg.Trunks.emplace();
  (*cfg.Trunks)["optrunk"] = TrunkConfig{};
  std::tm day{};
  day.tm_year = 2026 - 1900;
  day.tm_mon = 2;
  day.tm_mday = 5;
  day.tm_hour = 14;
  day.tm_isdst = -1;
  TimePoint march5 = std::chrono::system_clock::from_time_t(std::mktime(&day));
  std::vector<TrunkStat> stats = {
      {.Name = "optrunk", .Out = 1234, .In = 7, .LastSeen = march5},
      {.Name = "a-very-long-provider-name", .Out = 0, .In = 12, .LastSeen = march5},
      {.Name = "i1/09\"x", .Out = 0, .In = 0, .LastSeen = march5},
  };
  EXPECT_EQ(trunkListing(stats, cfg, 6),
            "Linky pouzite za poslednych 6 mesiacov:\n"
            "\n"
            "  LINKA                 ODCHODZIE PRICHODZIE   NAPOSLEDY\n"
            "  optrunk                    1234          7   05.03.2026  (nastavena)\n"
            "  a-very-long-provider-name          0         12   05.03.2026\n"
            "  i1/09\"x                       0          0   05.03.2026\n"
            "\n"
            "Do config.json doplnte oddiel \"trunks\", napr.:\n"
            "\n"
            "  \"trunks\": {\n"
            "    \"optrunk\": { \"operator\": \"\", \"pricelist\": \"\" },\n"
            "    \"a-very-long-provider-name\": { \"operator\": \"\", \"pricelist\": \"\" },\n"
            "    \"i1/09\\\"x\": { \"operator\": \"\", \"pricelist\": \"\" }\n"
            "  }\n"
            "\n"
            "Prazdny \"pricelist\" znamena predvoleny cennik (pricelists/sk_vzor.csv).\n");

  // One trunk: no comma after its entry.
  EXPECT_NE(trunkListing({stats[0]}, cfg, 2)
                .find("    \"optrunk\": { \"operator\": \"\", \"pricelist\": \"\" }\n  }\n"),
            std::string::npos);
  EXPECT_EQ(trunkListing({}, cfg, 3), "Za poslednych 3 mesiacov nebola v ustredni pouzita ziadna linka.\n");
}

// A loopback port that nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(FreePBX, UnreachableServerFailsCreationWithWrappedError) {
  Config cfg = defaultConfig();
  cfg.FreePBX.Host = "127.0.0.1";
  cfg.FreePBX.Port = ClosedPort();
  auto got = NewCollector(cfg);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("pripojenie na FreePBX MySQL zlyhalo: "))
      << got.error().message;

  for (int64_t port : {0, -1, 65536}) {
    cfg.FreePBX.Port = port;
    auto bad = NewCollector(cfg);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, fmt::format("neplatny port {}", port));
  }
}

}  // namespace
