/*
 * Writes timestamped log lines. Log formats each line outside the lock, then under log_mutex hands
 * it to the test sink if one is set, or to standard error otherwise.
 */
#include "util/log.h"

#include <chrono>
#include <cstdlib>
#include "util/console.h"
#include "util/mutex.h"
#include "util/time.h"

namespace {

Mutex log_mutex;
std::function<void(std::string_view)> log_sink GUARDED_BY(log_mutex);

}  // namespace

std::string FormatLogLine(std::string_view message) {
  std::string line = FormatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(message);
  MutexLock lock(log_mutex);
  if (log_sink) {
    log_sink(line);
  } else {
    WriteStandardError(line);
  }
}

void Fatal(std::string_view message) {
  Log(message);
  // _Exit ends the process at once, without running atexit handlers or static destructors.
  std::_Exit(1);
}

void SetLogSinkForTest(std::function<void(std::string_view)> sink) {
  MutexLock lock(log_mutex);
  log_sink = std::move(sink);
}
