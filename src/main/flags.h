#pragma once
// The command line: "-name" or "--name"; the value of a text or integer flag
// after "=" or as the next argument; a boolean flag alone (true) or with
// "=true"/"=false". Parsing stops at the first argument that is not a flag or
// after a lone "--".

#include <cstdint>
#include <string>
#include <vector>

struct Flags {
  std::string config = "config.json";
  bool encrypt_password = false;
  bool list_trunks = false;
  int64_t list_trunks_months = 6;
  bool reprice = false;
  std::string from{};  // -reprice: first day, YYYY-MM-DD
  std::string to{};    // -reprice: last day, YYYY-MM-DD
  bool dry_run = false;
  std::string send_report{};   // the name of the report to send now
  std::string period{};        // -send-report: YYYY-MM (monthly) or YYYY-Www (weekly, ISO week)
  std::string purge_before{};  // -purge-before: the first day kept, YYYY-MM-DD
};

struct FlagsOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  Flags flags;
  std::string error;  // kError: what was wrong, without the usage listing
};

// `args` are the arguments after the program name. The flags that the chosen
// mode needs are checked too (Mode::check): with -reprice, -from and -to must
// both be real calendar days written YYYY-MM-DD; with -send-report, -period
// must be written YYYY-MM or YYYY-Www.
FlagsOutcome parseFlags(const std::vector<std::string>& args);

// The usage listing: every flag with its type, help text and default.
std::string usageText();
