// The rules that turn a FreePBX CDR row into a call, the trunk counts, and
// the collector factory's refusals (no server needed). Rows shaped as FreePBX
// writes them also go through the import pass into a store.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "freepbx/cdr_rules.h"
#include "freepbx/freepbx_collector.h"
#include "importing/import.h"
#include "main/collector_factory.h"
#include "main/config_file.h"
#include "main/trunk_listing.h"
#include "rating/rating.h"
#include "store/store.h"
#include "test_support.h"

namespace {

// Each case gives src, dst and ext_max_len with the expected direction and extension. As the cases
// show, a side counts as an extension only when it is all digits and no longer than ext_max_len.
// So with 4, "1234" counts but "12345", "10a", " 101", "*97", "#1" and "" do not. When both sides
// count, the call is internal with src as its extension. When neither counts, as in
// "+421903123456" -> "12345" or any pair under ext_max_len 0 or -1, the call reads as incoming
// with an empty extension.
TEST(FreePBX, ClassifiesByWhichSideIsAnExtension) {
  struct {
    const char* src;
    const char* dst;
    // The longest digit string still read as an extension; the cases with 0 and -1 expect that no
    // number counts.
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
    // Labels a failing expectation with the case that produced it, since all cases share one loop.
    SCOPED_TRACE(fmt::format("{} -> {} ({})", c.src, c.dst, c.ext_max_len));
    Classification got = classify(c.src, c.dst, c.ext_max_len);
    // DirectionText gives the text form of the direction, so the expectation compares it with the
    // case's "out", "in" or "internal".
    EXPECT_EQ(DirectionText(got.direction), c.direction);
    EXPECT_EQ(got.ext, c.ext);
  }
}

// The cases show how a trunk name is read from the channel. The part before the first "/" is
// dropped. Anything from a ";" on is cut first, so "SIP/a;b-00ff" gives "a". A final "-" plus a
// hex suffix goes only when the suffix is hex and a name is left: "SIP/provider-beef" loses
// "-beef", but "PJSIP/trunk-xyz", "SIP/trunk-" and "IAX2/-00ab" stay whole. "Local/" channels give
// nothing, while lowercase "local/" is treated as any other technology. DAHDI names keep their
// inner slash.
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
  // Each channel is checked alone, and the trace shows which one failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(trunkFromChannel(c.channel), c.trunk);
  }
  // isHex accepts both letter cases, and it rejects the empty string, which is why an empty "-"
  // suffix is never cut.
  EXPECT_TRUE(isHex("09afAF"));
  EXPECT_FALSE(isHex(""));
  EXPECT_FALSE(isHex("0g"));
}

// The three readers of a channel run with ext_max_len 4. The cases show which prefixes count: only
// "PJSIP/", "SIP/" and "IAX2/" in that exact case give a phone, and only when the endpoint is an
// extension. The same prefixes with a non-extension endpoint are trunks. DAHDI is a trunk only
// when the part after "DAHDI/" is "i" plus digits, not "1", "i" or "ix". A member leg needs
// "Local/<extension>@from-queue-" or "@from-internal-" followed by a suffix. "ext-local", a
// missing suffix or a number that is not an extension give none.
TEST(FreePBX, TellsPhonesMemberLegsAndTrunksApartByChannel) {
  struct {
    const char* channel;
    const char* device;  // extensionDevice
    const char* member;  // memberLeg
    bool trunk;          // isTrunkChannel
  } cases[] = {
      {"PJSIP/202-0000001d", "202", "", false},
      {"SIP/1234-0000001d", "1234", "", false},
      {"IAX2/205-7f3a", "205", "", false},
      {"PJSIP/12345-0000001d", "", "", true},  // longer than ext_max_len
      {"PJSIP/telekom-sip-0000001e", "", "", true},
      {"SIP/optrunk-0000002a;2", "", "", true},
      {"IAX2/provider-00ab", "", "", true},
      {"DAHDI/i1/0901234567-1", "", "", true},
      {"DAHDI/i12/112-a", "", "", true},
      {"DAHDI/1-1", "", "", false},  // analogue: a line or a phone
      {"DAHDI/i/0901-1", "", "", false},
      {"DAHDI/ix/0901-1", "", "", false},
      {"Local/201@from-queue-00000063;1", "", "201", false},
      {"Local/201@from-internal-00000063;2", "", "201", false},
      {"Local/0905998877@from-internal-0000006d;2", "", "", false},
      {"Local/201@ext-local-00000063;1", "", "", false},
      {"Local/201@from-queue", "", "", false},
      {"pjsip/202-0000001d", "", "", false},
      {"Motif/202-0001", "", "", false},
      {"", "", "", false},
  };
  // Every case checks all three readers, so each channel is known to give at most one kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(extensionDevice(c.channel, 4), c.device);
    EXPECT_EQ(memberLeg(c.channel, 4), c.member);
    EXPECT_EQ(isTrunkChannel(c.channel, 4), c.trunk);
  }
  // Whether an endpoint is an extension follows ext_max_len.
  EXPECT_EQ(extensionDevice("PJSIP/12345-0000001d", 5), "12345");
  EXPECT_FALSE(isTrunkChannel("PJSIP/12345-0000001d", 5));
  EXPECT_EQ(memberLeg("Local/12345@from-queue-01;1", 5), "12345");
  // With ext_max_len 0 no endpoint is an extension, so every phone channel reads as a trunk.
  EXPECT_EQ(extensionDevice("PJSIP/202-0000001d", 0), "");
  EXPECT_TRUE(isTrunkChannel("PJSIP/202-0000001d", 0));
}

