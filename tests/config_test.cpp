/*
 * Checks how the configuration file is read and written. DecodeConfig reads JSON over a record
 * that already holds defaultConfig, ConfigJson writes a record as indented JSON, and loadConfig
 * ties both to a file on disk. The decode cases fix key matching (any letter case with Unicode
 * folding, exact match preferred, later keys winning, repeated objects merged) as well as null
 * handling, strict types and 64-bit ranges, a nesting limit and the rules for the HTTPS keys. The
 * write cases fix the exact text, escaping, trunk order and optional keys, and require every
 * written form to decode back unchanged.
 */
#include "main/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "test_support.h"
#include "util/file.h"

namespace {

// Decodes over the defaults. When decoding is refused it marks the test failed with the input and
// the error text. It still returns the record, so the caller's comparison fails too.
Config Decode(std::string_view json) {
  Config cfg = defaultConfig();
  auto st = DecodeConfig(json, cfg);
  EXPECT_TRUE(st.has_value()) << json << ": " << (st ? "" : st.error().message);
  return cfg;
}

TEST(Config, DecodesOverDefaults) {
  struct Case {
    const char* json;
    std::function<void(Config&)> change;  // applied to the defaults to get the expected record
  };
  // Each expected record is defaultConfig with change applied, so a case names only the fields its
  // JSON alters. An empty object and a bare null with spaces around it both leave every default.
  const Case cases[] = {
      {"{}", [](Config&) {}},
      {" null ", [](Config&) {}},
      {R"({"freepbx": {"host": "10.0.0.5", "password": "x"}})",
       [](Config& c) {
         c.FreePBX.Host = "10.0.0.5";
         c.FreePBX.Password = "x";
       }},
      {R"({"LISTEN": ":9000", "Poll_Sec": 5, "unknown": [1, {"a": 2}]})",
       [](Config& c) {
         // Keys match in any letter case, and a key the record does not know is skipped together
         // with whatever nested value it holds.
         c.Listen = ":9000";
         c.PollSec = 5;
       }},
      // Exact match wins over a case-insensitive one, whatever the order.
      {R"({"listen": ":1", "Listen": ":2"})", [](Config& c) { c.Listen = ":2"; }},
      {R"({"LISTEN": ":2", "listen": ":1"})", [](Config& c) { c.Listen = ":1"; }},
      // U+212A KELVIN SIGN and U+017F LONG S fold onto k and s.
      {"{\"trun\xE2\x84\xAA\xC5\xBF\": {\"T\": {}}}",
       [](Config& c) {
         // The folded key reaches trunks, which is an absent map by default. The expected record
         // therefore first makes the map present and then adds the empty entry T.
         c.Trunks.emplace();
         (*c.Trunks)["T"] = {};
       }},
      {R"({"listen": null, "poll_sec": null, "freepbx": null})", [](Config&) {}},
      {R"({"trunks": null})", [](Config&) {}},
      {R"({"trunks": {}})", [](Config& c) { c.Trunks.emplace(); }},
      {R"({"trunks": {"SIP-A": {}}})",
       [](Config& c) {
         // An object for trunks makes the map present even when it is empty; only null or a
         // missing key keeps it absent.
         c.Trunks.emplace();
         (*c.Trunks)["SIP-A"] = {};
       }},
      {R"({"trunks": {"A": {"operator": "O2", "PRICELIST": "a.csv", "x": 1}}})",
       [](Config& c) {
         // Field names inside a trunk also match in any case, and unknown fields are skipped. The
         // entry is written as operator, then pricelist.
         c.Trunks.emplace();
         (*c.Trunks)["A"] = {"O2", "a.csv"};
       }},
      // Later keys win; later objects apply over the earlier ones.
      {R"({"poll_sec": 1, "poll_sec": 2})", [](Config& c) { c.PollSec = 2; }},
      {R"({"reconcile_sec": 5, "reconcile_hours": 3, "reconcile_days": 0})",
       [](Config& c) {
         c.ReconcileSec = 5;
         c.ReconcileHours = 3;
         c.ReconcileDays = 0;
       }},
      {R"({"freepbx": {"host": "h", "port": 1}, "freepbx": {"port": 2}})",
       [](Config& c) {
         // Repeated freepbx objects merge field by field: host from the first stays and port takes
         // the later value 2.
         c.FreePBX.Host = "h";
         c.FreePBX.Port = 2;
       }},
      {R"({"trunks": {"A": {"operator": "x"}}, "trunks": {"B": {}}})",
       [](Config& c) {
         // Repeated trunks objects add to one map, so A from the first and B from the second both
         // remain.
         c.Trunks.emplace();
         (*c.Trunks)["A"] = {"x", ""};
         (*c.Trunks)["B"] = {};
       }},
      {R"({"trunks": {"A": {"operator": "x", "pricelist": "p"}, "A": {"pricelist": "q"}}})",
       [](Config& c) {
         // A repeated trunk name, unlike freepbx, replaces the whole entry. The second A sets only
         // pricelist q, so operator falls back to empty instead of keeping x.
         c.Trunks.emplace();
         (*c.Trunks)["A"] = {"", "q"};
       }},
      {R"({"trunks": {"A": {}}, "trunks": null})", [](Config&) {}},
      {R"({"ext_max_len": -3, "poll_sec": 0, "admin_pass": "", "port": 5})",
       [](Config& c) {
         // Decoding checks types, not ranges, so a negative ext_max_len and a zero poll_sec pass
         // through. An empty admin_pass equals the default, and port outside freepbx is an unknown
         // key.
         c.ExtMaxLen = -3;
         c.PollSec = 0;
       }},
      {R"({"poll_sec": 9223372036854775807, "ext_max_len": -9223372036854775808})",
       [](Config& c) {
         // Both ends of the signed 64-bit range are accepted; one beyond either end is refused in
         // the next test.
         c.PollSec = INT64_MAX;
         c.ExtMaxLen = INT64_MIN;
       }},
      {"{\"currency\": \"\xE2\x82\xAC\"}\n\t ", [](Config& c) { c.Currency = "\xE2\x82\xAC"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Config want = defaultConfig();
    c.change(want);
    EXPECT_EQ(Decode(c.json), want);
  }
}

TEST(Config, RefusesMalformedFilesAndWrongTypes) {
  // Every input here must be refused. That covers empty or unfinished text, content after the
  // value, bytes before the opening brace, and a top level that is not an object. It also covers a
  // number given as text, with a fraction or exponent even when whole, one past the 64-bit range,
  // or as a boolean, and text, object or trunk fields holding the wrong kind of value.
  const char* cases[] = {
      "",
      "{",
      "{} x",
      "{}{}",
      "\xEF\xBB\xBF{}",
      "[]",
      "\"text\"",
      R"({"poll_sec": "60"})",
      R"({"poll_sec": 1.5})",
      R"({"poll_sec": 1e3})",
      R"({"poll_sec": 1.0})",
      R"({"poll_sec": 9223372036854775808})",
      R"({"poll_sec": -9223372036854775809})",
      R"({"poll_sec": true})",
      R"({"listen": 8088})",
      R"({"listen": {}})",
      R"({"freepbx": "x"})",
      R"({"freepbx": {"port": "3306"}})",
      R"({"trunks": []})",
      R"({"trunks": {"A": "x"}})",
      R"({"trunks": {"A": {"operator": 1}}})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    Config cfg = defaultConfig();
    auto st = DecodeConfig(json, cfg);
    // Only the refusal and a non-empty message are checked, not what was left in cfg.
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(st.error().message.empty());
  }
}

TEST(Config, RefusesDeepNestingAndReadsModestNesting) {
  // Builds an object with poll_sec 5 and, under the unknown key x, depth copies of open, then 1,
  // then depth copies of close. For example, depth 2 with brackets gives {"poll_sec": 5, "x":
  // [[1]]}.
  auto nested = [](std::string_view open, std::string_view close, int depth) {
    std::string text = "{\"poll_sec\": 5, \"x\": ";
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text + "}";
  };
  // The object form opens with {"a": so that each level is an object holding the next one under
  // key a.
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    SCOPED_TRACE(open);
    Config cfg = defaultConfig();
    // Three million levels must be refused with an error whose message contains vnorenie.
    auto deep = DecodeConfig(nested(open, close, 3000000), cfg);
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().message.find("vnorenie"), std::string::npos) << deep.error().message;
    // A run of 200000 opening characters with nothing inside must also be refused. For the object
    // case this is a run of bare braces.
    auto unclosed = DecodeConfig(std::string(200000, open[0]), cfg);
    ASSERT_FALSE(unclosed.has_value());

    Config modest = defaultConfig();
    // Thirty levels are read, and skipping the nested unknown value leaves poll_sec as decoded.
    ASSERT_TRUE(DecodeConfig(nested(open, close, 30), modest).has_value());
    EXPECT_EQ(modest.PollSec, 5);
  }
}

// Fixes the exact text for the defaults: two-space indent, this key order, freepbx as a nested
// object and an absent trunk map written as null. None of the optional reconcile or HTTPS keys
// appear, and no newline follows the closing brace.
TEST(Config, WrittenFormOfDefaultsIsExact) {
  EXPECT_EQ(ConfigJson(defaultConfig()),
            "{\n"
            "  \"listen\": \":8088\",\n"
            "  \"pbx_type\": \"freepbx\",\n"
            "  \"data_dir\": \"data\",\n"
            "  \"pricelist\": \"pricelists/sk_vzor.csv\",\n"
            "  \"currency\": \"EUR\",\n"
            "  \"language\": \"sk\",\n"
            "  \"ext_max_len\": 4,\n"
            "  \"poll_sec\": 60,\n"
            "  \"ext_names\": \"klapky.csv\",\n"
            "  \"admin_pass\": \"\",\n"
            "  \"freepbx\": {\n"
            "    \"host\": \"192.168.1.10\",\n"
            "    \"port\": 3306,\n"
            "    \"user\": \"cdruser\",\n"
            "    \"password\": \"\",\n"
            "    \"database\": \"asteriskcdrdb\"\n"
            "  },\n"
            "  \"trunks\": null\n"
            "}");
}

// Once set, reconcile_sec is written right after poll_sec, while the unset reconcile_hours is left
// out entirely. The written text decodes back to the same record.
TEST(Config, ReconciliationKeysAreWrittenOnlyWhenSetAndReadBack) {
  Config cfg = defaultConfig();
  cfg.ReconcileSec = 5;
  std::string written = ConfigJson(cfg);
  EXPECT_NE(written.find("  \"poll_sec\": 60,\n  \"reconcile_sec\": 5,\n  \"ext_names\""), std::string::npos)
      << written;
  EXPECT_EQ(written.find("reconcile_hours"), std::string::npos) << written;
  EXPECT_EQ(Decode(ConfigJson(cfg)), cfg);
}

TEST(Config, HttpsKeysAreWrittenOnlyWhenSetAndReadBack) {
  // tls_cert, tls_key and allowed_hosts are written one after another, with allowed_hosts as a
  // one-line array, and read back equal.
  Config cfg = Decode(R"({"tls_cert": "c.pem", "tls_key": "k.pem", "allowed_hosts": ["kalvion.firma.sk", "pbx"]})");
  EXPECT_EQ(cfg.TlsCert, "c.pem");
  EXPECT_EQ(cfg.AllowedHosts, (std::vector<std::string>{"kalvion.firma.sk", "pbx"}));
  std::string written = ConfigJson(cfg);
  EXPECT_NE(written.find("  \"tls_cert\": \"c.pem\",\n  \"tls_key\": \"k.pem\",\n  \"allowed_hosts\": "
                         "[\"kalvion.firma.sk\", \"pbx\"],\n"),
            std::string::npos)
      << written;
  EXPECT_EQ(Decode(written), cfg);
  // The self-signed form with a redirect listener also survives writing and reading. The defaults
  // contain no key with tls in its name.
  Config self_signed = Decode(R"({"tls": "self-signed", "listen_http_redirect": ":80"})");
  EXPECT_EQ(Decode(ConfigJson(self_signed)), self_signed);
  EXPECT_EQ(ConfigJson(defaultConfig()).find("tls"), std::string::npos);
}

// Each invalid HTTPS combination must give exactly this message. The cases are tls other than
// self-signed, only one of tls_cert and tls_key, self-signed together with both, a redirect
// listener without HTTPS, and allowed_hosts that is not an array of non-empty names without a
// port.
TEST(Config, RefusesHttpsKeysThatDoNotGoTogether) {
  struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"tls": "on"})", "kluc tls: ocakava sa \"self-signed\", v subore je \"on\""},
      {R"({"tls_cert": "c.pem"})", "kluce tls_cert a tls_key sa zadavaju spolu"},
      {R"({"tls_key": "k.pem"})", "kluce tls_cert a tls_key sa zadavaju spolu"},
      {R"({"tls": "self-signed", "tls_cert": "c.pem", "tls_key": "k.pem"})",
       "kluc tls: \"self-signed\" sa nezadava spolu s tls_cert a tls_key"},
      {R"({"listen_http_redirect": ":80"})",
       "kluc listen_http_redirect: plati len s HTTPS (tls_cert a tls_key alebo tls)"},
      {R"({"allowed_hosts": "pbx"})", "kluc allowed_hosts: ocakava sa pole textov, v subore je text"},
      {R"({"allowed_hosts": [1]})", "kluc allowed_hosts: ocakava sa pole textov, v subore je cislo"},
      {R"({"allowed_hosts": ["pbx:8088"]})", "kluc allowed_hosts: \"pbx:8088\" nie je nazov bez portu"},
      {R"({"allowed_hosts": [""]})", "kluc allowed_hosts: \"\" nie je nazov bez portu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Config cfg = defaultConfig();
    auto st = DecodeConfig(c.json, cfg);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.error);
  }
}

