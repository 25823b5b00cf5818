#pragma once
// The process's limit on open descriptors: RLIMIT_NOFILE on POSIX systems.
// Windows sets no such limit on sockets and files, so there both are no-ops.

#include <cstdint>
#include <optional>

#include "util/error.h"

// Raises the soft limit on open descriptors to the hard one (the usual soft
// limit of 1024 is far below what a busy web front needs). An error with the
// system's text when the system refuses.
Status RaiseOpenFileLimit();

// The soft limit in force; nullopt when there is none.
std::optional<uint64_t> OpenFileLimit();
