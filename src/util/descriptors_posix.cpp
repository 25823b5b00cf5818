// The descriptor limit on POSIX systems.

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/descriptors.h"

Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail(std::strerror(errno), errno);
  // Already at the hard limit: there is nothing to raise, so setrlimit is not called at all.
  if (limit.rlim_cur == limit.rlim_max) return {};
  rlim_t wanted = limit.rlim_max;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // The refusal names the limit asked for, e.g. "RLIMIT_NOFILE 4096: <system text>", and keeps
    // errno as the code.
    return Fail(fmt::format("RLIMIT_NOFILE {}: {}", wanted, std::strerror(errno)), errno);
  }
  return {};
}

std::optional<uint64_t> OpenFileLimit() {
  rlimit limit{};
  // An unlimited soft limit reads as nullopt, the same as a failed query.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}
