#pragma once
// Runs the built program as a child process for tests of its command line.

#include <map>
#include <string>
#include <vector>

struct ProgramRun {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `binary` with `args` in folder `cwd`, feeding `input` to its standard
// input; `env` entries are added to (or override) the inherited environment.
ProgramRun RunProgram(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& input = "", const std::map<std::string, std::string>& env = {});

// The same for the program under test, build/kalvion.
ProgramRun RunKalvion(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = "",
                      const std::map<std::string, std::string>& env = {});
