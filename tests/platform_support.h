#pragma once
// What the test fixtures need from the system, a file per platform.

#include <functional>
#include <string>

// Creates a fresh folder under the system's temporary folder, readable by the
// current user alone where the system has such modes; returns its path.
std::string MakeTempFolder();

// Sets, or with nullptr removes, an environment variable of the process.
void SetEnvironment(const char* name, const char* value);

// Makes the C library read the local time zone again (after `TZ` changed).
// On Windows the zone comes from the system's settings, not from `TZ`, and
// this does nothing.
void ReloadTimeZone();

// Makes a FIFO at `path` and runs `load` against it on a thread of its own.
// When `load` has not returned within two seconds, a writer opens and closes
// the FIFO, so that a reader blocked on it sees an empty file and the test
// does not hang. True when `load` returned by itself. Windows has no FIFOs:
// there this is false, and the tests that use it are left out under Wine.
bool ReturnsOnAFifoWithoutAWriter(const std::string& path, const std::function<void()>& load);
