#pragma once
// How the system reports a failed accept, where the platforms differ.

// Whether `code`, the system's error number of a failed accept (errno on
// POSIX systems, a Winsock or system error code on Windows), is passing: no
// descriptors, buffers or memory left for the moment, or a connection that
// was aborted or interrupted before it could be taken (on Linux also a
// protocol error or a firewall's refusal of that one connection). Accepting
// may go on after a pause; any other code means the listening socket is lost.
bool IsTransientAcceptError(int code);