// A PBX that hands out the calls of fixed CDR rows.
class RowsPBX : public Collector {
 public:
  // Takes the calls already built from CDR rows and answers every Fetch from them.
  explicit RowsPBX(std::vector<Call> calls) : calls_(std::move(calls)) {}
  // Returns the held calls whose start is strictly after since, in the order given. The batch is
  // never cut, so the batch's full flag keeps its default.
  Result<CallBatch> Fetch(TimePoint since) override {
    CallBatch out;
    for (const Call& c : calls_) {
      if (c.Start > since) out.calls.push_back(c);
    }
    return out;
  }
  // The name the collector reports; the import does not use it in this test.
  std::string Name() const override { return "Riadky CDR"; }

 private:
  std::vector<Call> calls_;
};

// CDR rows shaped as FreePBX writes them go through cdrCall with ext_max_len 4, then through
// ImportCalls into a new store. The store is rated with the sample pricelist, and only
// "telekom-sip" is configured, with operator "Slovak Telekom". The expected operator is therefore
// set only on rows leaving over that trunk, and every other trunk has an empty one. The expected
// costs and destination names come from the pricelist file.
TEST(FreePBX, RowsOfARealPBXThroughImportAndRating) {
  struct Row {
    const char* src;
    const char* dst;
    const char* channel;
    const char* dstchannel;
    int64_t billsec;
    const char* direction;
    const char* ext;
    const char* trunk;
    const char* dst_name;
    const char* op;
    double cost;
    // Rows with no Dial data leave these two empty, and nothing is taken from them.
    const char* lastapp = "";
    const char* lastdata = "";
  };
  // The last rows show channels overruling the numbers. For a "Local/...@from-internal" source
  // channel followed by a trunk, the row reads as incoming with an empty trunk. Source "10001" on
  // a phone channel is read as trunk "10001" and the row as incoming, because five digits exceed
  // ext_max_len 4.
  const Row rows[] = {
      // Company number as outbound caller ID on the extension's phone.
      {"0258101000", "0903123456", "PJSIP/202-0000001d", "PJSIP/telekom-sip-0000001e", 95, "out", "202", "telekom-sip",
       "Mobilné siete SR", "Slovak Telekom", 0.1425},
      {"+421258101000", "00436641234567", "PJSIP/203-00000020", "PJSIP/telekom-sip-00000021", 60, "out", "203",
       "telekom-sip", "Rakúsko", "Slovak Telekom", 0.18},
      {"0258101000", "203", "PJSIP/202-00000022", "PJSIP/203-00000023", 30, "internal", "202", "", "", "", 0},
      // An outside-line prefix 0 the route stripped: priced as the number the
      // trunk dialled, a mobile, not as the foreign number "00903…" (dst stays).
      {"202", "00903123456", "PJSIP/202-00000024", "PJSIP/telekom-sip-00000025", 95, "out", "202", "telekom-sip",
       "Mobilné siete SR", "Slovak Telekom", 0.1425, "Dial", "PJSIP/0903123456@telekom-sip,300,Tb(hdr^s^1)"},
      {"202", "00903123456", "PJSIP/202-00000026", "SIP/o2-biz-00000027", 95, "out", "202", "o2-biz",
       "Mobilné siete SR", "", 0.1425, "Dial", "PJSIP/0903123456@telekom-sip&SIP/o2-biz/0903123456,300"},
      {"201", "0150", "PJSIP/201-00000028", "DAHDI/i1/150-2", 20, "out", "201", "i1/150", "Hasiči 150", "", 0, "Dial",
       "DAHDI/g0/150"},
      // Dial data that name another trunk, or no Dial at all: dst is priced.
      {"202", "00903123456", "PJSIP/202-00000029", "PJSIP/telekom-sip-0000002a", 95, "out", "202", "telekom-sip",
       "Zahraničie – ostatné", "Slovak Telekom", 1.4750, "Dial", "PJSIP/0903123456@o2-biz,300"},
      {"202", "00903123456", "PJSIP/202-0000002b", "PJSIP/telekom-sip-0000002c", 95, "out", "202", "telekom-sip",
       "Zahraničie – ostatné", "Slovak Telekom", 1.4750, "Queue", "PJSIP/0903123456@telekom-sip"},
      // Short numbers that left over a trunk.
      {"205", "112", "PJSIP/205-00000038", "PJSIP/telekom-sip-00000039", 40, "out", "205", "telekom-sip",
       "Tiesňová linka 112", "Slovak Telekom", 0},
      {"205", "1181", "PJSIP/205-0000003a", "SIP/o2-biz-0000003b", 30, "out", "205", "o2-biz",
       "Informácie o telefónnych číslach 1181", "", 0.6},
      {"201", "150", "PJSIP/201-0000003c", "DAHDI/i1/150-1", 20, "out", "201", "i1/150", "Hasiči 150", "", 0},
      // Feature codes.
      {"201", "*97", "PJSIP/201-0000004b", "", 12, "internal", "201", "", "", "", 0},
      {"201", "**202", "PJSIP/201-0000004c", "PJSIP/202-0000004d", 8, "internal", "201", "", "", "", 0},
      // A forwarded or follow-me leg to a mobile.
      {"0911555666", "0905998877", "Local/0905998877@from-internal-0000006d;2", "PJSIP/telekom-sip-0000006e", 61, "out",
       "", "telekom-sip", "Mobilné siete SR", "Slovak Telekom", 0.0915},
      // Who took an incoming call: a queue member, a ring-group phone, a direct number.
      {"0911444555", "400", "PJSIP/telekom-sip-00000062", "Local/201@from-queue-00000063;1", 50, "in", "201",
       "telekom-sip", "", "", 0},
      {"0911444555", "600", "PJSIP/telekom-sip-00000064", "PJSIP/202-00000065", 50, "in", "202", "telekom-sip", "", "",
       0},
      {"0911444555", "0258101003", "PJSIP/telekom-sip-00000066", "PJSIP/203-00000067", 50, "in", "203", "telekom-sip",
       "", "", 0},
      // "+" numbers of other countries.
      {"201", "+420603123456", "PJSIP/201-00000070", "PJSIP/telekom-sip-00000071", 60, "out", "201", "telekom-sip",
       "Česko", "Slovak Telekom", 0.15},
      {"201", "+", "PJSIP/201-00000072", "PJSIP/telekom-sip-00000073", 60, "out", "201", "telekom-sip",
       "Neznáma destinácia", "Slovak Telekom", 0},
      // Shapes the channels leave as they were.
      {"201", "202", "PJSIP/201-00000080", "PJSIP/202-00000081", 30, "internal", "201", "", "", "", 0},
      {"101", "0903123456", "", "", 95, "out", "101", "", "Mobilné siete SR", "", 0.1425},
      {"0903123456", "102", "", "", 30, "in", "102", "", "", "", 0},
      {"101", "102", "", "", 30, "internal", "101", "", "", "", 0},
      {"101", "*97", "", "", 30, "out", "101", "", "Neznáma destinácia", "", 0},
      {"101", "112", "", "", 30, "internal", "101", "", "", "", 0},
      {"+421903123456", "12345", "", "", 30, "in", "", "", "", "", 0},
      {"101", "112", "DAHDI/1-1", "DAHDI/2-1", 30, "internal", "101", "", "", "", 0},
      {"0903123456", "102", "SIP/optrunk-0000002a", "PJSIP/102-00000082", 30, "in", "102", "optrunk", "", "", 0},
      {"0911555666", "201", "Local/201@from-internal-00000083;2", "PJSIP/telekom-sip-00000084", 30, "in", "201", "", "",
       "", 0},
      {"10001", "0903123456", "PJSIP/10001-00000085", "PJSIP/telekom-sip-00000086", 30, "in", "", "10001", "", "", 0},
  };

  // A fixed present. Each row starts one hour before it plus its own index in seconds, so all
  // starts differ and all lie after the import's first look-back point.
  TimePoint now = std::chrono::system_clock::from_time_t(1773000000);
  std::vector<Call> calls;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // The duration is five seconds longer than billsec. Every row is marked "ANSWERED", so the
    // outgoing rows are open to pricing. The uniqueid is the row's index, which the check below
    // reads back.
    CdrRecord record{.calldate = now - std::chrono::hours(1) + std::chrono::seconds(i),
                     .src = r.src,
                     .dst = r.dst,
                     .duration = r.billsec + 5,
                     .billsec = r.billsec,
                     .disposition = "ANSWERED",
                     .uniqueid = std::to_string(i),
                     .channel = r.channel,
                     .dstchannel = r.dstchannel,
                     .lastapp = r.lastapp,
                     .lastdata = r.lastdata};
    // Builds each call with ext_max_len 4, the same length the case tables use.
    calls.push_back(cdrCall(record, 4));
  }
  TempDir dir;
  auto store = OpenStore(dir.path() + "/kalvion.db");
  ASSERT_TRUE(store) << store.error().message;
  Config cfg = defaultConfig();
  // Only this trunk has an operator and uses the default pricelist, since its pricelist field is
  // empty.
  cfg.Trunks = std::map<std::string, TrunkConfig>{{"telekom-sip", {"Slovak Telekom", ""}}};
  auto sample = LoadPricelist(KALVION_SOURCE_DIR "/pricelists/sk_vzor.csv");
  ASSERT_TRUE(sample) << sample.error().message;
  // The sample pricelist becomes the shared default rater that every trunk without its own
  // pricelist falls back to.
  auto rating = NewTrunkRating(cfg.Trunks, cfg.Pricelist, std::make_shared<const Rater>(std::move(*sample)));
  ASSERT_TRUE(rating) << rating.error().message;
  RowsPBX pbx(calls);
  // A fresh store has no import point, so the first pass looks back far enough to reach all rows,
  // which are only an hour old.
  ImportResult imported = ImportCalls(**store, pbx, *rating, now);
  ASSERT_FALSE(imported.error) << imported.error->message;
  // Every row must be stored: the uniqueids differ, so no row is taken for a duplicate of another.
  ASSERT_EQ(imported.stored, static_cast<int64_t>(std::size(rows)));

  CallFilter all;
  // To is the fixed present and Limit 100 exceeds the row count, so the one page holds every
  // stored call.
  all.To = now;
  all.Limit = 100;
  auto page = (*store)->QueryCalls(all);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->calls.size(), std::size(rows));
  for (const Call& got : page->calls) {
    // The stored id has the form "fpbx:<uniqueid>:<start>:<billsec>", and the uniqueid is the row
    // index. The text from position 5 up to the next ':' therefore gives the index. For example,
    // "fpbx:12:..." gives row 12.
    const Row& r = rows[std::stoul(got.UniqueID.substr(5, got.UniqueID.find(':', 5) - 5))];
    SCOPED_TRACE(fmt::format("{} -> {}; {} -> {}", r.src, r.dst, r.channel, r.dstchannel));
    EXPECT_EQ(got.Src, r.src);  // stored as read
    EXPECT_EQ(got.Dst, r.dst);
    // The direction, extension and trunk are compared after import, so any change the import makes
    // to them would show here.
    EXPECT_EQ(DirectionText(got.Direction), r.direction);
    EXPECT_EQ(got.Ext, r.ext);
    EXPECT_EQ(got.Trunk, r.trunk);
    EXPECT_EQ(got.DstName, r.dst_name);
    EXPECT_EQ(got.Operator, r.op);
    // Costs are compared with EXPECT_DOUBLE_EQ because they are computed in floating point from
    // the pricelist.
    EXPECT_DOUBLE_EQ(got.Cost, r.cost);
  }
}

