/*
 * Holds the table of one-shot modes. Each row has a predicate, an optional check of the flags it
 * needs and a runner. chosenMode returns the first row whose predicate holds, so the table order
 * is the precedence. parseFlags calls the chosen row's check and main calls its run.
 */
#include "main/modes.h"

#include <fmt/format.h>

#include <utility>

#include "main/retention.h"
#include "reports/reports.h"
#include "util/time.h"

namespace {

// The period of -reprice is part of the command line: a missing or malformed
// day is a malformed command line, as a malformed value is.
std::string CheckRepricePeriod(const Flags& flags) {
  // The days are checked in turn, and only the first bad one is reported; an unset -to shows as
  // "".
  for (auto [flag, day] : {std::pair{"from", &flags.from}, std::pair{"to", &flags.to}}) {
    if (!ParseIsoDate(*day)) return fmt::format("-reprice needs -{} as a day YYYY-MM-DD, not \"{}\"", flag, *day);
  }
  return {};
}

std::string CheckReportPeriod(const Flags& flags) {
  // An unset -period is empty and fails here, so -send-report without it is a command-line error.
  if (!IsReportPeriodText(flags.period)) {
    return fmt::format("-send-report needs -period as YYYY-MM or YYYY-Www, not \"{}\"", flags.period);
  }
  return {};
}

std::string CheckPurgeDay(const Flags& flags) {
  if (!ParseIsoDate(flags.purge_before)) {
    return fmt::format("-purge-before needs a day YYYY-MM-DD, not \"{}\"", flags.purge_before);
  }
  return {};
}

// In the order of precedence.
const Mode kModes[] = {
    {[](const Flags& f) { return f.encrypt_password; }, nullptr, [](const Flags& f) { encryptPasswordMode(f.config); }},
    {[](const Flags& f) { return f.list_trunks; }, nullptr,
     [](const Flags& f) { listTrunksMode(f.config, f.list_trunks_months); }},
    {[](const Flags& f) { return f.reprice; }, CheckRepricePeriod,
     [](const Flags& f) { repriceMode(f.config, f.from, f.to, f.dry_run); }},
    {[](const Flags& f) { return !f.send_report.empty(); }, CheckReportPeriod,
     [](const Flags& f) { sendReportMode(f.config, f.send_report, f.period, f.dry_run); }},
    {[](const Flags& f) { return !f.purge_before.empty(); }, CheckPurgeDay,
     [](const Flags& f) { purgeBeforeMode(f.config, f.purge_before, f.dry_run); }},
};

}  // namespace

// Null when no predicate holds, which main reads as the service.
const Mode* chosenMode(const Flags& flags) {
  for (const Mode& mode : kModes) {
    if (mode.chosen(flags)) return &mode;
  }
  return nullptr;
}
