/*
 * Checks how call records are grouped into conversations and kept in the store. Rows shaped like
 * FreePBX CDR records become Calls through cdrCall. GroupConversations splits calls into groups of
 * row indexes, and BuildConversation turns a group into a Conversation priced by a fixed
 * TrunkRating, which Describe flattens into one comparable line. Store tests repeat an import pass
 * (Begin, InsertCall each call, RebuildConversations for the touched keys,
 * CountWaitingConversations, Commit) and require any order, split or restart to store what one
 * pass stores, with kept totals equal to sums over counted conversations. Other tests cover the
 * one-time build from stored calls, the readers and dropping an older layout.
 */
#include "conversation/conversation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "freepbx/cdr_rules.h"
#include "importing/import.h"
#include "rating/rating.h"
#include "store/store.h"
#include "test_support.h"

namespace {

// Passed to both cdrCall and BuildConversation, so the stored calls and the rebuilt conversations
// see the same value.
constexpr int64_t kExtMaxLen = 4;
constexpr int64_t kT0 = 1765000000;  // the epoch of the uniqueids below

// For example, At(3600) is one hour after kT0, and negative offsets give times before it.
TimePoint At(int64_t offset) { return TimePoint(std::chrono::seconds(kT0 + offset)); }

// One record as the PBX writes it; start is seconds after kT0.
struct Row {
  // Rows of one conversation share linkedid. An empty linkedid, as in the last shape and the
  // old-table case, means a table without linkedids.
  std::string linkedid, uniqueid;
  // For a single answered record the expected wait is duration minus billsec; in direct in, 65 −
  // 60 gives 5.
  int64_t start, duration, billsec;
  std::string disposition, src, dst, channel, dstchannel, lastapp;
  std::string dialled = "";  // the number of the Dial data, when it differs from dst
};

// The stored call of each row, classified as the import classifies it; the
// PBX's sequence follows the order of the rows (the order records are created).
std::vector<Call> Calls(const std::vector<Row>& rows) {
  std::vector<Call> calls;
  for (const Row& r : rows) {
    // Each record's sequence is its 1-based position, so the row order is the order the PBX
    // created the records. lastdata is always left empty.
    CdrRecord record{.calldate = At(r.start),
                     .src = r.src,
                     .dst = r.dst,
                     .duration = r.duration,
                     .billsec = r.billsec,
                     .disposition = r.disposition,
                     .uniqueid = r.uniqueid,
                     .channel = r.channel,
                     .dstchannel = r.dstchannel,
                     .linkedid = r.linkedid,
                     .sequence = static_cast<int64_t>(calls.size()) + 1,
                     .lastapp = r.lastapp,
                     .lastdata = ""};
    calls.push_back(cdrCall(record, kExtMaxLen));
    // Set after cdrCall and overriding whatever cdrCall put there, so a row without dialled leaves
    // Dialled empty.
    calls.back().Dialled = r.dialled;
  }
  return calls;
}

// Mobile numbers per second, Bratislava per started minute, abroad dear; the
// trunk "telekom" names its operator.
const TrunkRating& Pricing() {
  // Built once on first use and shared by every test. Numbers starting 09 cost 0.06 a minute in
  // 1-second steps, so 120 s is 0.12 and 40 s is 0.04. Numbers starting 02 cost 0.03 a minute in
  // 60-second steps, so anything from 1 s to 60 s costs 0.03.
  static const TrunkRating rating = [] {
    // Prefix, name, operator, price per minute, setup fee, first and next step.
    auto def = std::make_shared<const Rater>("vzor", std::vector<Rule>{
                                                         {"09", "Mobil", "", 0.06, 0, 1, 1},
                                                         {"02", "Bratislava", "", 0.03, 0, 60, 60},
                                                         {"00", "Zahraničie", "", 0.5, 0, 1, 1},
                                                     });
    // Only one trunk has an entry, so conversations priced over it show its operator name, while
    // every other trunk shows an empty operator.
    TrunkConfigs trunks{{"telekom", TrunkConfig{.Operator = "Slovak Telekom", .Pricelist = ""}}};
    return *NewTrunkRating(trunks, "vzor.csv", def);
  }();
  return rating;
}

// Every field of `c` on one line, times as seconds after kT0.
std::string Describe(const Conversation& c) {
  // Floors to whole seconds and subtracts kT0, so At(75) prints as 75.
  auto offset = [](TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() - kT0;
  };
  // Fields are separated by spaces in a fixed order. keys and charged print as quoted lists
  // through fmt ranges, and cost prints through its Format, with four decimals in the expected
  // lines.
  return fmt::format(
      "key={} keys={} start={} end={} {} ext={} number={} trunk={} answered={} status={} wait={} billsec={} "
      "duration={} cost={} dst_name={} operator={} legs={} complete={} counted={} charged={}",
      c.key, c.keys, offset(c.start), offset(c.end), DirectionText(c.direction), c.ext, c.number, c.trunk, c.answered,
      c.status, c.wait, c.billsec, c.duration, c.cost.Format(), c.dst_name, c.operator_name, c.legs, c.complete,
      c.counted, c.charged);
}

struct Shape {
  std::string name;
  std::vector<Row> rows;
  std::string want;  // Describe of its conversation
};

// Realistic FreePBX records of each kind of conversation. Rows of unanswered
// ring-all legs that share uniqueid, start and billsec are one stored call, so
// a ring group shows one such row.
const std::vector<Shape>& Shapes() {
  // Each shape lists its rows in the order the PBX created them, and want is the Describe line of
  // its one conversation. In direct out, duration 130 and billsec 120 give wait 10, and 120 s to a
  // 09 number gives 0.1200, while the direct incoming call costs 0.0000. charged holds
  // fpbx:uniqueid:start seconds:billsec for each priced record. The unanswered hunt group waits
  // its whole 27 s, and with an empty linkedid the key takes that fpbx form.
  static const std::vector<Shape> shapes = {
      {"direct in",
       {{"1765000000.1", "1765000000.1", 0, 65, 60, "ANSWERED", "0905111111", "201", "PJSIP/telekom-00000001",
         "PJSIP/201-00000002", "Dial"}},
       "key=1765000000.1 keys=[\"1765000000.1\"] start=0 end=65 in ext=201 number=0905111111 trunk=telekom "
       "answered=true status=ANSWERED wait=5 billsec=60 duration=65 cost=0.0000 dst_name= operator= legs=1 "
       "complete=true counted=true charged=[]"},
      {"direct out, dialled with the outside-line prefix",
       {{"1765000000.10", "1765000000.10", 0, 130, 120, "ANSWERED", "201", "00905222222", "PJSIP/201-00000010",
         "PJSIP/telekom-00000011", "Dial", "0905222222"}},
       "key=1765000000.10 keys=[\"1765000000.10\"] start=0 end=130 out ext=201 number=0905222222 trunk=telekom "
       "answered=true status=ANSWERED wait=10 billsec=120 duration=130 cost=0.1200 dst_name=Mobil "
       "operator=Slovak Telekom legs=1 complete=true counted=true charged=[\"fpbx:1765000000.10:1765000000:120\"]"},
      {"out busy",
       {{"1765000000.15", "1765000000.15", 0, 3, 0, "BUSY", "201", "0905888888", "PJSIP/201-00000015",
         "PJSIP/telekom-00000016", "Dial"}},
       "key=1765000000.15 keys=[\"1765000000.15\"] start=0 end=3 out ext=201 number=0905888888 trunk=telekom "
       "answered=false status=BUSY wait=3 billsec=0 duration=3 cost=0.0000 dst_name= operator= "
       "legs=1 complete=true counted=true charged=[]"},
      {"ring group answered",
       {{"1765000000.20", "1765000000.20", 0, 12, 0, "NO ANSWER", "0212345678", "600", "PJSIP/telekom-00000020",
         "PJSIP/201-00000021", "Dial"},
        {"1765000000.20", "1765000000.20", 0, 72, 60, "ANSWERED", "0212345678", "600", "PJSIP/telekom-00000020",
         "PJSIP/202-00000022", "Dial"}},
       "key=1765000000.20 keys=[\"1765000000.20\"] start=0 end=72 in ext=202 number=0212345678 trunk=telekom "
       "answered=true status=ANSWERED wait=12 billsec=60 duration=72 cost=0.0000 dst_name= operator= legs=2 "
       "complete=true counted=true charged=[]"},
      {"hunt group missed",
       {{"1765000000.30", "1765000000.30", 0, 15, 0, "NO ANSWER", "0905333333", "600", "PJSIP/telekom-00000030",
         "PJSIP/201-00000031", "Dial"},
        {"1765000000.30", "1765000000.30", 15, 12, 0, "NO ANSWER", "0905333333", "600", "PJSIP/telekom-00000030",
         "PJSIP/202-00000032", "Dial"}},
       "key=1765000000.30 keys=[\"1765000000.30\"] start=0 end=27 in ext=600 number=0905333333 trunk=telekom "
       "answered=false status=NO ANSWER wait=27 billsec=0 duration=27 cost=0.0000 dst_name= operator= legs=2 "
       "complete=true counted=true charged=[]"},
      {"queue",
       {{"1765000000.40", "1765000000.40", 0, 15, 0, "NO ANSWER", "0905404040", "400", "PJSIP/telekom-00000040",
         "Local/201@from-queue-00000041;1", "Queue"},
        {"1765000000.40", "1765000000.42", 0, 15, 0, "NO ANSWER", "0905404040", "201",
         "Local/201@from-queue-00000041;2", "PJSIP/201-00000043", "Dial"},
        {"1765000000.40", "1765000000.40", 0, 95, 75, "ANSWERED", "0905404040", "400", "PJSIP/telekom-00000040",
         "Local/202@from-queue-00000044;1", "Queue"},
        {"1765000000.40", "1765000000.45", 15, 80, 75, "ANSWERED", "0905404040", "202",
         "Local/202@from-queue-00000044;2", "PJSIP/202-00000046", "Dial"}},
       "key=1765000000.40 keys=[\"1765000000.40\"] start=0 end=95 in ext=202 number=0905404040 trunk=telekom "
       "answered=true status=ANSWERED wait=20 billsec=75 duration=95 cost=0.0000 dst_name= operator= legs=4 "
       "complete=true counted=true charged=[]"},
      {"follow-me to a mobile",
       {{"1765000000.50", "1765000000.50", 0, 15, 0, "NO ANSWER", "0212000000", "201", "PJSIP/telekom-00000050",
         "PJSIP/201-00000051", "Dial"},
        {"1765000000.50", "1765000000.50", 15, 60, 40, "ANSWERED", "0212000000", "201", "PJSIP/telekom-00000050",
         "Local/0905444444@from-internal-00000052;1", "Dial"},
        {"1765000000.50", "1765000000.53", 15, 60, 40, "ANSWERED", "0212000000", "0905444444",
         "Local/0905444444@from-internal-00000052;2", "PJSIP/telekom-00000054", "Dial"}},
       "key=1765000000.50 keys=[\"1765000000.50\"] start=0 end=75 in ext=201 number=0212000000 trunk=telekom "
       "answered=true status=ANSWERED wait=35 billsec=40 duration=75 cost=0.0400 dst_name=Mobil "
       "operator=Slovak Telekom legs=3 complete=true counted=true charged=[\"fpbx:1765000000.53:1765000015:40\"]"},
      {"forward over a Local hop",
       {{"1765000000.60", "1765000000.60", 0, 70, 60, "ANSWERED", "0905666666", "202", "PJSIP/telekom-00000060",
         "Local/0233333333@from-internal-00000061;1", "Dial"},
        {"1765000000.60", "1765000000.62", 0, 70, 60, "ANSWERED", "0905666666", "0233333333",
         "Local/0233333333@from-internal-00000061;2", "PJSIP/o2-00000063", "Dial"}},
       "key=1765000000.60 keys=[\"1765000000.60\"] start=0 end=70 in ext=202 number=0905666666 trunk=telekom "
       "answered=true status=ANSWERED wait=10 billsec=60 duration=70 cost=0.0300 dst_name=Bratislava operator= "
       "legs=2 complete=true counted=true charged=[\"fpbx:1765000000.62:1765000000:60\"]"},
      {"internal call forwarded to a mobile",
       {{"1765000000.65", "1765000000.65", 0, 50, 40, "ANSWERED", "201", "202", "PJSIP/201-00000065",
         "Local/0905777777@from-internal-00000066;1", "Dial"},
        {"1765000000.65", "1765000000.67", 0, 50, 40, "ANSWERED", "201", "0905777777",
         "Local/0905777777@from-internal-00000066;2", "PJSIP/telekom-00000068", "Dial"}},
       "key=1765000000.65 keys=[\"1765000000.65\"] start=0 end=50 out ext=201 number=0905777777 trunk=telekom "
       "answered=true status=ANSWERED wait=10 billsec=40 duration=50 cost=0.0400 dst_name=Mobil "
       "operator=Slovak Telekom legs=2 complete=true counted=true charged=[\"fpbx:1765000000.67:1765000000:40\"]"},
      {"internal call to a ring group with a mobile nobody took",
       {{"1765000000.160", "1765000000.160", 0, 45, 40, "ANSWERED", "201", "600", "PJSIP/201-00000160",
         "PJSIP/202-00000161", "Dial"},
        {"1765000000.160", "1765000000.160", 0, 5, 0, "NO ANSWER", "201", "600", "PJSIP/201-00000160",
         "Local/0905161616@from-internal-00000162;1", "Dial"},
        {"1765000000.160", "1765000000.163", 0, 5, 0, "NO ANSWER", "201", "0905161616",
         "Local/0905161616@from-internal-00000162;2", "PJSIP/telekom-00000164", "Dial"}},
       "key=1765000000.160 keys=[\"1765000000.160\"] start=0 end=45 internal ext=201 number=600 trunk= "
       "answered=true status=ANSWERED wait=5 billsec=40 duration=45 cost=0.0000 dst_name= operator= legs=3 "
       "complete=true counted=true charged=[]"},
      {"blind transfer",
       {{"1765000000.70", "1765000000.70", 0, 40, 35, "ANSWERED", "0905707070", "201", "PJSIP/telekom-00000070",
         "PJSIP/201-00000071", "Dial"},
        {"1765000000.70", "1765000000.70", 40, 60, 50, "ANSWERED", "0905707070", "202", "PJSIP/telekom-00000070",
         "PJSIP/202-00000073", "Dial"}},
       "key=1765000000.70 keys=[\"1765000000.70\"] start=0 end=100 in ext=201 number=0905707070 trunk=telekom "
       "answered=true status=ANSWERED wait=5 billsec=85 duration=100 cost=0.0000 dst_name= operator= legs=2 "
       "complete=true counted=true charged=[]"},
      {"attended transfer of an outgoing call",
       {{"1765000000.80", "1765000000.80", 0, 60, 55, "ANSWERED", "201", "0212121212", "PJSIP/201-00000080",
         "PJSIP/o2-00000081", "Dial"},
        {"1765000000.80", "1765000000.80", 40, 20, 15, "ANSWERED", "201", "202", "PJSIP/201-00000080",
         "PJSIP/202-00000082", "Dial"},
        {"1765000000.80", "1765000000.81", 60, 120, 120, "ANSWERED", "0212121212", "202", "PJSIP/o2-00000081",
         "PJSIP/202-00000082", "AppDial"}},
       "key=1765000000.80 keys=[\"1765000000.80\"] start=0 end=180 out ext=201 number=0212121212 trunk=o2 "
       "answered=true status=ANSWERED wait=5 billsec=175 duration=180 cost=0.0900 dst_name=Bratislava operator= "
       "legs=3 complete=true counted=true charged=[\"fpbx:1765000000.80:1765000000:55\"]"},
      {"phone-button transfer across two linkedids",
       {{"1765000000.90", "1765000000.90", 0, 50, 45, "ANSWERED", "0905909090", "201", "PJSIP/telekom-00000090",
         "PJSIP/201-00000091", "Dial"},
        {"1765000030.92", "1765000030.92", 30, 20, 15, "ANSWERED", "201", "202", "PJSIP/201-00000092",
         "PJSIP/202-00000093", "Dial"},
        {"1765000000.90", "1765000000.90", 50, 90, 90, "ANSWERED", "0905909090", "202", "PJSIP/telekom-00000090",
         "PJSIP/202-00000093", "Dial"}},
       "key=1765000000.90 keys=[\"1765000000.90\", \"1765000030.92\"] start=0 end=140 in ext=201 "
       "number=0905909090 trunk=telekom answered=true status=ANSWERED wait=5 billsec=135 duration=140 cost=0.0000 "
       "dst_name= operator= legs=3 complete=true counted=true charged=[]"},
      {"pickup",
       {{"1765000000.100", "1765000000.100", 0, 12, 0, "NO ANSWER", "0905100100", "201", "PJSIP/telekom-000000a0",
         "PJSIP/201-000000a1", "Dial"},
        {"1765000010.102", "1765000010.102", 10, 2, 2, "ANSWERED", "202", "**201", "PJSIP/202-000000a2", "", "Pickup"},
        {"1765000000.100", "1765000000.100", 12, 60, 60, "ANSWERED", "0905100100", "201", "PJSIP/telekom-000000a0",
         "PJSIP/202-000000a2", "Dial"}},
       "key=1765000000.100 keys=[\"1765000000.100\", \"1765000010.102\"] start=0 end=72 in ext=202 "
       "number=0905100100 trunk=telekom answered=true status=ANSWERED wait=12 billsec=60 duration=72 cost=0.0000 "
       "dst_name= operator= legs=3 complete=true counted=true charged=[]"},
      {"park and retrieve",
       {{"1765000000.110", "1765000000.110", 0, 30, 25, "ANSWERED", "0905110110", "201", "PJSIP/telekom-000000b0",
         "PJSIP/201-000000b1", "Dial"},
        {"1765000000.110", "1765000000.110", 30, 40, 40, "ANSWERED", "0905110110", "70", "PJSIP/telekom-000000b0", "",
         "Park"},
        {"1765000000.110", "1765000068.113", 68, 60, 60, "ANSWERED", "202", "71", "PJSIP/202-000000b3",
         "PJSIP/telekom-000000b0", "ParkedCall"}},
       "key=1765000000.110 keys=[\"1765000000.110\"] start=0 end=128 in ext=201 number=0905110110 trunk=telekom "
       "answered=true status=ANSWERED wait=5 billsec=85 duration=128 cost=0.0000 dst_name= operator= legs=3 "
       "complete=true counted=true charged=[]"},
      {"voicemail",
       {{"1765000000.120", "1765000000.120", 0, 20, 0, "NO ANSWER", "0905120120", "201", "PJSIP/telekom-000000c0",
         "PJSIP/201-000000c1", "Dial"},
        {"1765000000.120", "1765000000.120", 20, 35, 33, "ANSWERED", "0905120120", "201", "PJSIP/telekom-000000c0", "",
         "VoiceMail"}},
       "key=1765000000.120 keys=[\"1765000000.120\"] start=0 end=55 in ext=201 number=0905120120 trunk=telekom "
       "answered=false status=VOICEMAIL wait=20 billsec=0 duration=55 cost=0.0000 dst_name= operator= legs=2 "
       "complete=true counted=true charged=[]"},
      {"conference",
       {{"1765000000.130", "1765000000.130", 0, 300, 300, "ANSWERED", "201", "8000", "PJSIP/201-000000d0", "",
         "ConfBridge"}},
       "key=1765000000.130 keys=[\"1765000000.130\"] start=0 end=300 internal ext=201 number=8000 trunk= "
       "answered=true status=ANSWERED wait=0 billsec=300 duration=300 cost=0.0000 dst_name= operator= legs=1 "
       "complete=true counted=true charged=[]"},
      {"feature code",
       {{"1765000000.140", "1765000000.140", 0, 20, 19, "ANSWERED", "201", "*97", "PJSIP/201-000000e0", "",
         "VoiceMailMain"}},
       "key=1765000000.140 keys=[\"1765000000.140\"] start=0 end=20 internal ext=201 number=*97 trunk= "
       "answered=true status=ANSWERED wait=1 billsec=19 duration=20 cost=0.0000 dst_name= operator= legs=1 "
       "complete=true counted=true charged=[]"},
      {"empty linkedid",
       {{"", "1765000000.150", 0, 35, 30, "ANSWERED", "201", "0244444444", "PJSIP/201-000000f0", "PJSIP/o2-000000f1",
         "Dial"}},
       "key=fpbx:1765000000.150:1765000000:30 keys=[\"fpbx:1765000000.150:1765000000:30\"] start=0 end=35 out "
       "ext=201 number=0244444444 trunk=o2 answered=true status=ANSWERED wait=5 billsec=30 duration=35 "
       "cost=0.0300 dst_name=Bratislava operator= legs=1 complete=true counted=true "
       "charged=[\"fpbx:1765000000.150:1765000000:30\"]"},
  };
  return shapes;
}

// The orders to try of `n` rows: all of them for a few rows, else a fixed
// sample.
std::vector<std::vector<size_t>> Orders(size_t n) {
  // Starts from the identity order 0..n-1. next_permutation needs this sorted start to reach all
  // n! orders, for example 24 for the four-row queue.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::vector<std::vector<size_t>> orders;
  // Up to five rows try every order, at most 120. Larger groups take 200 shuffles from seed 26,
  // which are identical on every run.
  if (n <= 5) {
    // The do-while records the identity order first, and next_permutation returns false after the
    // last order.
    do orders.push_back(order);
    while (std::next_permutation(order.begin(), order.end()));
    return orders;
  }
  std::mt19937 random(26);
  for (int i = 0; i < 200; ++i) {
    std::shuffle(order.begin(), order.end(), random);
    orders.push_back(order);
  }
  return orders;
}

// Copies the calls at the given indexes in that order, so it serves both for an arrival order and
// for a group's rows.
std::vector<Call> Pick(const std::vector<Call>& calls, const std::vector<size_t>& rows) {
  std::vector<Call> picked;
  for (size_t i : rows) picked.push_back(calls[i]);
  return picked;
}

}  // namespace

