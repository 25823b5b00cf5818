#pragma once
// Pricelists and the pricing of calls.
//
// Threads: a Rater and a TrunkRating are built once at start-up and never
// changed afterwards; any thread may call their const members at the same
// time without a lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "util/error.h"

struct Call;

// One row of a pricelist.
struct Rule {
  std::string Prefix;    // leading digits of the number in national form; empty: every number
  std::string Name;      // destination name
  std::string Operator;  // may be empty
  double PricePerMin = 0;
  double SetupFee = 0;        // added to every priced call
  int64_t FirstInterval = 0;  // seconds charged as the first step; 0 or below: none
  int64_t NextInterval = 0;   // seconds of each later step; 0 or below: time after the first step is free

  bool operator==(const Rule&) const = default;
};

// What rating gives a call; copied into the call's DstName, Operator and Cost.
struct Rating {
  std::string dst_name;       // empty when nothing was priced
  std::string operator_name;  // empty when nothing was priced and the trunk names none
  double cost = 0;            // rounded to four decimal places

  bool operator==(const Rating&) const = default;
};

// Whether a call gets a price from the pricelists: the answered outgoing ones
// (the status exactly "ANSWERED"). Other calls keep what the exchange gave
// them. The store's SQL holds the same rule (kPricedCalls), which a test
// keeps equal to this one.
bool GetsPrice(const Call& call);

// The number a call is priced by: Dialled (what its trunk was asked to dial)
// when set, else Dst.
const std::string& PricedNumber(const Call& call);

// The destination name of a number that no rule covers.
inline constexpr std::string_view kUnknownDestination = "Neznáma destinácia";

// How a rule charges `billsec` answered seconds: the first step in full, then
// every whole or started step of `next` seconds of what remains.
struct Charge {
  int64_t billsec = 0;
  int64_t first = 0;      // seconds of the first step; 0 when the rule has none
  int64_t remaining = 0;  // billsec less the first step; 0 or below: nothing more is charged
  int64_t next = 0;       // seconds per later step; 0 when time after the first step is free
  int64_t steps = 0;      // later steps charged
  __int128 charged = 0;   // first + steps * next; wider than any interval a file can hold

  bool operator==(const Charge&) const = default;
};

// Why a number costs what it costs under one pricelist.
struct PriceExplanation {
  std::string number;            // the called number in national form, as rules match it
  std::optional<Rule> rule;      // the rule that covers the number; none when no rule does
  std::optional<Charge> charge;  // set when a price was computed from `rule`
  Rating rating;                 // exactly what Rate gives
};

// One pricelist: rules ordered longest prefix first. An empty Rater (no name,
// no rules) prices nothing.
class Rater {
 public:
  Rater() = default;
  // Orders `rules` by the byte length of their prefix, longest first; rules of
  // equal length keep their order, so of two rules with the same prefix the
  // earlier one applies.
  Rater(std::string name, std::vector<Rule> rules);

  // Destination name, operator and price of `billsec` answered seconds to
  // `dst`. The number is brought into national form first (see
  // nationalForm), then the rule with the longest prefix of it applies. Never fails: with `billsec` 0 or below or no
  // rules the result is empty; a number no rule covers gets kUnknownDestination and price 0.
  Rating Rate(std::string_view dst, int64_t billsec) const;

  // Rate with its reasons: the national form, the matching rule (also when
  // `billsec` leaves nothing to price) and the charged steps. Slower than
  // Rate; for showing one call, not for rating many.
  PriceExplanation Explain(std::string_view dst, int64_t billsec) const;

  const std::string& Name() const { return name_; }
  const std::vector<Rule>& Rules() const { return rules_; }

 private:
  const Rule* find(std::string_view number) const;

