#pragma once
// The process's command line and standard streams as the platform has them:
// a file per platform. Text is UTF-8 throughout.

#include <string>
#include <string_view>
#include <vector>

// Sets the standard streams up for UTF-8 text written byte for byte (on
// Windows: the console's code pages, and no "\r" added before "\n"). Call once
// at the start of main, before anything is written.
void PrepareConsole();

// The program's arguments after its name, as UTF-8 (on Windows read from the
// wide command line, so that any character of a path survives).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Writes `text` to standard error whole, in one write where the platform
// allows, so that lines written this way by several threads never mix when
// their writers are serialised. Errors are ignored: there is nowhere to report
// them.
void WriteStandardError(std::string_view text);

// Whether standard input is an interactive terminal (a console on Windows).
bool StandardInputIsTerminal();

// The keys that end input at a terminal, for prompts ("Ctrl+D"; on Windows
// "Ctrl+Z a Enter").
std::string_view EndOfInputKeys();