// trunkDialledNumber reads the dialled number only when lastapp is "Dial" in any letter case.
// "Queue", "Dialx" and an empty app give nothing, as does a dstchannel that is not a trunk under
// ext_max_len 4. The part before the first comma must name that same trunk with the same
// technology. PJSIP uses "<number>@<trunk>", SIP and IAX2 use "<trunk>/<number>", and DAHDI takes
// a group of g, R, i or plain digits. In an "&" list the trunk's entries count: repeats of one
// number give it, two different numbers give "".
TEST(FreePBX, ReadsTheNumberTheTrunkDialledFromTheDialData) {
  struct {
    const char* dstchannel;
    const char* lastapp;
    const char* lastdata;
    const char* number;
  } cases[] = {
      {"PJSIP/telekom-sip-0000001e", "Dial", "PJSIP/0903123456@telekom-sip", "0903123456"},
      {"PJSIP/telekom-sip-0000001e;2", "Dial", "PJSIP/+421903123456@telekom-sip,300,Tt", "+421903123456"},
      {"SIP/o2-biz-0000003b", "Dial", "SIP/o2-biz/0903123456,60", "0903123456"},
      {"IAX2/provider-00ab", "Dial", "IAX2/provider/0043664123,,r", "0043664123"},
      {"DAHDI/i1/0901234567-1", "Dial", "DAHDI/g0/0901234567,300", "0901234567"},
      {"DAHDI/i1/0901234567-1", "Dial", "DAHDI/R12/0901234567", "0901234567"},
      {"DAHDI/i2/0901234567-1", "Dial", "DAHDI/i1/0901234567", "0901234567"},
      {"DAHDI/i1/0901234567-1", "Dial", "DAHDI/1/0901234567", "0901234567"},
      {"PJSIP/telekom-sip-1e", "dial", "pjsip/0903123456@telekom-sip", "0903123456"},
      // "&" lists: the channel naming the trunk, wherever it stands.
      {"SIP/o2-biz-3b", "Dial", "PJSIP/0903111111@telekom-sip&SIP/o2-biz/0903222222,300", "0903222222"},
      {"PJSIP/telekom-sip-1e", "Dial", "PJSIP/0903111111@telekom-sip&SIP/o2-biz/0903222222", "0903111111"},
      {"PJSIP/telekom-sip-1e", "Dial", "PJSIP/201&PJSIP/0903111111@telekom-sip&PJSIP/0903111111@telekom-sip",
       "0903111111"},
      {"PJSIP/telekom-sip-1e", "Dial", "PJSIP/0903111111@telekom-sip&PJSIP/0903222222@telekom-sip", ""},
      // Another trunk named, or another form of the same one.
      {"PJSIP/telekom-sip-1e", "Dial", "PJSIP/0903123456@o2-biz", ""},
      {"PJSIP/telekom-sip-1e", "Dial", "PJSIP/0903123456@telekom-sip2", ""},
      {"PJSIP/telekom-sip-1e", "Dial", "SIP/telekom-sip/0903123456", ""},
      {"PJSIP/telekom-sip-1e", "Dial", "PJSIP/telekom-sip/sip:0903123456@10.0.0.1", ""},
      {"SIP/o2-biz-3b", "Dial", "SIP/0903123456@o2-biz", ""},
      {"IAX2/provider-00ab", "Dial", "IAX2/other/0903123456", ""},
      {"DAHDI/i1/0901234567-1", "Dial", "DAHDI/x1/0901234567", ""},
      {"DAHDI/i1/0901234567-1", "Dial", "DAHDI/g/0901234567", ""},
      // Malformed numbers and data.
      {"PJSIP/telekom-sip-1e", "Dial", "PJSIP/@telekom-sip", ""},
      {"PJSIP/telekom-sip-1e", "Dial", "PJSIP/0903 123456@telekom-sip", ""},
      {"PJSIP/telekom-sip-1e", "Dial", "PJSIP/09031234x@telekom-sip", ""},
      {"PJSIP/telekom-sip-1e", "Dial", "PJSIP/+@telekom-sip", ""},
      {"PJSIP/telekom-sip-1e", "Dial", "PJSIP/0903@123456@telekom-sip", ""},
      {"SIP/o2-biz-3b", "Dial", "SIP/o2-biz/0903123456/extra", ""},
      {"SIP/o2-biz-3b", "Dial", "SIP/o2-biz", ""},
      {"PJSIP/telekom-sip-1e", "Dial", ",300,PJSIP/0903123456@telekom-sip", ""},
      {"PJSIP/telekom-sip-1e", "Dial", "", ""},
      // Not a Dial, or not to a trunk.
      {"PJSIP/telekom-sip-1e", "Queue", "PJSIP/0903123456@telekom-sip", ""},
      {"PJSIP/telekom-sip-1e", "", "PJSIP/0903123456@telekom-sip", ""},
      {"PJSIP/telekom-sip-1e", "Dialx", "PJSIP/0903123456@telekom-sip", ""},
      {"PJSIP/202-0000001d", "Dial", "PJSIP/202@202", ""},
      {"Local/0903123456@from-internal-6d;1", "Dial", "Local/0903123456@from-internal", ""},
      {"DAHDI/1-1", "Dial", "DAHDI/g0/0901234567", ""},
      {"", "Dial", "PJSIP/0903123456@telekom-sip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}({})", c.dstchannel, c.lastapp, c.lastdata));
    // A number counts only as digits with an optional leading "+". "+" alone, spaces, letters, a
    // second "@" or a trailing path all give "".
    EXPECT_EQ(trunkDialledNumber(c.dstchannel, c.lastapp, c.lastdata, 4), c.number);
  }
  // A call keeps the number only where it differs from dst.
  CdrRecord row{.src = "202",
                .dst = "00903123456",
                .channel = "PJSIP/202-1d",
                .dstchannel = "PJSIP/telekom-sip-1e",
                .lastapp = "Dial",
                .lastdata = "PJSIP/0903123456@telekom-sip,300"};
  // The dialled number is kept because it differs from dst "00903123456".
  EXPECT_EQ(cdrCall(row, 4).Dialled, "0903123456");
  row.dst = "0903123456";
  // Once dst equals the dialled number there is nothing extra to keep, so Dialled stays empty.
  EXPECT_EQ(cdrCall(row, 4).Dialled, "");
}

