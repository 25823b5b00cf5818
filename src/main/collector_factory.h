#pragma once
// Chooses the collector for the configured kind of PBX.

#include <memory>

#include "core/call.h"
#include "core/config.h"
#include "util/error.h"

// The collector for `cfg.PBXType`; only "freepbx" (exact bytes) is known, any
// other value fails with "neznamy typ ustredne: %q (podporovane: freepbx)".
// A failure of the chosen collector (the PBX unreachable) is passed through
// unchanged. The PBX password in `cfg` must already be plain text. The
// collector may also offer TrunkLister.
Result<std::unique_ptr<Collector>> NewCollector(const Config& cfg);
