/*
 * POSIX forms of the test fixtures: a private temporary folder from mkdtemp, setenv and unsetenv,
 * tzset, and a FIFO check that runs the load on its own thread and, after two seconds without a
 * result, opens the FIFO for writing and closes it so a blocked reader sees an empty file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>

#include "platform_support.h"

std::string MakeTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kalvion-test-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

void SetEnvironment(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

void ReloadTimeZone() { ::tzset(); }

bool ReturnsOnAFifoWithoutAWriter(const std::string& path, const std::function<void()>& load) {
  if (::mkfifo(path.c_str(), 0600) != 0) return false;
  auto done = std::async(std::launch::async, load);
  if (done.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return true;
  int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  done.wait();
  return false;
}