// Runs every pair of the 13 numbers below as src and dst, 169 rows in all, first with no channels
// and then with channels that agree.
TEST(FreePBX, ChannelsOnlyChangeTheCallsTheyContradict) {
  // The channels only overrule the numbers when they say otherwise: with
  // empty channels a row is classified by its numbers alone.
  const char* numbers[] = {"",   "101", "1234", "12345", "0903123456", "+421903123456", "*97", "**201",
                           "#1", "112", "1181", "10a",   "600"};
  for (const char* src : numbers) {
    for (const char* dst : numbers) {
      SCOPED_TRACE(fmt::format("{} -> {}", src, dst));
      // With no channels, cdrCall must match classify for every pair and name no trunk.
      Call call = cdrCall({.src = src, .dst = dst}, 4);
      Classification want = classify(src, dst, 4);
      EXPECT_EQ(call.Direction, want.direction);
      EXPECT_EQ(call.Ext, want.ext);
      EXPECT_EQ(call.Trunk, "");
      // A phone that agrees with src, and a dstchannel that names no extension
      // and no trunk, change nothing either.
      if (isExtension(src, 4)) {
        // The dstchannel is a Local leg that matches neither the member-leg form nor a trunk, so
        // it adds nothing to the call.
        Call same = cdrCall({.src = src,
                             .dst = dst,
                             .channel = fmt::format("PJSIP/{}-01", src),
                             .dstchannel = "Local/x@ext-local-02;1"},
                            4);
        // A dst with "*" or "#" dialled from a known phone reads as internal. classify alone gives
        // "out" for such pairs, for example "101" -> "#1" in the first test.
        bool feature_code = std::string_view(dst).find_first_of("*#") != std::string_view::npos;
        EXPECT_EQ(same.Direction, feature_code ? CallDirection::kInternal : want.direction);
        EXPECT_EQ(same.Ext, want.ext);
      }
    }
  }
  // The row's own fields are kept as read.
  TimePoint start = std::chrono::system_clock::from_time_t(1712345690);
  // A full row whose Dial data name the same number as dst, so Dialled must stay empty in the
  // result.
  Call call = cdrCall({.calldate = start,
                       .src = "0258101000",
                       .dst = "0903123456",
                       .duration = 50,
                       .billsec = 42,
                       .disposition = "ANSWERED",
                       .uniqueid = "1712345678.123",
                       .channel = "PJSIP/202-1d",
                       .dstchannel = "PJSIP/telekom-sip-1e",
                       .linkedid = "1712345677.120",
                       .sequence = 7,
                       .lastapp = "Dial",
                       .lastdata = "PJSIP/0903123456@telekom-sip,300,Tt"},
                      4);
  // Any field not set in want must keep its Call default. This includes DstName, Operator and
  // Cost, which only the import's rating fills in.
  Call want;
  // Joins the row's uniqueid, the start in whole seconds and billsec with ':'.
  want.UniqueID = "fpbx:1712345678.123:1712345690:42";
  want.Ext = "202";
  want.Src = "0258101000";
  want.Dst = "0903123456";
  want.Direction = CallDirection::kOut;
  want.Start = start;
  want.Duration = 50;
  want.BillSec = 42;
  want.Status = "ANSWERED";
  want.Trunk = "telekom-sip";
  want.LinkedID = "1712345677.120";
  want.Sequence = 7;
  want.Channel = "PJSIP/202-1d";
  want.DstChannel = "PJSIP/telekom-sip-1e";
  want.LastApp = "Dial";
  EXPECT_EQ(call, want);
}