TEST(Conversation, ShapesInEveryOrder) {
  // Thirty days after kT0, long past 24 hours after any shape ends, so every conversation here
  // counts.
  const TimePoint now = At(86400 * 30);
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    std::vector<Call> calls = Calls(shape.rows);
    for (const auto& order : Orders(calls.size())) {
      std::vector<Call> arrived = Pick(calls, order);
      // GroupConversations returns indexes into the list it was given, so the group's calls are
      // picked from arrived, not from calls.
      std::vector<ConversationGroup> groups = GroupConversations(arrived);
      // Exactly one group must hold every row, whatever the arrival order.
      ASSERT_EQ(groups.size(), 1u);
      ASSERT_EQ(groups[0].rows.size(), calls.size());
      EXPECT_EQ(Describe(BuildConversation(Pick(arrived, groups[0].rows), Pricing(), kExtMaxLen, now)), shape.want)
          << "order " << fmt::format("{}", order);
      // Stops at the first failing order of a shape, so one fault does not repeat its failure for
      // every remaining order.
      if (HasFailure()) return;
    }
  }
}

// All shapes at once (their times overlap): each stays its own conversation.
TEST(Conversation, ShapesTogetherStayApart) {
  std::vector<Call> all;
  std::vector<std::string> want;
  for (const Shape& shape : Shapes()) {
    for (Call& c : Calls(shape.rows)) all.push_back(std::move(c));
    want.push_back(shape.want);
  }
  // All shapes' calls mixed in a fixed random order; their times overlap because every shape
  // starts near offset 0.
  std::shuffle(all.begin(), all.end(), std::mt19937(26));
  std::vector<std::string> got;
  for (const ConversationGroup& g : GroupConversations(all)) {
    got.push_back(Describe(BuildConversation(Pick(all, g.rows), Pricing(), kExtMaxLen, At(86400 * 30))));
  }
  // The tests do not rely on the order groups come out in, so both lists are sorted before
  // comparing.
  std::ranges::sort(got);
  std::ranges::sort(want);
  EXPECT_EQ(got, want);
}

