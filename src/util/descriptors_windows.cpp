// Windows sets no limit on open sockets and files.

#include "util/descriptors.h"

Status RaiseOpenFileLimit() { return {}; }

std::optional<uint64_t> OpenFileLimit() { return std::nullopt; }