// The start carries 700 ms, which the id drops because it uses whole seconds only. Billsec is part
// of the id, so the same row rewritten with a different billsec gets a different id.
TEST(FreePBX, UniqueIdJoinsRowIdStartSecondAndBillsec) {
  TimePoint start = std::chrono::system_clock::from_time_t(1712345690) + std::chrono::milliseconds(700);
  EXPECT_EQ(cdrUniqueID("1712345678.123", start, 42), "fpbx:1712345678.123:1712345690:42");
  EXPECT_NE(cdrUniqueID("1712345678.123", start, 41), cdrUniqueID("1712345678.123", start, 42));
}

// countTrunks skips calls with no trunk and counts in and out calls for each trunk. LastSeen is
// the trunk's latest start, whatever the input order.
TEST(FreePBX, CountsTrunksByDirectionWithLatestStart) {
  // A fixed base time plus a number of seconds, so starts compare exactly.
  auto at = [](int seconds) { return std::chrono::system_clock::from_time_t(1700000000 + seconds); };
  auto call = [](const char* trunk, const char* direction, TimePoint start) {
    Call c;
    c.Trunk = trunk;
    c.Direction = *ParseDirection(direction);
    c.Start = start;
    return c;
  };
  std::vector<Call> calls = {
      call("a", "in", at(50)),  call("b", "out", at(10)),     call("a", "out", at(5)),
      call("b", "out", at(30)), call("", "internal", at(99)), call("b", "in", at(20)),
  };
  std::vector<TrunkStat> got = countTrunks(calls);
  // The internal call with an empty trunk is left out, so only "a" and "b" remain.
  ASSERT_EQ(got.size(), 2u);
  // "b", with three calls of which two are outgoing, comes first, although the latest start of "a"
  // (50) is later than that of "b" (30).
  EXPECT_EQ(got[0].Name, "b");
  EXPECT_EQ(got[0].Out, 2);
  EXPECT_EQ(got[0].In, 1);
  EXPECT_EQ(got[0].LastSeen, at(30));
  EXPECT_EQ(got[1].Name, "a");
  EXPECT_EQ(got[1].Out, 1);
  EXPECT_EQ(got[1].In, 1);
  EXPECT_EQ(got[1].LastSeen, at(50));
  // A list holding only trunkless calls gives no rows at all.
  EXPECT_TRUE(countTrunks({call("", "in", at(1))}).empty());
}

