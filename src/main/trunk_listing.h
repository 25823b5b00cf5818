#pragma once
// The console listing of the trunk-listing mode.

#include <cstdint>
#include <string>
#include <vector>

#include "core/call.h"

struct Config;

// The listing of `stats` (in their order) seen over the last `months` months:
// a table of the trunks, "  (nastavena)" beside those that `cfg.Trunks`
// already names, and a ready-made "trunks" section for config.json. With no
// trunk only the line that says so. All-digit trunk names of at most six
// characters (likely phones of extensions longer than `ext_max_len`) get a
// warning after the table that names that setting.
std::string trunkListing(const std::vector<TrunkStat>& stats, const Config& cfg, int64_t months);