// Only a shared SIP, PJSIP or Local channel joins two linkedids, and only
// while the two records are no more than 2 s apart.
TEST(Conversation, JoiningByChannel) {
  // The first record runs from 0 to 20, and second_start places the second. At 22 it is 2 s after
  // the first ended and joins; at 23 it is 3 s after and does not.
  struct {
    const char* name;
    std::string first_dstchannel;  // of the record that ends at 20
    int64_t second_start;
    std::string second_channel;
    bool joined;
  } cases[] = {
      {"PJSIP, overlapping", "PJSIP/202-00000005", 10, "PJSIP/202-00000005", true},
      {"SIP, 2 s apart", "SIP/202-00000005", 22, "SIP/202-00000005", true},
      {"PJSIP, 3 s apart", "PJSIP/202-00000005", 23, "PJSIP/202-00000005", false},
      {"both halves of a Local hop", "Local/202@from-internal-00000005;1", 15, "Local/202@from-internal-00000005;2",
       true},
      {"two Local hops", "Local/202@from-internal-00000005;1", 15, "Local/202@from-internal-00000006;2", false},
      {"IAX2 names are reused", "IAX2/provider-3", 10, "IAX2/provider-3", false},
      {"DAHDI names are reused", "DAHDI/i1/0905123456-1", 10, "DAHDI/i1/0905123456-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first record's linkedid 1765000100.7 is larger than the second's 1765000000.9, although
    // the first record starts at 0 and the second at 10 or later. The joined group keeps
    // 1765000000.9 and lists both keys in ascending order.
    std::vector<Call> calls = Calls({{"1765000100.7", "1765000100.7", 0, 20, 15, "ANSWERED", "201", "202",
                                      "PJSIP/201-00000004", c.first_dstchannel, "Dial"},
                                     {"1765000000.9", "1765000000.9", c.second_start, 30, 30, "ANSWERED", "0905000000",
                                      "202", c.second_channel, "PJSIP/203-00000007", "Dial"}});
    std::vector<ConversationGroup> groups = GroupConversations(calls);
    if (c.joined) {
      ASSERT_EQ(groups.size(), 1u);
      // The key that began first stays, whichever record starts first.
      EXPECT_EQ(groups[0].keys, (std::vector<std::string>{"1765000000.9", "1765000100.7"}));
      EXPECT_EQ(groups[0].key, "1765000000.9");
    } else {
      EXPECT_EQ(groups.size(), 2u);
    }
  }
  // Records of a table without linkedids never join, whatever they share.
  std::vector<Call> old_table = Calls(
      {{"", "1765000000.1", 0, 20, 15, "ANSWERED", "201", "202", "PJSIP/201-00000001", "PJSIP/202-00000002", "Dial"},
       {"", "1765000010.3", 10, 30, 30, "ANSWERED", "0905000000", "202", "PJSIP/202-00000002", "PJSIP/203-00000004",
        "Dial"}});
  // These two share PJSIP/202-00000002 and overlap in time, yet with empty linkedids they stay two
  // groups.
  EXPECT_EQ(GroupConversations(old_table).size(), 2u);
}

// Until the origin's record arrives the conversation is incomplete and counts
// in no total; 24 hours after its last record ended it counts, still
// incomplete.
TEST(Conversation, IncompleteUntilTheOriginArrives) {
  // Index 6 must be the follow-me shape; the name check makes any reordering of Shapes fail here
  // instead of testing the wrong rows.
  const Shape& follow_me = Shapes()[6];
  ASSERT_EQ(follow_me.name, "follow-me to a mobile");
  std::vector<Call> calls = Calls(follow_me.rows);
  // Leaves only the Local ;2 leg, which starts at 15 and ends at 75 with 40 billed seconds to a 09
  // number, hence 0.0400.
  calls.erase(calls.begin(), calls.begin() + 2);  // the records of the origin's channel
  // Its last record ends at 75, so this now is one second short of 24 hours after it. The build at
  // exactly 24 hours flips counted while complete stays false.
  Conversation early = BuildConversation(calls, Pricing(), kExtMaxLen, At(75 + 86399));
  EXPECT_FALSE(early.complete);
  EXPECT_FALSE(early.counted);
  EXPECT_EQ(early.start, At(15));  // the first record stands in
  EXPECT_EQ(early.cost.Format(), "0.0400");
  Conversation late = BuildConversation(calls, Pricing(), kExtMaxLen, At(75 + 86400));
  EXPECT_FALSE(late.complete);
  EXPECT_TRUE(late.counted);
}

TEST(Conversation, MissedAndReturned) {
  // Sets only start, direction, number and answered; every other field keeps its default.
  auto conversation = [](int64_t start, CallDirection direction, std::string number, bool answered) {
    Conversation c;
    c.start = At(start);
    c.direction = direction;
    c.number = std::move(number);
    c.answered = answered;
    return c;
  };
  constexpr int64_t kDay = 86400;
  // The later conversation returns the missed one only when it is answered, comes after it and
  // falls within 7 days inclusive. At(7 * kDay) still returns it, and one second more does not. It
  // must also be on the same number, which matches across the 0, 421 and +421 forms, while its
  // direction does not matter. returned is then the later conversation's start.
  struct {
    const char* name;
    Conversation later;  // after a missed call from 0905123456 at 0
    std::optional<TimePoint> returned;
  } cases[] = {
      {"called back in the national form", conversation(3600, CallDirection::kOut, "+421905123456", true), At(3600)},
      {"called again and answered", conversation(60, CallDirection::kIn, "421905123456", true), At(60)},
      {"at 7 days", conversation(7 * kDay, CallDirection::kOut, "0905123456", true), At(7 * kDay)},
      {"after 7 days", conversation(7 * kDay + 1, CallDirection::kOut, "0905123456", true), std::nullopt},
      {"not answered", conversation(60, CallDirection::kOut, "0905123456", false), std::nullopt},
      {"another number", conversation(60, CallDirection::kOut, "0905123457", true), std::nullopt},
      {"before it", conversation(-60, CallDirection::kOut, "0905123456", true), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The missed call is incoming and unanswered, from 0905123456 at offset 0, and sits second in
    // the list.
    std::vector<Conversation> list = {c.later, conversation(0, CallDirection::kIn, "0905123456", false)};
    list[1].returned = At(1);  // stale: recomputed
    FillReturned(list);
    // It stays missed whether or not it was returned, so returned does not change IsMissed.
    EXPECT_TRUE(IsMissed(list[1]));
    EXPECT_EQ(list[1].returned, c.returned);
    // The answered later conversation is never marked returned itself.
    EXPECT_EQ(list[0].returned, std::nullopt);
  }
}

namespace {

// Every shape's records, and a conversation whose origin never arrives;
// each record with the time Asterisk writes it (its end).
std::vector<std::pair<int64_t, Call>> ADay() {
  std::vector<Row> rows;
  for (const Shape& shape : Shapes()) rows.insert(rows.end(), shape.rows.begin(), shape.rows.end());
  // Its only record has uniqueid 1765000000.901 under linkedid 1765000000.900, so the conversation
  // stays incomplete.
  rows.push_back({"1765000000.900", "1765000000.901", 40, 30, 25, "ANSWERED", "0905999999", "201",
                  "PJSIP/telekom-00000900", "PJSIP/201-00000901", "Dial"});
  // An hour later the missed call of the ring group is called back.
  rows.push_back({"1765003600.950", "1765003600.950", 3600, 70, 60, "ANSWERED", "201", "0905333333",
                  "PJSIP/201-00000950", "PJSIP/telekom-00000951", "Dial"});
  // Pairs each call with the offset at which it is written, start plus duration; the extra record
  // at 40 lasting 30 s is written at 70.
  std::vector<std::pair<int64_t, Call>> day;
  for (Call& call : Calls(rows)) {
    int64_t written = std::chrono::floor<std::chrono::seconds>(call.Start.time_since_epoch()).count() - kT0;
    day.emplace_back(written + call.Duration, std::move(call));
  }
  return day;
}

// The stored conversations (every column but the id, with their keys), and
// the kept totals beside the same sums over the counted conversations.
struct StoredConversations {
  // rows holds the stored conversations, kept the conversation_totals table, and summed the same
  // totals recomputed from the counted conversations.
  std::vector<std::string> rows, kept, summed;
};
StoredConversations ReadConversations(const std::string& path) {
  StoredConversations out;
  // Each row is every column except id, plus the aliases other than the conversation's own key
  // joined by spaces, ordered by key. Files with different ids, or with own keys among their
  // aliases, therefore compare equal.
  out.rows = RunSql(path,
                    "SELECT c.key, c.start_time, c.end_time, c.direction, c.ext, c.number, c.trunk, c.answered, "
                    "c.status, c.wait, c.billsec, c.duration, c.cost, c.dst_name, c.operator, c.legs, c.complete, "
                    "c.counted, c.charged, c.number_key, c.returned, (SELECT group_concat(k.key, ' ') FROM (SELECT key "
                    "FROM conversation_keys "
                    "WHERE conversation = c.id AND key <> c.key ORDER BY key) AS k) FROM conversations AS c ORDER BY "
                    "c.key");
  // Ordered by its first six columns, the same as summed, so the two compare row by row.
  out.kept = RunSql(path, "SELECT * FROM conversation_totals ORDER BY 1, 2, 3, 4, 5, 6");
  std::string sum;
  // Five spans over the first 10, 7 and 13 characters of start_time. Spans 1 and 2 are per
  // extension; spans 3 to 5 cover all extensions with ext as ''. Each sums the count, billsec,
  // cost and the unreturned missed incoming conversations, over counted ones only.
  for (auto [span, length, per_ext] :
       {std::tuple{1, 10, true}, {2, 7, true}, {3, 13, false}, {4, 10, false}, {5, 7, false}}) {
    if (!sum.empty()) sum += " UNION ALL ";
    sum += fmt::format(
        "SELECT {}, substr(start_time, 1, {}), {}, direction, trunk, answered, COUNT(*), SUM(billsec), SUM(cost), "
        "SUM(direction = 'in' AND NOT answered AND returned IS NULL) FROM conversations WHERE counted GROUP BY 2, 3, "
        "4, 5, 6",
        span, length, per_ext ? "ext" : "''");
  }
  out.summed = RunSql(path, "SELECT * FROM (" + sum + ") ORDER BY 1, 2, 3, 4, 5, 6");
  return out;
}

// Stores `calls` in one batch as an import pass does and rebuilds their
// conversations, handing over the calls it stored (as the import does) when
// `known`, else reading them back.
void Pass(Store& store, const std::vector<Call>& calls, TimePoint now, bool known = false) {
  // An ASSERT failing in this void helper returns only from Pass; the calling test goes on.
  auto batch = store.Begin();
  ASSERT_TRUE(batch.has_value());
  std::set<std::string> keys;
  std::vector<const Call*> added;
  for (const Call& call : calls) {
    // A call already stored by an earlier pass is not handed over, but its conversation key is
    // still rebuilt.
    auto stored = store.InsertCall(call);
    ASSERT_TRUE(stored.has_value());
    if (*stored) added.push_back(&call);
    keys.insert(ConversationKey(call));
  }
  // Unless known is set, the list is emptied, so RebuildConversations must read each key's calls
  // back from the store.
  if (!known) added.clear();
  ASSERT_TRUE(RebuildConversations(store, Pricing(), kExtMaxLen, keys, now, added).has_value());
  // Counts waiting conversations against a cutoff 24 hours before now, the same age at which an
  // incomplete conversation starts to count in these tests.
  ASSERT_TRUE(store.CountWaitingConversations(now - std::chrono::hours(24)).has_value());
  ASSERT_TRUE(batch->Commit().has_value());
}

}  // namespace

// A day's records arriving in passes, in the order Asterisk writes them or
// in any order, split anywhere, with restarts between passes, the pass's
// calls handed over or read back, in a file written with or without own keys
// among the aliases: the stored
// conversations and their kept totals are those of one pass over the whole
// day, and the totals equal the sums over the conversations. The
// conversation without its origin counts only once a pass runs 24 hours
// after it ended.
TEST(ConversationStore, EverySplitOfADayGivesTheSameConversations) {
  // The stable sort by write time gives the order Asterisk writes records, and records ending at
  // the same moment keep their row order.
  auto day = ADay();
  std::ranges::stable_sort(day, {}, [](const auto& d) { return d.first; });
  std::vector<Call> written;
  for (auto& [at, call] : day) written.push_back(call);
  // soon is one hour after kT0, before the incomplete conversation is 24 hours old; later is three
  // days on, well after that.
  const TimePoint soon = At(3600), later = At(3 * 86400);

  TempDir dir;
  const std::string whole = dir.path() + "/whole.db";
  {
    // The reference run: one pass over the whole day.
    auto store = OpenStore(whole);
    ASSERT_TRUE(store.has_value());
    Pass(**store, written, soon);
  }
  StoredConversations before = ReadConversations(whole);
  // One conversation per shape plus the incomplete one and the call back, so every shape stays
  // apart even within one batch.
  EXPECT_EQ(before.rows.size(), Shapes().size() + 2);
  // The missed call of the ring group is returned by the call back; no other.
  EXPECT_EQ(RunSql(whole, "SELECT key, returned FROM conversations WHERE returned IS NOT NULL"),
            std::vector<std::string>{"1765000000.30|" + FormatUtcStamp(At(3600))});
  EXPECT_EQ(before.kept, before.summed);
  {
    auto store = OpenStore(whole);
    ASSERT_TRUE(store.has_value());
    // An empty pass at later adds no calls, so only the counting of waiting conversations can
    // change.
    Pass(**store, {}, later);
  }
  StoredConversations want = ReadConversations(whole);
  EXPECT_NE(want.kept, before.kept);  // the incomplete one is counted now
  EXPECT_EQ(want.kept, want.summed);

  std::mt19937 random(26);
  // Odd trials shuffle the arrival. Trials with trial % 4 of 2 or 3 hand the calls over. Trials 4
  // to 7 and 12 to 15 add own keys to the aliases at each restart.
  for (int trial = 0; trial < 16; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial));
    std::vector<Call> arriving = written;
    if (trial % 2 == 1) std::ranges::shuffle(arriving, random);
    const std::string path = fmt::format("{}/split{}.db", dir.path(), trial);
    auto store = OpenStore(path);
    ASSERT_TRUE(store.has_value());
    for (size_t from = 0; from < arriving.size();) {
      // Each pass takes 1 to 6 calls, cut short at the end of the list.
      size_t to = std::min(arriving.size(), from + 1 + random() % 6);
      Pass(**store, {arriving.begin() + from, arriving.begin() + to}, soon, trial % 4 >= 2);
      from = to;
      // About one pass in four is followed by closing and reopening the store.
      if (random() % 4 == 0) {  // a restart
        // Releases the open store before the file is edited directly and opened again.
        store->reset();
        // Some files were written with each conversation's own key among
        // its aliases.
        if (trial % 8 >= 4) RunSql(path, "INSERT OR IGNORE INTO conversation_keys SELECT key, id FROM conversations");
        store = OpenStore(path);
        ASSERT_TRUE(store.has_value());
      }
    }
    // Before the late pass, the rows must already equal the reference as it stood at soon.
    EXPECT_EQ(ReadConversations(path).rows, before.rows);
    Pass(**store, {}, later);
    StoredConversations got = ReadConversations(path);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.kept, want.kept);
    if (HasFailure()) return;
  }
}

