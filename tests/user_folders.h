#pragma once
// Points the user's home and configuration folder (where the key that seals
// protected passwords lives) at a temporary folder for the life of the object,
// so that no test touches the real user's key. Not for concurrent tests.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "test_support.h"

class UserFolders {
 public:
  UserFolders() : saved_home_(get("HOME")), saved_xdg_(get("XDG_CONFIG_HOME")) {
    ::setenv("HOME", path("home").c_str(), 1);
    useXdg("xdg");
  }
  ~UserFolders() {
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_xdg_);
  }
  UserFolders(const UserFolders&) = delete;
  UserFolders& operator=(const UserFolders&) = delete;

  // Another account: its configuration folder is elsewhere.
  void useXdg(const std::string& name) { ::setenv("XDG_CONFIG_HOME", path(name).c_str(), 1); }
  std::string path(const std::string& rest) const { return dir_.path() + "/" + rest; }
  // The same folders for a child process.
  std::map<std::string, std::string> env() const {
    return {{"HOME", std::getenv("HOME")}, {"XDG_CONFIG_HOME", std::getenv("XDG_CONFIG_HOME")}};
  }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  TempDir dir_;
  std::optional<std::string> saved_home_, saved_xdg_;
};
