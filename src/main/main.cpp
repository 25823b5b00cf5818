// Entry: reads the command line and runs one of the run modes.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "main/flags.h"
#include "main/modes.h"
#include "util/console.h"
#include "util/log.h"

int main(int argc, char** argv) {
  PrepareConsole();
  std::vector<std::string> args = ProgramArguments(argc, argv);
  FlagsOutcome parsed = parseFlags(args);
  if (parsed.kind == FlagsOutcome::kHelp) {
    std::fputs(usageText().c_str(), stderr);
    return 0;
  }
  if (parsed.kind == FlagsOutcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usageText().c_str());
    return 2;
  }
  const Flags& flags = parsed.flags;
  try {
    if (flags.encrypt_password) {
      encryptPasswordMode(flags.config);
      return 0;
    }
    if (flags.list_trunks) {
      listTrunksMode(flags.config, flags.list_trunks_months);
      return 0;
    }
    if (flags.reprice) {
      repriceMode(flags.config, flags.from, flags.to, flags.dry_run);
      return 0;
    }
    return runService(flags.config);
  } catch (const std::exception& e) {
    Fatalf("Neocakavana chyba: {}", e.what());
  }
}