TEST(Config, WrittenFormSortsTrunksEscapesAndReadsBack) {
  Config cfg = defaultConfig();
  // The password mixes markup characters, a quote, a backslash, a newline, a control byte, the two
  // Unicode line and paragraph separators and one more multibyte character, so that each escape
  // rule shows.
  cfg.AdminPass = "a<b>&\"\\\n\x01\xE2\x80\xA8\xE2\x80\xA9\xC5\xA1";
  cfg.Trunks.emplace();
  (*cfg.Trunks)["b"] = {"Orange", ""};
  (*cfg.Trunks)["B"] = {"", "x.csv"};
  (*cfg.Trunks)["a"] = {};
  std::string written = ConfigJson(cfg);
  EXPECT_NE(written.find(R"("admin_pass": "a\u003cb\u003e\u0026\"\\\n\u0001\u2028\u2029)"
                         "\xC5\xA1\",\n"),
            std::string::npos)
      << written;
  // Trunk names are ordered bytewise, so uppercase B comes before a and b. Every trunk writes both
  // fields even when they are empty.
  EXPECT_NE(written.find("  \"trunks\": {\n"
                         "    \"B\": {\n"
                         "      \"operator\": \"\",\n"
                         "      \"pricelist\": \"x.csv\"\n"
                         "    },\n"
                         "    \"a\": {\n"
                         "      \"operator\": \"\",\n"
                         "      \"pricelist\": \"\"\n"
                         "    },\n"
                         "    \"b\": {\n"
                         "      \"operator\": \"Orange\",\n"
                         "      \"pricelist\": \"\"\n"
                         "    }\n"
                         "  }\n"
                         "}"),
            std::string::npos)
      << written;
  EXPECT_EQ(Decode(written), cfg);

  // A present but empty map is written as {} and reads back as present, unlike the null written
  // for an absent map.
  cfg.Trunks->clear();
  EXPECT_TRUE(ConfigJson(cfg).ends_with("  \"trunks\": {}\n}"));
  EXPECT_EQ(Decode(ConfigJson(cfg)), cfg);
}

