#pragma once
// The process-wide logger. Each line is "YYYY/MM/DD HH:MM:SS message" in the
// local time zone, written to standard error whole, in one write under a lock,
// so lines of different threads never mix. Any thread may call.

#include <fmt/format.h>

#include <functional>
#include <string_view>

void Log(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the line, then ends the process with status 1 at once: nothing is
// flushed or destroyed on the way out.
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The line as the logger writes it, line feed included, stamped with the
// current local time.
std::string FormatLogLine(std::string_view message);

// Tests only: every finished line goes to `sink` instead of standard error
// (an empty function restores standard error).
void SetLogSinkForTest(std::function<void(std::string_view line)> sink);
