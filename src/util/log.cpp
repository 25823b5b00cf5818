#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

std::mutex log_mutex;
std::function<void(std::string_view)> log_sink;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(message);
  std::lock_guard lock(log_mutex);
  if (log_sink) {
    log_sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

void SetLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(log_mutex);
  log_sink = std::move(sink);
}