// A missing file yields the defaults and is created holding exactly their written form. Its mode
// is 0600 reduced by the process umask, and one log line names the path.
TEST(Config, MissingFileWritesTheSampleOnce) {
  TempDir dir;
  std::string path = dir.path() + "/config.json";
  LogCapture log;
  auto cfg = loadConfig(path);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, defaultConfig());
  EXPECT_EQ(*ReadFile(path), ConfigJson(defaultConfig()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~CurrentUmask());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].ends_with(" Vytvoreny vzorovy konfiguracny subor: " + path + "\n"));

  // A second start reads the sample back unchanged.
  auto again = loadConfig(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, defaultConfig());
  EXPECT_EQ(*ReadFile(path), ConfigJson(defaultConfig()));
  // No further log line appears, so the sample is written only while the file is absent.
  EXPECT_EQ(log.lines().size(), 1u);
}

// The parent folder does not exist, so the file cannot be created; loading still succeeds with the
// defaults and logs nothing.
TEST(Config, UnwritableFolderRunsWithDefaultsSilently) {
  TempDir dir;
  LogCapture log;
  auto cfg = loadConfig(dir.path() + "/missing/config.json");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, defaultConfig());
  EXPECT_TRUE(log.lines().empty());
}

TEST(Config, ReadErrorOtherThanMissingIsReturned) {
  TempDir dir;
  // Reading a folder fails for a reason other than absence, so the error is returned, and its
  // message includes the path.
  auto cfg = loadConfig(dir.path());  // a folder
  ASSERT_FALSE(cfg.has_value());
  EXPECT_NE(cfg.error().message.find(dir.path()), std::string::npos);
}

}  // namespace
