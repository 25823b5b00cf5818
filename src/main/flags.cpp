/*
 * Parses the command line into Flags from one table of flag specs, each holding a pointer to the
 * Flags member it sets, and builds the usage listing from the same table. parseFlags walks the
 * arguments in order. ReadFlagArg sorts each one into a flag, the end or malformed syntax, and
 * FindFlag looks up its spec. The value comes from "=" or the next argument, and SetFlag converts
 * it and stores it through the member pointer. After the loop, the check of the mode that the
 * flags choose validates that mode's own flags. usageText reads its defaults from a
 * default-constructed Flags, so the listing follows the initializers in flags.h.
 */
#include "main/flags.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "main/modes.h"
#include "util/text.h"

namespace {

// Booleans take the usual spellings of true and false.
std::optional<bool> ParseBool(const std::string& s) {
  // Any other spelling is rejected, including the empty value of "-dry-run=".
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// One flag of the command line: its name, its kind and the field it sets.
struct FlagSpec {
  enum Kind { kText, kBool, kInt };
  const char* name;
  Kind kind;
  const char* help;
  // Only the member pointer that matches `kind` is given; the other two stay null, and SetFlag and
  // usageText use only the one of the flag's kind.
  std::string Flags::*text = nullptr;
  bool Flags::*boolean = nullptr;
  int64_t Flags::*integer = nullptr;
};

// In the order of the usage listing.
const FlagSpec kFlags[] = {
    {"config", FlagSpec::kText, "cesta ku konfiguračnému súboru", &Flags::config},
    {"dry-run", FlagSpec::kBool,
     "pri -reprice len vypíše, čo by sa zmenilo, nič nezapíše; pri -send-report zapíše poštu do súboru a nič nepošle; "
     "pri -purge-before len spočíta, čo by vymazal",
     nullptr, &Flags::dry_run},
    {"encrypt-password", FlagSpec::kBool, "zašifruje heslo k databáze ústredne v config.json a skončí", nullptr,
     &Flags::encrypt_password},
    {"from", FlagSpec::kText, "pri -reprice prvý deň obdobia (RRRR-MM-DD)", &Flags::from},
    {"list-trunks", FlagSpec::kBool, "vypíše linky (trunky) nájdené v ústredni a skončí", nullptr, &Flags::list_trunks},
    {"list-trunks-months", FlagSpec::kInt, "koľko mesiacov dozadu hľadať linky", nullptr, nullptr,
     &Flags::list_trunks_months},
    {"period", FlagSpec::kText, "pri -send-report obdobie: mesiac RRRR-MM alebo týždeň RRRR-Wtt (ISO)", &Flags::period},
    {"purge-before", FlagSpec::kText,
     "vymaže hovory a rozhovory, ktoré začali pred týmto dňom (RRRR-MM-DD), ich súčty ponechá, a skončí",
     &Flags::purge_before},
    {"reprice", FlagSpec::kBool, "nanovo ocení uložené hovory obdobia podľa aktuálnych cenníkov a skončí", nullptr,
     &Flags::reprice},
    {"send-report", FlagSpec::kText, "pošle hneď report s týmto názvom z config.json (s -period) a skončí",
     &Flags::send_report},
    {"to", FlagSpec::kText, "pri -reprice posledný deň obdobia (RRRR-MM-DD)", &Flags::to},
};

// The name must match exactly, case included; null for a name the table lacks.
const FlagSpec* FindFlag(std::string_view name) {
  for (const FlagSpec& flag : kFlags) {
    if (name == flag.name) return &flag;
  }
  return nullptr;
}

// One argument of the command line, read as a flag.
struct FlagArg {
  enum Kind {
    kFlag,       // "-name", "--name", with "=value" or without
    kEnd,        // not a flag ("-" alone included), or "--": the flags end
    kMalformed,  // "---name", "-=value", "--=value"
  } kind;
  std::string name{};
  std::optional<std::string> value{};  // after "="
};

// Traced: "-" and "--" end the flags, "x" ends them too, "-x" gives body "x", "--from" gives
// "from", and "---a" leaves body "-a", which is malformed.
FlagArg ReadFlagArg(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return {FlagArg::kEnd};
  size_t dashes = arg[1] == '-' ? 2 : 1;
  if (dashes == 2 && arg.size() == 2) return {FlagArg::kEnd};
  std::string body = arg.substr(dashes);
  if (body.empty() || body[0] == '-' || body[0] == '=') return {FlagArg::kMalformed};
  FlagArg read{FlagArg::kFlag};
  // The split is at the first "=", so "--from=a=b" gives name "from" and value "a=b"; "-to=" keeps
  // an empty value, not an absent one.
  if (auto eq = body.find('='); eq != std::string::npos) {
    read.value = body.substr(eq + 1);
    body.resize(eq);
  }
  read.name = std::move(body);
  return read;
}

// Sets `flag` in `flags` from `value` (absent only for a boolean alone);
// what is wrong with the value, or empty text.
std::string SetFlag(const FlagSpec& flag, const std::optional<std::string>& value, Flags& flags) {
  // parseFlags always supplies a value for text and integer flags, so only the boolean case tests
  // for an absent one.
  switch (flag.kind) {
    case FlagSpec::kBool: {
      auto b = value ? ParseBool(*value) : std::optional<bool>(true);
      // This line is reached only with a value present, because an absent value has already become
      // true.
      if (!b) return fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, flag.name);
      flags.*flag.boolean = *b;
      return {};
    }
    case FlagSpec::kText: flags.*flag.text = *value; return {};
    case FlagSpec::kInt: {
      auto n = ParseDecimal(*value);
      if (!n) {
        return fmt::format("invalid value \"{}\" for flag -{}: {}", *value, flag.name,
                           n.error() == DecimalFault::kOutOfRange ? "value out of range" : "parse error");
      }
      flags.*flag.integer = *n;
      return {};
    }
  }
  // Reached only when `kind` holds none of the three enumerators.
  return {};
}

}  // namespace