// The kind must match "freepbx" exactly: a capital letter, a leading space, an empty text or
// another PBX name are each refused. The message quotes the kind as given. The host is set so that
// only the kind can cause the refusal.
TEST(FreePBX, FactoryRefusesUnknownKinds) {
  for (const char* kind : {"FreePBX", " freepbx", "", "asterisk"}) {
    SCOPED_TRACE(kind);
    Config cfg = defaultConfig();
    cfg.FreePBX.Host = "127.0.0.1";
    cfg.PBXType = kind;
    auto got = NewCollector(cfg);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, fmt::format("neznamy typ ustredne: \"{}\" (podporovane: freepbx)", kind));
  }
}

// Checks the trunk listing text exactly. A configured trunk gets "(nastavena)", and a long name
// pushes its row's columns right instead of being cut. The quote in "i1/09\"x" is escaped in the
// JSON example. Entries are separated by commas, with none after the last.
TEST(FreePBX, TrunkListingLayout) {
  Config cfg = defaultConfig();
  cfg.Trunks.emplace();
  (*cfg.Trunks)["optrunk"] = TrunkConfig{};
  // Built as local time at 14:00 on 5 March 2026, with tm_mon counting from 0. tm_isdst -1 lets
  // mktime decide daylight saving, so the date prints as 05.03.2026.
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
  // The month count passed in, 6, appears in the heading.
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
  EXPECT_NE(
      trunkListing({stats[0]}, cfg, 2).find("    \"optrunk\": { \"operator\": \"\", \"pricelist\": \"\" }\n  }\n"),
      std::string::npos);
  // With no trunks at all, the listing is one sentence that names the month count.
  EXPECT_EQ(trunkListing({}, cfg, 3), "Za poslednych 3 mesiacov nebola v ustredni pouzita ziadna linka.\n");

  // Names of six digits or fewer look like the phones of extensions that
  // ext_max_len is too short for.
  std::vector<TrunkStat> numbered = {
      {.Name = "10001", .Out = 0, .In = 9, .LastSeen = march5},
      {.Name = "1234567", .Out = 3, .In = 0, .LastSeen = march5},
      {.Name = "i1/150", .Out = 1, .In = 0, .LastSeen = march5},
      {.Name = "7", .Out = 0, .In = 1, .LastSeen = march5},
  };
  std::string listing = trunkListing(numbered, cfg, 6);
  EXPECT_NE(listing.find("  7                             0          1   05.03.2026\n"
                         "\n"
                         "UPOZORNENIE: linky 10001, 7 maju meno len z cislic, ako klapky.\n"
                         "Ak su to klapky, skontrolujte \"ext_max_len\" v config.json (teraz 4): musi byt aspon "
                         "dlzka najdlhsej klapky.\n"
                         "\n"
                         "Do config.json doplnte oddiel"),
            std::string::npos)
      << listing;
  // A trunk named in the warning still gets its entry in the JSON example.
  EXPECT_NE(listing.find("    \"10001\": { \"operator\": \"\", \"pricelist\": \"\" },\n"), std::string::npos);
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
  // sin_port is in network byte order, so ntohs turns it into the host number.
  return ntohs(addr.sin_port);
}

// A refused connection to the closed port gives an error that starts with the "pripojenie na
// FreePBX MySQL zlyhalo: " prefix.
TEST(FreePBX, UnreachableServerFailsCreationWithWrappedError) {
  Config cfg = defaultConfig();
  cfg.FreePBX.Host = "127.0.0.1";
  cfg.FreePBX.Port = ClosedPort();
  auto got = NewCollector(cfg);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("pripojenie na FreePBX MySQL zlyhalo: ")) << got.error().message;

  // 0, -1 and 65536, the values just outside 1..65535, are each refused with a message that names
  // the port.
  for (int64_t port : {0, -1, 65536}) {
    cfg.FreePBX.Port = port;
    auto bad = NewCollector(cfg);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, fmt::format("neplatny port {}", port));
  }
}

}  // namespace
