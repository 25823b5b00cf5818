// The command line and standard streams on POSIX systems: bytes as they come.

#include <unistd.h>

#include "util/console.h"
#include "util/posix_fd.h"

void PrepareConsole() {}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void WriteStandardError(std::string_view text) { WriteAll(STDERR_FILENO, text); }

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::string_view EndOfInputKeys() { return "Ctrl+D"; }
