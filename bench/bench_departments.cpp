// Department lookups, as the exports and the totals make them (one per row),
// against a floor measured in the same run: the same lookups in a plain hash
// map that lists every covered extension on its own.
//
// Usage: bench_departments [departments] [lookups]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bench_measure.h"
#include "departments/departments.h"

int main(int argc, char** argv) {
  const int departments = argc > 1 ? std::atoi(argv[1]) : 30;
  const int lookups = argc > 2 ? std::atoi(argv[2]) : 2'000'000;
  constexpr int kRange = 50;

  // Each department: a range of 50 extensions and one single extension.
  std::string file = "oddelenie;klapky;rozpocet;adresy\n";
  std::unordered_map<std::string, std::string> plain;
  for (int d = 0; d < departments; ++d) {
    std::string name = fmt::format("Oddelenie {}", d);
    int low = 100 + d * kRange;
    file += fmt::format("{};{}-{},*{};100;veduci{}@firma.sk\n", name, low, low + kRange - 1, d, d);
    for (int ext = low; ext < low + kRange; ++ext) plain.emplace(std::to_string(ext), name);
    plain.emplace(fmt::format("*{}", d), name);
  }
  auto parsed = ParseDepartments(file);
  if (!parsed) {
    fmt::print(stderr, "{}\n", parsed.error().message);
    return 1;
  }
  // Half of the looked-up extensions are in no department, as calls from
  // outside lines and unassigned extensions are.
  std::vector<std::string> keys;
  for (int i = 0; i < 2 * departments * kRange; ++i) keys.push_back(std::to_string(100 + i));
  for (int d = 0; d < departments; ++d) keys.push_back(fmt::format("*{}", d));

  size_t sink = 0;
  fmt::print("{} lookups over {} departments\n", lookups, departments);
  bench::Compare(
      "DepartmentName", 5,
      [&] {
        for (int i = 0; i < lookups; ++i) sink += parsed->DepartmentName(keys[i % keys.size()]).size();
      },
      [&] {
        for (int i = 0; i < lookups; ++i) {
          auto it = plain.find(keys[i % keys.size()]);
          sink += it == plain.end() ? kNoDepartment.size() : it->second.size();
        }
      });
  fmt::print("(checksum {})\n", sink);
  return 0;
}
