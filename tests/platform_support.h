#pragma once
// What the test fixtures need from the system, a file per platform.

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
