#pragma once
// Reading and writing the configuration file.

#include <string>
#include <string_view>

#include "core/config.h"
#include "util/error.h"

// The built-in defaults, with no trunks.
Config defaultConfig();

// Reads the file at `path` over the defaults. A missing file is created with
// the written form of the defaults (mode 0600; failure to create it is
// silent) and yields the defaults. Any other read error, malformed JSON or a
// value of the wrong type is returned as an error; the caller ends the process.
Result<Config> loadConfig(const std::string& path);

// Decodes JSON text over `cfg` by the rules of loadConfig.
Status DecodeConfig(std::string_view json, Config& cfg);

// The written form: two-space indented JSON, keys in record order, trunks
// sorted by name, no line feed after the closing brace.
std::string ConfigJson(const Config& cfg);
