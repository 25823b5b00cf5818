#include <cstdlib>
#include <ctime>
#include <filesystem>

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
