#include "main/flags.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "util/text.h"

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
  if (!IsDigits(std::string_view(s).substr(digits_at))) return std::nullopt;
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
         "  -encrypt-password\n"
         "    \tzašifruje heslo k databáze ústredne v config.json a skončí\n"
         "  -list-trunks\n"
         "    \tvypíše linky (trunky) nájdené v ústredni a skončí\n"
         "  -list-trunks-months int\n"
         "    \tkoľko mesiacov dozadu hľadať linky (default 6)\n";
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
    if (name == "encrypt-password" || name == "list-trunks") {
      bool& field = name == "list-trunks" ? out.flags.list_trunks : out.flags.encrypt_password;
      if (!value) {
        field = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) return error(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      field = *b;
      continue;
    }
    if (name == "config" || name == "list-trunks-months") {
      if (!value) {
        if (i + 1 >= args.size()) return error(fmt::format("flag needs an argument: -{}", name));
        value = args[++i];
      }
      if (name == "config") {
        out.flags.config = *value;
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
  return out;
}
