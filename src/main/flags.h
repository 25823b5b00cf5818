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
};

struct FlagsOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  Flags flags;
  std::string error;  // kError: what was wrong, without the usage listing
};

// `args` are the arguments after the program name.
FlagsOutcome parseFlags(const std::vector<std::string>& args);

// The usage listing: every flag with its type, help text and default.
std::string usageText();
