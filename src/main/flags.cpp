#include "main/flags.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/build_info.h"

namespace {

// Booleans take the usual spellings of true and false.
std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// A decimal integer, optionally signed; anything else is malformed.
std::optional<int64_t> ParseInt(const std::string& s, bool& out_of_range) {
  out_of_range = false;
  size_t digits_at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (s.size() == digits_at) return std::nullopt;
  for (size_t i = digits_at; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    out_of_range = true;
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

}  // namespace

std::string usageText() {
  return "Usage of kalvion:\n"
         "  -config string\n"
         "    \tcesta ku konfiguračnému súboru (default \"config.json\")\n"
         "  -dry-run\n"
         "    \tpri -reprice len vypíše, čo by sa zmenilo, nič nezapíše\n"
         "  -encrypt-password\n"
         "    \tzašifruje heslo k databáze ústredne v config.json a skončí\n"
         "  -from string\n"
         "    \tpri -reprice prvý deň obdobia (RRRR-MM-DD)\n"
         "  -list-trunks\n"
         "    \tvypíše linky (trunky) nájdené v ústredni a skončí\n"
         "  -list-trunks-months int\n"
         "    \tkoľko mesiacov dozadu hľadať linky (default 6)\n"
         "  -reprice\n"
         "    \tnanovo ocení uložené hovory obdobia podľa aktuálnych cenníkov a skončí\n"
         "  -to string\n"
         "    \tpri -reprice posledný deň obdobia (RRRR-MM-DD)\n";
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
    if (name == "encrypt-password" || name == "list-trunks" || name == "reprice" || name == "dry-run") {
      bool& field = name == "list-trunks"  ? out.flags.list_trunks
                    : name == "reprice"    ? out.flags.reprice
                    : name == "dry-run"    ? out.flags.dry_run
                                           : out.flags.encrypt_password;
      if (!value) {
        field = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) return error(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      field = *b;
      continue;
    }
    if (name == "config" || name == "list-trunks-months" || name == "from" || name == "to") {
      if (!value) {
        if (i + 1 >= args.size()) return error(fmt::format("flag needs an argument: -{}", name));
        value = args[++i];
      }
      if (name == "config" || name == "from" || name == "to") {
        (name == "config" ? out.flags.config : name == "from" ? out.flags.from : out.flags.to) = *value;
        continue;
      }
      bool out_of_range = false;
      auto n = ParseInt(*value, out_of_range);
      if (!n) {
        return error(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name,
                                 out_of_range ? "value out of range" : "parse error"));
      }
      out.flags.list_trunks_months = *n;
      continue;
    }
    if (name == "h" || name == "help") {
      out.kind = FlagsOutcome::kHelp;
      return out;
    }
    return error(fmt::format("flag provided but not defined: -{}", name));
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