// A call handed over by its pass whose stored id is its own linkedid (a
// collector that keeps the PBX's uniqueid as it is) still finds the calls of
// its conversation stored before.
TEST(ConversationStore, AHandedOverCallWhoseIdIsItsLinkedidFindsTheEarlierOnes) {
  // Both calls belong to linkedid 1765000000.1. The one stored first has uniqueid 1765000000.2,
  // and the second has a uniqueid equal to the linkedid.
  auto call = [](std::string unique_id, int64_t offset) {
    Call c;
    c.UniqueID = std::move(unique_id);
    c.LinkedID = "1765000000.1";
    c.Start = At(offset);
    c.Duration = 30;
    c.Direction = CallDirection::kInternal;
    c.Status = "NO ANSWER";
    c.Ext = "201";
    return c;
  };
  TempDir dir;
  const std::string path = dir.path() + "/store.db";
  auto store = OpenStore(path);
  ASSERT_TRUE(store.has_value());
  // Both passes hand their calls over, so the second pass's rebuild must still find the first
  // pass's call in the store.
  Pass(**store, {call("1765000000.2", 5)}, At(3600), true);
  Pass(**store, {call("1765000000.1", 0)}, At(3600), true);
  // A single conversation holding both legs, complete.
  EXPECT_EQ(RunSql(path, "SELECT legs || ' ' || complete FROM conversations"), std::vector<std::string>{"2 1"});
}

