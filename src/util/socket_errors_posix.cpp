// Failed accepts on POSIX systems.

#include <cerrno>

#include "util/socket_errors.h"

bool IsTransientAcceptError(int code) {
  switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:  // Linux passes on a network error of the pending connection
    case EPERM:   // a firewall rule refused the connection
      return true;
    default: return false;
  }
}