// Example entry: "  -list-trunks-months int", then a line of four spaces, a tab and the help,
// ending "(default 6)". Booleans get no type word and show only a default of true.
std::string usageText() {
  const Flags defaults;
  std::string out = "Usage of kalvion:\n";
  for (const FlagSpec& flag : kFlags) {
    out += fmt::format("  -{}", flag.name);
    std::string default_text;  // a zero default is not shown
    switch (flag.kind) {
      case FlagSpec::kText:
        out += " string";
        if (!(defaults.*flag.text).empty()) default_text = fmt::format("\"{}\"", defaults.*flag.text);
        break;
      case FlagSpec::kInt:
        out += " int";
        if (defaults.*flag.integer != 0) default_text = fmt::format("{}", defaults.*flag.integer);
        break;
      case FlagSpec::kBool:
        if (defaults.*flag.boolean) default_text = "true";
        break;
    }
    out += fmt::format("\n    \t{}", flag.help);
    if (!default_text.empty()) out += fmt::format(" (default {})", default_text);
    out += '\n';
  }
  return out;
}

FlagsOutcome parseFlags(const std::vector<std::string>& args) {
  FlagsOutcome out;
  // Sets the error kind and message and returns a copy of `out`, so each error path is a single
  // return.
  auto error = [&](std::string message) {
    out.kind = FlagsOutcome::kError;
    out.error = std::move(message);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    FlagArg arg = ReadFlagArg(args[i]);
    // Arguments from here on are ignored rather than rejected, so "a -reprice" parses no flags at
    // all.
    if (arg.kind == FlagArg::kEnd) break;
    if (arg.kind == FlagArg::kMalformed) return error(fmt::format("bad flag syntax: {}", args[i]));
    const FlagSpec* flag = FindFlag(arg.name);
    if (flag == nullptr) {
      // -h and -help are tried only after the table misses, so a table flag of that name would
      // take precedence.
      if (arg.name == "h" || arg.name == "help") {
        out.kind = FlagsOutcome::kHelp;
        return out;
      }
      return error(fmt::format("flag provided but not defined: -{}", arg.name));
    }
    // A boolean never takes the next argument.
    if (!arg.value && flag->kind != FlagSpec::kBool) {
      // The next argument is taken as it is, even if it looks like a flag: "-from -to" sets `from`
      // to "-to".
      if (i + 1 >= args.size()) return error(fmt::format("flag needs an argument: -{}", arg.name));
      arg.value = args[++i];
    }
    // A repeated flag overwrites the earlier value.
    if (std::string wrong = SetFlag(*flag, arg.value, out.flags); !wrong.empty()) return error(std::move(wrong));
  }
  // Only the mode that wins by precedence is checked; with -encrypt-password and -reprice both
  // set, the -reprice period goes unchecked.
  if (const Mode* mode = chosenMode(out.flags); mode && mode->check) {
    if (std::string wrong = mode->check(out.flags); !wrong.empty()) return error(std::move(wrong));
  }
  return out;
}