  std::string name_;
  std::vector<Rule> rules_;
  // A trie of the prefixes, byte by byte: the walk along the number visits one
  // node per byte and the deepest node with a rule gives the longest matching
  // prefix, whatever the number of rules. Digits, the usual bytes, sit in an
  // array per node; any other byte in a side table.
  struct Node {
    uint32_t digit[10] = {};  // child per '0'..'9'; 0: none (the root is nobody's child)
    int32_t rule = -1;        // index in rules_ of the first rule with this prefix, or -1
  };
  uint32_t child(uint32_t node, unsigned char byte) const;

  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, uint32_t> other_children_;  // (node << 8 | byte) -> child
};

// The number `dst` in national form, as Rate matches it: a leading "+" is
// dropped; "+" with the digits of another country than 421 ("+43664…")
// becomes "00" and those digits; then a leading 00421 (longer than 5
// characters) or 421 (longer than 9) becomes "0". "+" alone gives "".
std::string nationalForm(std::string_view dst);

// Reads the pricelist file at `path` (relative to the working directory); a
// byte-order mark at its start is skipped.
// Errors: the file's read error as it stands (a FIFO or a device is refused,
// see ReadRegularFile); the CSV reader's syntax error;
// "cennik <path>: chybny riadok <n>" for a rule whose price, fee or interval is
// not a number, with n counting the file's records from 1 (comment and empty
// lines not counted). On any error nothing is loaded.
Result<Rater> LoadPricelist(const std::string& path);

// LoadPricelist over `text`, the content of the file at `path`.
Result<Rater> parsePricelist(const std::string& path, std::string_view text);

// A decimal number written with a decimal comma or point, white space around
// it allowed: optional sign, digits with at most one decimal point, optional
// exponent. Anything else (grouping, trailing text, inf, hex) is an error.
Result<double> parseNum(std::string_view s);

// The last element of `p`, with both "\" and "/" taken as separators; `p`
// itself when it has no separator.
std::string_view filepathBase(std::string_view p);

// Why a call over a trunk costs what it costs.
struct TrunkPriceExplanation {
  std::string pricelist;          // path of the pricelist file that prices the trunk, as configured
  std::string pricelist_name;     // its Name; empty when it failed to load
  bool default_pricelist = true;  // the trunk has no pricelist of its own
  std::string trunk_operator;     // operator configured for the trunk; empty when none
  PriceExplanation price;         // its rating is exactly what TrunkRating::Rate gives
};

// The choice of pricelist and operator by the trunk that carried a call.
class TrunkRating {
 public:
  // Rates the call's PricedNumber and `BillSec` by the pricelist of its
  // `Trunk`, or by the default one; an operator configured for the trunk
  // replaces the one of the pricelist, also when nothing was priced.
  Rating Rate(const Call& call) const;

  // Rate with its reasons (Rater::Explain of the trunk's pricelist).
  TrunkPriceExplanation Explain(const Call& call) const;

 private:
  friend Result<TrunkRating> NewTrunkRating(const std::optional<TrunkConfigs>& trunks,
                                            std::string_view default_pricelist, std::shared_ptr<const Rater> def);

  const Rater& raterFor(const std::string& trunk) const;
  void applyOperator(const std::string& trunk, Rating& rating) const;

  std::shared_ptr<const Rater> def_;
  std::unordered_map<std::string, std::shared_ptr<const Rater>> by_trunk_;
  std::unordered_map<std::string, std::string> operators_;
  std::string def_path_;                                // the configured default pricelist
  std::unordered_map<std::string, std::string> paths_;  // trunk -> its own pricelist path
};

// The rating of the configured `trunks` (nullopt: none) over the default
// pricelist `def` (an empty Rater when the default pricelist failed to load;
// null counts as one), whose path is `default_pricelist`. The TrunkRating
// shares `def` with the caller. Each trunk
// pricelist path other than the default is loaded once, however
// many trunks name it (paths compared as text). Error: "linka <trunk>: cennik
// <path>: <cause>" for the first trunk pricelist that fails to load.
Result<TrunkRating> NewTrunkRating(const std::optional<TrunkConfigs>& trunks, std::string_view default_pricelist,
                                   std::shared_ptr<const Rater> def);
