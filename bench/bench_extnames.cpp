// Name lookups of the shared store, as the call pages and the export make
// them (one per row), against a floor measured in the same run: the same
// lookups in a plain map, copying the name out.
//
// Usage: bench_extnames [extensions] [lookups]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "extnames/extnames.h"

namespace {

template <class F>
double Seconds(F&& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int extensions = argc > 1 ? std::atoi(argv[1]) : 300;
  const int lookups = argc > 2 ? std::atoi(argv[2]) : 2'000'000;

  ExtNames names;
  std::unordered_map<std::string, std::string> plain;
  for (int i = 0; i < extensions; ++i) {
    std::string ext = std::to_string(100 + i);
    std::string name = fmt::format("Meno klapky {}", ext);
    names.Set(ext, name);
    plain.emplace(ext, name);
  }
  ExtNameStore store("", names);
  // Half of the looked-up extensions have a name, as in a typical call list.
  std::vector<std::string> keys;
  for (int i = 0; i < 2 * extensions; ++i) keys.push_back(std::to_string(100 + i));

  size_t sink = 0;
  double floor = Seconds([&] {
    for (int i = 0; i < lookups; ++i) {
      auto it = plain.find(keys[i % keys.size()]);
      std::string name = it == plain.end() ? std::string() : it->second;
      sink += name.size();
    }
  });
  double store_time = Seconds([&] {
    for (int i = 0; i < lookups; ++i) sink += store.Name(keys[i % keys.size()]).size();
  });
  double label_time = Seconds([&] {
    for (int i = 0; i < lookups; ++i) sink += store.Label(keys[i % keys.size()]).size();
  });

  fmt::print("{} lookups over {} extensions (checksum {})\n", lookups, extensions, sink);
  fmt::print("floor (plain map)  {:8.1f} ns/lookup\n", floor / lookups * 1e9);
  fmt::print("store.Name         {:8.1f} ns/lookup  ratio {:.2f}\n", store_time / lookups * 1e9, store_time / floor);
  fmt::print("store.Label        {:8.1f} ns/lookup  ratio {:.2f}\n", label_time / lookups * 1e9, label_time / floor);
  return 0;
}
