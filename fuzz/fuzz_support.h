#pragma once
// Shared pieces of the fuzz targets: a check that reports the input's fault
// and stops the run (libFuzzer then saves the input), a quiet logger, a
// private temporary folder and the record lines of a plain file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/log.h"

// Stops the run with `what` when `condition` is false.
#define FUZZ_CHECK(condition, what)                                                              \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      std::fprintf(stderr, "%s:%d: FUZZ_CHECK(%s) failed: %s\n", __FILE__, __LINE__, #condition, \
                   std::string(what).c_str());                                                   \
      std::abort();                                                                              \
    }                                                                                            \
  } while (false)

inline std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The logger's lines are dropped: a run prints only libFuzzer's own lines.
inline void QuietLog() {
  SetLogSinkForTest([](std::string_view) {});
}

// A folder made once per process under the temporary folder, removed at exit.
// Its name is never freed: the removal runs among the exit handlers.
inline const std::string& FuzzFolder() {
  static const std::string* path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kalvion-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto* made = new std::string(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*path, ec);
    });
    return made;
  }();
  return *path;
}

// Calls `record` with each line of quote-free `text` that is neither empty nor
// begins with "#", without its line end ("\n" or "\r\n"): the lines the
// loaders read as records, for their plain references.
template <class Record>
void ForEachRecordLine(std::string_view text, Record&& record) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') record(line);
  }
}
