#include "main/flags.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/build_info.h"
#include "util/text.h"

namespace {

// Booleans take the usual spellings of true and false.
std::optional<bool> ParseBool(const std::string& s) {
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
  std::string Flags::*text = nullptr;
  bool Flags::*boolean = nullptr;
  int64_t Flags::*integer = nullptr;
};

// In the order of the usage listing.
const FlagSpec kFlags[] = {
    {"config", FlagSpec::kText, "cesta ku konfiguračnému súboru", &Flags::config},
    {"dry-run", FlagSpec::kBool, "pri -reprice len vypíše, čo by sa zmenilo, nič nezapíše", nullptr, &Flags::dry_run},
    {"encrypt-password", FlagSpec::kBool, "zašifruje heslo k databáze ústredne v config.json a skončí", nullptr,
     &Flags::encrypt_password},
    {"from", FlagSpec::kText, "pri -reprice prvý deň obdobia (RRRR-MM-DD)", &Flags::from},
    {"list-trunks", FlagSpec::kBool, "vypíše linky (trunky) nájdené v ústredni a skončí", nullptr, &Flags::list_trunks},
    {"list-trunks-months", FlagSpec::kInt, "koľko mesiacov dozadu hľadať linky", nullptr, nullptr,
     &Flags::list_trunks_months},
    {"reprice", FlagSpec::kBool, "nanovo ocení uložené hovory obdobia podľa aktuálnych cenníkov a skončí", nullptr,
     &Flags::reprice},
    {"to", FlagSpec::kText, "pri -reprice posledný deň obdobia (RRRR-MM-DD)", &Flags::to},
};

const FlagSpec* FindFlag(std::string_view name) {
  for (const FlagSpec& flag : kFlags) {
    if (name == flag.name) return &flag;
  }
  return nullptr;
}

}  // namespace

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
  auto error = [&](std::string message) {
    out.kind = FlagsOutcome::kError;
    out.error = std::move(message);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag ("-" alone included)
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return error(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body.resize(eq);
    }
    const std::string& name = body;
    const FlagSpec* flag = FindFlag(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        out.kind = FlagsOutcome::kHelp;
        return out;
      }
      return error(fmt::format("flag provided but not defined: -{}", name));
    }
    if (flag->kind == FlagSpec::kBool) {
      // A boolean never takes the next argument.
      bool& field = out.flags.*flag->boolean;
      if (!value) {
        field = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) return error(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      field = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return error(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (flag->kind == FlagSpec::kText) {
      out.flags.*flag->text = *value;
      continue;
    }
    auto n = ParseDecimal(*value);
    if (!n) {
      return error(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name,
                               n.error() == DecimalFault::kOutOfRange ? "value out of range" : "parse error"));
    }
    out.flags.*flag->integer = *n;
  }
  // The period of -reprice is part of the command line: a missing or
  // malformed day is a malformed command line, as a malformed value is.
  if (out.flags.reprice && !out.flags.encrypt_password && !out.flags.list_trunks) {
    for (auto [flag, day] : {std::pair{"from", &out.flags.from}, std::pair{"to", &out.flags.to}}) {
      if (!isValidBuildDate(*day)) {
        return error(fmt::format("-reprice needs -{} as a day YYYY-MM-DD, not \"{}\"", flag, *day));
      }
    }
  }
  return out;
}
