#pragma once
// The built program run as a service in the background, for tests that talk
// to it over HTTP.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "util/file.h"

// A port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The built program running in the background in `cwd`, its standard output
// and error going to files there; killed by its PID at the end.
class RunningService {
 public:
  // `open_files`: the soft and hard limit on open descriptors of the service.
  explicit RunningService(const std::string& cwd, std::optional<std::pair<rlim_t, rlim_t>> open_files = std::nullopt)
      : cwd_(cwd) {
    std::string binary = KALVION_BINARY;
    int out = ::open((cwd + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open((cwd + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      if (open_files) {
        rlimit limit{open_files->first, open_files->second};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
      }
      char* argv[] = {binary.data(), nullptr};
      ::execv(binary.c_str(), argv);
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ~RunningService() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return ReadFile(cwd_ + "/stdout.txt").value_or(""); }
  std::string err() const { return ReadFile(cwd_ + "/stderr.txt").value_or(""); }
  // Waits until standard error holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(20)) const {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string cwd_;
  pid_t pid_;
};
