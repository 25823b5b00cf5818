/*
 * Windows forms of the fixtures: a temporary folder under a random name, retried until
 * create_directory makes a new one, and _putenv_s, where an empty value removes the variable; the
 * time-zone and FIFO helpers do nothing.
 */
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform_support.h"

std::string MakeTempFolder() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (;;) {
    auto path = std::filesystem::temp_directory_path() / ("kalvion-test-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(path, ec)) return path.string();
  }
}

void SetEnvironment(const char* name, const char* value) { ::_putenv_s(name, value != nullptr ? value : ""); }

void ReloadTimeZone() {}

bool ReturnsOnAFifoWithoutAWriter(const std::string&, const std::function<void()>&) { return false; }
