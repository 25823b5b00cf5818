#pragma once
// Turning the PBX and mail passwords of the configuration into plain text in memory,
// before anything connects to the PBX or the mail server. Main thread,
// start-up only.

#include <string>

#include "core/config.h"
#include "util/error.h"

// Replaces a protected `freepbx.password` by its plain text (the file is not
// touched); the error of the opening when it cannot be opened, the record
// then unchanged. A plain or empty password is left as it is.
Status DecryptPbxPassword(Config& cfg);

// The password stage of every mode that connects to the PBX:
// DecryptPbxPassword, ending the process with "Chyba hesla k ustredni:
// <error>" when it fails; with `cfg_path` (the service) also a warning naming
// it when the password stands in the file in plain text.
void PreparePbxPassword(Config& cfg, const std::string& cfg_path = "");

// The same for `mail.password` of every mode that sends mail; the fatal line
// reads "Chyba hesla k postovemu serveru: <error>".
void PrepareMailPassword(Config& cfg, const std::string& cfg_path = "");
