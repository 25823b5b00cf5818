#pragma once
// Timing shared by the benchmarks: our code and its floor run alternately, the
// best time of each kept, and the line that prints them with their ratio.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The shortest time of each side.
struct Best {
  Clock::duration ours = Clock::duration::max();
  Clock::duration floor = Clock::duration::max();
};

// Best of `rounds` runs of each, alternating, so that both see the same
// machine load.
inline Best BestOf(int rounds, const std::function<void()>& ours, const std::function<void()>& floor) {
  Best best;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    ours();
    auto t1 = Clock::now();
    floor();
    auto t2 = Clock::now();
    best.ours = std::min(best.ours, t1 - t0);
    best.floor = std::min(best.floor, t2 - t1);
  }
  return best;
}

// How a ratio line is laid out: the name's column width, the places of the
// times in ms.
struct Layout {
  int name_width = 28;
  int decimals = 1;
};

// `name`, both times in ms and ours / floor, on one line.
inline void PrintRatio(std::string_view name, const Best& best, Layout layout = {}) {
  fmt::print("{:<{}} {:10.{}f} ms   floor {:10.{}f} ms   ratio {:.2f}\n", name, layout.name_width, Millis(best.ours),
             layout.decimals, Millis(best.floor), layout.decimals, Millis(best.ours) / Millis(best.floor));
}

inline void Compare(std::string_view name, int rounds, const std::function<void()>& ours,
                    const std::function<void()>& floor, Layout layout = {}) {
  PrintRatio(name, BestOf(rounds, ours, floor), layout);
}

// A speed-up: `read` with `use(true)` (ours) and with `use(false)` (the
// reference path, the floor), best of `rounds` alternating; prints `name`,
// both times, the floor named `floor_name`, and floor / ours. Leaves `use(true)`.
inline void Speedup(std::string_view name, int rounds, const std::function<void(bool)>& use,
                    const std::function<void()>& read, std::string_view floor_name, int name_width = 34) {
  Best best = BestOf(
      rounds,
      [&] {
        use(true);
        read();
      },
      [&] {
        use(false);
        read();
      });
  use(true);
  fmt::print("{:<{}} {:10.3f} ms   {} {:10.3f} ms   speed-up {:.1f}x\n", name, name_width, Millis(best.ours),
             floor_name, Millis(best.floor), Millis(best.floor) / Millis(best.ours));
}

}  // namespace bench
