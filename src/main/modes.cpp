#include "main/modes.h"

#include <fmt/format.h>

#include <utility>

#include "util/time.h"

namespace {

// The period of -reprice is part of the command line: a missing or malformed
// day is a malformed command line, as a malformed value is.
std::string CheckRepricePeriod(const Flags& flags) {
  for (auto [flag, day] : {std::pair{"from", &flags.from}, std::pair{"to", &flags.to}}) {
    if (!ParseIsoDate(*day)) return fmt::format("-reprice needs -{} as a day YYYY-MM-DD, not \"{}\"", flag, *day);
  }
  return {};
}

// In the order of precedence.
const Mode kModes[] = {
    {&Flags::encrypt_password, nullptr, [](const Flags& f) { encryptPasswordMode(f.config); }},
    {&Flags::list_trunks, nullptr, [](const Flags& f) { listTrunksMode(f.config, f.list_trunks_months); }},
    {&Flags::reprice, CheckRepricePeriod, [](const Flags& f) { repriceMode(f.config, f.from, f.to, f.dry_run); }},
};

}  // namespace

const Mode* chosenMode(const Flags& flags) {
  for (const Mode& mode : kModes) {
    if (flags.*mode.chosen_by) return &mode;
  }
  return nullptr;
}
