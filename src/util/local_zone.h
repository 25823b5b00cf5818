#pragma once
// The local time zone as the platform keeps it: the one seam under
// util/time, a file per platform. Moments are whole seconds since the Unix
// epoch; wall-clock seconds count a local date and time as if it were UTC.
// Any thread may call.

#include <cstdint>
#include <optional>

// Local wall-clock time minus UTC at the moment `utc`, in seconds.
int64_t LocalOffsetAt(int64_t utc);

// The moment at which the local wall clock shows `wall`. A wall-clock time
// shown twice (clocks going back) gives the earlier moment, one never shown
// (going forward) is read with the offset before the change: 02:30 on a
// spring-forward night from +01:00 is 01:30 UTC. (On POSIX systems this is
// mktime(3) with the daylight-saving flag unknown, which for the repeated
// hour takes the offset it met last: the earlier moment for times read in
// ascending order, as the PBX's rows are.) Nothing when the moment cannot be
// represented.
std::optional<int64_t> UtcOfWallClock(int64_t wall);
