// The pricing API: unpriced numbers by group, and the reasons behind one
// stored price.

#include "util/file.h"
#include "web_api_fixture.h"

namespace {

using Json = nlohmann::json;

// Adds serving with a pricing context built from a pricelist text, and a maker of unpriced calls.
class WebPricingTest : public WebApiTest {
 protected:
  // Routes whose price explanations use `pricelist` (a file written now) as
  // the default pricelist and give trunk T2 the operator "Linka2".
  Routes PricingRoutes(const std::string& pricelist_text) {
    // The file is rewritten on each call, so one test can serve several pricelists in turn under
    // the same path.
    std::string path = dir_.path() + "/cennik.csv";
    EXPECT_TRUE(WriteFile(path, pricelist_text, 0644));
    auto loaded = LoadPricelist(path);
    EXPECT_TRUE(loaded) << loaded.error().message;
    // An engaged map that holds only T2; its empty Pricelist leaves it on the default file, as
    // pricelist_default being true shows.
    std::optional<TrunkConfigs> trunks{TrunkConfigs{}};
    (*trunks)["T2"] = TrunkConfig{.Operator = "Linka2", .Pricelist = ""};
    // rating_ owns the trunk rating and the new context keeps only its raw pointer to it; each
    // call replaces rating_ along with the context.
    rating_ = std::make_unique<TrunkRating>(*NewTrunkRating(trunks, path, std::make_shared<const Rater>(*loaded)));
    ctx_ = std::make_shared<const WebContext>(WebContext{settings_, *store_, rater_, *names_, stav_, rating_.get()});
    return webRoutes(ctx_);
  }

  // An answered outgoing call with no price, the unknown destination name and no operator, which
  // is what the unpriced list looks for.
  Call Unpriced(std::string id, std::string dst, int64_t billsec, const char* start = "2026-03-10T10:00:00+01:00") {
    Call c = MakeCall(std::move(id), start, "101", std::move(dst));
    c.BillSec = billsec;
    c.Cost = 0;
    c.DstName = std::string(kUnknownDestination);
    c.Operator = "";
    return c;
  }