// A store whose calls were kept before their conversations: the first start
// builds them in batches (a conversation's calls may lie in several), logged
// before and after, the same as the import builds them; once only.
TEST(ConversationStore, FirstStartBuildsTheConversationsOfStoredCalls) {
  std::vector<Call> calls;
  // The day's calls in a fixed shuffled order, so the calls of one conversation are scattered
  // through the stored calls.
  for (auto& [at, call] : ADay()) calls.push_back(std::move(call));
  std::ranges::shuffle(calls, std::mt19937(26));
  const TimePoint now = At(3600);
  TempDir dir;
  const std::string imported = dir.path() + "/imported.db", old = dir.path() + "/old.db";
  {
    auto store = OpenStore(imported);
    ASSERT_TRUE(store.has_value());
    Pass(**store, calls, now);
    auto old_store = OpenStore(old);
    ASSERT_TRUE(old_store.has_value());
    // The old store receives only InsertCall, with no batch and no conversations.
    for (const Call& call : calls) ASSERT_TRUE((*old_store)->InsertCall(call).has_value());
  }
  auto store = OpenStore(old);
  ASSERT_TRUE(store.has_value());
  {
    LogCapture log;
    // The build logs exactly two lines: one announcing the build and one giving the number of
    // calls it used.
    ASSERT_TRUE(BuildStoredConversations(**store, Pricing(), kExtMaxLen, now, 4).has_value());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Zostavujem rozhovory z ulozenych hovorov (jednorazovo)..."), std::string::npos);
    EXPECT_NE(lines[1].find(fmt::format("Rozhovory zostavene z {} hovorov za ", calls.size())), std::string::npos);
  }
  // Rows and kept totals must match those built pass by pass.
  StoredConversations got = ReadConversations(old), want = ReadConversations(imported);
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.kept, want.kept);
  // Deleting the rows leaves the note that conversations were built, so the second call must do
  // nothing: no log line and no rows.
  RunSql(old, "DELETE FROM conversations");
  LogCapture log;
  ASSERT_TRUE(BuildStoredConversations(**store, Pricing(), kExtMaxLen, now, 4).has_value());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(RunSql(old, "SELECT id FROM conversations").empty());
}

