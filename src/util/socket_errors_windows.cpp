// Failed accepts on Windows.

#include <winsock2.h>

#include "util/socket_errors.h"

// ERROR_OUTOFMEMORY is a system code rather than a Winsock one; the rest are Winsock codes.
bool IsTransientAcceptError(int code) {
  switch (code) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_OUTOFMEMORY:
    case WSAECONNABORTED:
    case WSAEINTR: return true;
    default: return false;
  }
}
