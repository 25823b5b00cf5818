#pragma once
// Turning the PBX password of the configuration into plain text in memory,
// before anything connects to the PBX. Main thread, start-up only.

#include <string>

#include "core/config.h"

// Replaces a protected `freepbx.password` by its plain text (the file is not
// touched). Ends the process with "Chyba hesla k ustredni: <error>" when it
// cannot be opened. A plain or empty password is left as it is.
void decryptPBXPassword(Config& cfg);

// The service's password stage: decryptPBXPassword, and a warning naming
// `cfg_path` when the password stands in the file in plain text.
void preparePBXPassword(Config& cfg, const std::string& cfg_path);