// The readers of the conversations over a day with one conversation not yet
// counted: each filter gives the matching ones newest first, and a total that
// counts them, from the kept totals as from the conversations themselves; the
// summary per extension is the same both ways; each conversation reads back
// with its calls.
TEST(ConversationStore, ReadersFilterCountAndSummarize) {
  std::vector<Call> calls;
  for (auto& [at, call] : ADay()) calls.push_back(std::move(call));
  TempDir dir;
  auto opened = OpenStore(dir.path() + "/day.db");
  ASSERT_TRUE(opened.has_value());
  Store& store = **opened;
  // One pass at one hour, so the incomplete conversation is listed but not yet counted.
  Pass(store, calls, At(3600));

  // A window of one day on each side of kT0 and a limit above the count, so every conversation
  // comes back on one page.
  ConversationFilter all;
  all.From = At(-86400);
  all.To = At(86400);
  all.Limit = 1000;
  auto every = store.QueryConversations(all);
  ASSERT_TRUE(every.has_value());
  const std::vector<Conversation>& list = every->conversations;
  ASSERT_EQ(list.size(), Shapes().size() + 2);
  EXPECT_EQ(every->total, static_cast<int64_t>(list.size()));
  // Newest first by start, with ties ordered by higher id first.
  EXPECT_TRUE(
      std::ranges::is_sorted(list, std::greater<>(), [](const Conversation& c) { return std::pair(c.start, c.id); }));
  EXPECT_EQ(std::ranges::count(list, false, &Conversation::counted), 1);

  // Copies the all filter and applies change, so each case alters only the fields it names.
  auto filter = [&](auto change) {
    ConversationFilter f = all;
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    ConversationFilter filter;
    std::function<bool(const Conversation&)> want;
  };
  // Expected ids are taken from list, already newest first, with a predicate for each filter.
  // Search matches part of the number or the destination name. Missed outgoing must match nothing,
  // and From is inclusive while To is exclusive.
  const Case cases[] = {
      {"extension", filter([](auto& f) { f.Ext = "201"; }), [](auto& c) { return c.ext == "201"; }},
      {"incoming", filter([](auto& f) { f.Direction = "in"; }),
       [](auto& c) { return c.direction == CallDirection::kIn; }},
      {"trunk", filter([](auto& f) { f.Trunk = "telekom"; }), [](auto& c) { return c.trunk == "telekom"; }},
      {"part of the number", filter([](auto& f) { f.Search = "5333"; }),
       [](auto& c) { return c.number.find("5333") != std::string::npos; }},
      {"destination name", filter([](auto& f) { f.Search = "Mobil"; }), [](auto& c) { return c.dst_name == "Mobil"; }},
      {"missed", filter([](auto& f) { f.Missed = true; }), IsMissed},
      {"unreturned", filter([](auto& f) { f.Unreturned = true; }), [](auto& c) { return IsMissed(c) && !c.returned; }},
      {"missed outgoing", filter([](auto& f) {
         f.Missed = true;
         f.Direction = "out";
       }),
       [](auto&) { return false; }},
      {"part of an hour", filter([](auto& f) {
         f.From = At(30);
         f.To = At(3601);
       }),
       [](auto& c) { return c.start >= At(30) && c.start < At(3601); }},
  };
  // Every case runs once from the kept totals and once from the conversations. total must equal
  // the number of matches either way, including the conversation not yet counted.
  for (bool use_totals : {true, false}) {
    store.SetUseTotals(use_totals);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, totals {}", c.name, use_totals));
      std::vector<int64_t> want;
      for (const Conversation& conv : list) {
        if (c.want(conv)) want.push_back(conv.id);
      }
      auto page = store.QueryConversations(c.filter);
      ASSERT_TRUE(page.has_value());
      std::vector<int64_t> got;
      for (const Conversation& conv : page->conversations) got.push_back(conv.id);
      EXPECT_EQ(got, want);
      EXPECT_EQ(page->total, static_cast<int64_t>(want.size()));
    }
  }
  // At least one missed call was returned, so here the unreturned filter is narrower than the
  // missed one.
  EXPECT_GT(std::ranges::count_if(list, IsMissed),
            std::ranges::count_if(list, [](auto& c) { return IsMissed(c) && !c.returned; }));

  // Summaries built from kept totals and from the conversations themselves must be equal.
  store.SetUseTotals(true);
  auto kept = store.SummarizeConversations(all);
  store.SetUseTotals(false);
  auto summed = store.SummarizeConversations(all);
  ASSERT_TRUE(kept.has_value() && summed.has_value());
  EXPECT_EQ(*kept, *summed);
  int64_t counted = 0, unreturned = 0;
  for (const ConversationSummary& s : *kept) {
    counted += s.Conversations;
    unreturned += s.Unreturned;
  }
  // The summaries leave out exactly the one conversation that is not yet counted.
  EXPECT_EQ(counted, static_cast<int64_t>(list.size()) - 1);
  EXPECT_EQ(unreturned, std::ranges::count_if(list, [](auto& c) { return c.counted && IsMissed(c) && !c.returned; }));

  for (const Conversation& c : list) {
    // Each listed conversation reads back equal, with one call for each leg.
    auto legs = store.ConversationByID(c.id);
    ASSERT_TRUE(legs.has_value() && legs->has_value());
    EXPECT_EQ((*legs)->conversation, c);
    EXPECT_EQ(static_cast<int64_t>((*legs)->calls.size()), c.legs) << c.key;
  }
  // An unused id succeeds with an empty result rather than an error.
  auto none = store.ConversationByID(list.front().id + 1000);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Conversations kept without the national form of their number are dropped
// when the store opens, with the note that they were built, so that the first
// start builds them again; other state stays.
TEST(ConversationStore, OpeningDropsConversationsOfAnOlderLayout) {
  TempDir dir;
  const std::string path = dir.path() + "/old.db";
  // This conversations table has only id and key. state marks conversations as built and holds a
  // last_import value.
  RunSql(path,
         "CREATE TABLE conversations (id INTEGER PRIMARY KEY, key TEXT); INSERT INTO conversations VALUES (1, 'x'); "
         "CREATE TABLE state (key TEXT PRIMARY KEY, value TEXT); "
         "INSERT INTO state VALUES ('conversations_built', '1'), ('last_import', 'kept')");
  auto store = OpenStore(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  EXPECT_TRUE(RunSql(path, "SELECT id FROM conversations").empty());
  // Opening clears the built note along with the rows, while last_import keeps its value.
  EXPECT_EQ((*store)->GetState(kConversationsBuiltKey), "");
  EXPECT_EQ((*store)->GetState("last_import"), "kept");
}