  std::unique_ptr<TrunkRating> rating_;
};

TEST_F(WebPricingTest, UnpricedCallsGroupedByNationalPrefix) {
  ScopedTimeZone zone("Europe/Bratislava");
  Insert(Unpriced("a", "+421905111111", 60));
  Insert(Unpriced("b", "0905222222", 30));
  Insert(Unpriced("c", "0905222222", 10));
  Insert(Unpriced("d", "1181", 100));
  Call prefixed = Unpriced("p", "00905999999", 7);  // listed by the number its trunk dialled
  prefixed.Dialled = "0905999999";
  Insert(prefixed);
  // An empty destination name also counts as unpriced.
  Call empty_pricelist = Unpriced("e", "0905333333", 5);
  empty_pricelist.DstName = "";
  Insert(empty_pricelist);
  // Not unpriced: priced, unanswered, without answered time, incoming, outside the period.
  Insert(MakeCall("priced", "2026-03-10T11:00:00+01:00", "101", "0905444444"));
  Call missed = Unpriced("missed", "0905555555", 0);
  missed.Status = "NO ANSWER";
  Insert(missed);
  Insert(Unpriced("zero", "0905666666", 0));
  Call incoming = Unpriced("in", "0905777777", 40);
  incoming.Direction = CallDirection::kIn;
  Insert(incoming);
  Insert(Unpriced("april", "0905888888", 40, "2026-04-01T00:00:00+02:00"));
  // A zero cost under a named destination is a free rule rather than a missing price, so this call
  // stays out.
  Call free_rule = MakeCall("free", "2026-03-10T12:00:00+01:00", "101", "0800123");
  free_rule.Cost = 0;
  free_rule.DstName = "Bezplatná";
  Insert(free_rule);

  Handler unpriced = MakeRoutes().Find("/api/unpriced");
  // Group 0905 counts a, b, c, p and e: 60+30+10+7+5 = 112 seconds in 5 calls. +421905111111 is
  // grouped by its national prefix but shown as stored, and three of the group's four numbers are
  // listed as examples.
  Json groups = ParseJson(Serve(unpriced, "GET", "/api/unpriced?from=2026-03-01&to=2026-03-31"));
  EXPECT_EQ(groups, Json::parse(R"([
      {"billsec":112,"calls":5,"examples":["0905222222","+421905111111","0905333333"],"prefix":"0905"},
      {"billsec":100,"calls":1,"examples":["1181"],"prefix":"1181"}])"));
  // The filter of the calls list applies.
  EXPECT_EQ(ParseJson(Serve(unpriced, "GET", "/api/unpriced?from=2026-03-01&to=2026-03-31&q=1181"))[0]["calls"], 1);
  // Every unpriced call is outgoing, so dir=in gives an empty array, as does a period with no
  // calls.
  EXPECT_EQ(ParseJson(Serve(unpriced, "GET", "/api/unpriced?from=2026-03-01&to=2026-03-31&dir=in")), Json::array());
  EXPECT_EQ(ParseJson(Serve(unpriced, "GET", "/api/unpriced?from=2026-05-01&to=2026-05-31")), Json::array());
}

TEST_F(WebPricingTest, PriceExplainedAndComparedWithTheStoredOne) {
  // Rule 09 charges 0,12 a minute plus a 0,02 setup fee, first for 60 seconds and then in steps of
  // 30, as the rule JSON below confirms.
  const std::string before = "prefix;d;o;min;fee;1;2\n09;Mobil;Mob;0,12;0,02;60;30\n0;Ostatné;;0,05;0;60;60\n";
  Call call = MakeCall("a", "2026-03-10T10:00:00+01:00", "101", "+421903123456");
  call.BillSec = 95;
  call.Trunk = "T2";
  call.DstName = "Mobil";
  call.Operator = "Linka2";
  call.Cost = 0.26;
  Insert(call);
  // Queries all time up to 2030 to learn the stored row's ID.
  auto stored = store_->QueryCalls({.From = TimePoint{}, .To = *ParseRFC3339("2030-01-01T00:00:00Z")});
  ASSERT_TRUE(stored);
  std::string target = "/api/price?id=" + std::to_string(stored->calls.at(0).ID);

  Json same = ParseJson(Serve(PricingRoutes(before).Find("/api/price"), "GET", target));
  // The number is shown in national form, 0903123456 for +421903123456.
  EXPECT_EQ(same["number"], "0903123456");
  EXPECT_EQ(same["trunk"], "T2");
  EXPECT_EQ(same["trunk_operator"], "Linka2");
  EXPECT_EQ(same["pricelist"], dir_.path() + "/cennik.csv");
  EXPECT_EQ(same["pricelist_name"], "cennik");
  EXPECT_EQ(same["pricelist_default"], true);
  EXPECT_EQ(same["rule"], Json::parse(R"({"first_interval":60,"name":"Mobil","next_interval":30,
      "operator":"Mob","prefix":"09","price_per_min":0.12,"setup_fee":0.02})"));
  // 95 s: the first 60, then 35 left in steps of 30 rounds up to 2 steps, so 120 s are charged;
  // 120/60 × 0.12 + 0.02 = 0.26, equal to the stored price.
  EXPECT_EQ(same["charge"],
            Json::parse(R"({"billsec":95,"charged":120,"first":60,"next":30,"remaining":35,"steps":2})"));
  // The operator comes from trunk T2's config, not from the rule's Mob.
  EXPECT_EQ(same["now"], Json::parse(R"({"cost":0.26,"dst_name":"Mobil","operator":"Linka2"})"));
  EXPECT_EQ(same["stored"], same["now"]);
  EXPECT_EQ(same["changed"], false);
  EXPECT_EQ(same["rated"], true);

  // The pricelist has changed since the import: per second from the first.
  Json changed = ParseJson(Serve(PricingRoutes("09;Mobil;Mob;0,06;0;1;1\n").Find("/api/price"), "GET", target));
  // Per second at 0,06 a minute with no fee: 95/60 × 0.06 = 0.095, which differs from the stored
  // 0.26.
  EXPECT_EQ(changed["charge"]["charged"], 95);
  EXPECT_EQ(changed["now"]["cost"], 0.095);
  EXPECT_EQ(changed["stored"]["cost"], 0.26);
  EXPECT_EQ(changed["changed"], true);

  // No rule covers the number any more.
  Json gone = ParseJson(Serve(PricingRoutes("02;Bratislava;;0,03;0;60;60\n").Find("/api/price"), "GET", target));
  // With no matching rule there is no charge, the cost is 0 and the destination is the unknown
  // one, while the trunk's operator stays.
  EXPECT_TRUE(gone["rule"].is_null());
  EXPECT_TRUE(gone["charge"].is_null());
  EXPECT_EQ(gone["now"], Json::parse(R"({"cost":0,"dst_name":"Neznáma destinácia","operator":"Linka2"})"));
  EXPECT_EQ(gone["changed"], true);

  Routes routes = PricingRoutes(before);
  // An unknown id answers 404; an id that is not a number, or no id at all, answers 400.
  EXPECT_EQ(Serve(routes.Find("/api/price"), "GET", "/api/price?id=999").status, 404);
  EXPECT_EQ(Serve(routes.Find("/api/price"), "GET", "/api/price?id=x").status, 400);
  EXPECT_EQ(Serve(routes.Find("/api/price"), "GET", "/api/price").status, 400);
}

TEST_F(WebPricingTest, CallsThatAreNotRatedKeepWhatTheyHave) {
  Call incoming = MakeCall("in", "2026-03-10T10:00:00+01:00", "101", "0903123456");
  incoming.Direction = CallDirection::kIn;
  incoming.Cost = 0;
  incoming.DstName = "";
  incoming.Operator = "";
  Insert(incoming);
  // Asks for id 1, the ID the only inserted call is expected to get.
  Json in = ParseJson(Serve(PricingRoutes("09;Mobil;;0,12;0;60;60\n").Find("/api/price"), "GET", "/api/price?id=1"));
  // An incoming call is not rated: no charge is computed and its stored values are shown as the
  // current ones, though the matching rule is still reported.
  EXPECT_EQ(in["rated"], false);
  EXPECT_TRUE(in["charge"].is_null());
  EXPECT_EQ(in["rule"]["prefix"], "09");  // shown, though it prices nothing here
  EXPECT_EQ(in["now"], in["stored"]);
  EXPECT_EQ(in["changed"], false);
}

}  // namespace
