// Entry: reads the command line and runs the mode it chooses.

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
  // Help goes to standard error with status 0; a parse error prints its message and then the
  // usage, with status 2.
  if (parsed.kind == FlagsOutcome::kHelp) {
    std::fputs(usageText().c_str(), stderr);
    return 0;
  }
  if (parsed.kind == FlagsOutcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usageText().c_str());
    return 2;
  }
  const Flags& flags = parsed.flags;
  // An exception escaping a mode or the service ends the process through Fatalf rather than
  // leaving main.
  try {
    const Mode* mode = chosenMode(flags);
    if (mode == nullptr) return runService(flags.config);
    mode->run(flags);
    return 0;
  } catch (const std::exception& e) {
    Fatalf("Neocakavana chyba: {}", e.what());
  }
}
