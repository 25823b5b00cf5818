// Rates numbers against a generated pricelist with the indexed lookup of
// Rater and, in the same run, with a plain scan over the same rules.
//
//   bench_rating [rows=50000] [numbers=1000000] [scanned=2000]
//
// The scan prices only the first `scanned` numbers (it is orders of magnitude
// slower); both paths must agree on them. Targets: at least 50 times the scan
// and over 2,000,000 calls per second on one core, in processor time.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rating/rating.h"

namespace {

// Processor time of this thread: the machine is shared, and wall time would
// count the turns of other programs.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double SecondsSince(double start) { return CpuSeconds() - start; }

std::string Digits(std::mt19937& rng, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
  return s;
}

// A pricelist like an operator's: national prefixes of 3 to 8 digits and
// international ones of 4 to 9, with a few short catch-all rows.
std::string PricelistText(size_t rows, std::mt19937& rng) {
  std::string text = "prefix;destinácia;operátor;cena/min;poplatok;1. interval;ďalší interval\n";
  text += "00;Zahraničie – ostatné;;0,90;0,05;60;1\n0;Slovensko – ostatné;;0,05;0;60;60\n";
  for (size_t i = 0; i < rows; ++i) {
    bool international = rng() % 3 == 0;
    std::string prefix = international ? "00" + Digits(rng, 2 + rng() % 6) : "0" + Digits(rng, 2 + rng() % 6);
    text += fmt::format("{};Destinácia {};Operátor {};0,{:03};0;{};{}\n", prefix, i, i % 7, rng() % 1000,
                        rng() % 2 ? 60 : 1, rng() % 2 ? 60 : 1);
  }
  return text;
}

// Called numbers in the forms the exchange writes them.
std::vector<std::string> Numbers(size_t count, std::mt19937& rng) {
  std::vector<std::string> numbers;
  numbers.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    switch (rng() % 4) {
      case 0: numbers.push_back("09" + Digits(rng, 8)); break;
      case 1: numbers.push_back("+4219" + Digits(rng, 8)); break;
      case 2: numbers.push_back("004212" + Digits(rng, 8)); break;
      default: numbers.push_back("00" + Digits(rng, 2 + rng() % 11)); break;
    }
  }
  return numbers;
}

// The baseline: the first rule in order whose prefix begins the number, priced
// through a one-rule Rater so that both paths share the pricing code (a cost
// small beside the scan).
Rating ScanRate(const Rater& rater, std::string_view dst, int64_t billsec) {
  std::string number = nationalForm(dst);
  for (const auto& rule : rater.Rules()) {
    if (number.starts_with(rule.Prefix)) {
      Rater one("", {rule});
      return one.Rate(number, billsec);
    }
  }
  return {std::string(kUnknownDestination), "", 0};
}

size_t Arg(int argc, char** argv, int i, size_t fallback) {
  return argc > i ? static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = Arg(argc, argv, 1, 50000);
  const size_t count = Arg(argc, argv, 2, 1000000);
  const size_t scanned = std::min(Arg(argc, argv, 3, 2000), count);
  std::mt19937 rng(42);

  std::string text = PricelistText(rows, rng);
  auto start = CpuSeconds();
  auto rater = parsePricelist("bench.csv", text);
  double load_s = SecondsSince(start);
  if (!rater) {
    fmt::print(stderr, "{}\n", rater.error().message);
    return 1;
  }
  std::vector<std::string> numbers = Numbers(count, rng);

  start = CpuSeconds();
  double total = 0;
  size_t unknown = 0;
  for (size_t i = 0; i < numbers.size(); ++i) {
    Rating r = rater->Rate(numbers[i], static_cast<int64_t>(1 + i % 600));
    total += r.cost;
    unknown += r.dst_name == kUnknownDestination;
  }
  double indexed_s = SecondsSince(start);

  start = CpuSeconds();
  double scan_total = 0;
  for (size_t i = 0; i < scanned; ++i) {
    scan_total += ScanRate(*rater, numbers[i], static_cast<int64_t>(1 + i % 600)).cost;
  }
  double scan_s = SecondsSince(start);

  for (size_t i = 0; i < scanned; ++i) {
    auto billsec = static_cast<int64_t>(1 + i % 600);
    if (!(rater->Rate(numbers[i], billsec) == ScanRate(*rater, numbers[i], billsec))) {
      fmt::print(stderr, "indexed and scanned rating differ for {}\n", numbers[i]);
      return 1;
    }
  }

  double indexed_rate = static_cast<double>(count) / indexed_s;
  double scan_rate = static_cast<double>(scanned) / scan_s;
  fmt::print("pricelist: {} rules, loaded in {:.3f} s\n", rater->Rules().size(), load_s);
  fmt::print("indexed:   {} calls in {:.3f} s = {:.0f} calls/s ({} unknown, total {:.2f})\n", count, indexed_s,
             indexed_rate, unknown, total);
  fmt::print("scan:      {} calls in {:.3f} s = {:.0f} calls/s (total {:.2f})\n", scanned, scan_s, scan_rate,
             scan_total);
  fmt::print("ratio:     {:.0f}x the scan (target 50x); {} 2,000,000 calls/s\n", indexed_rate / scan_rate,
             indexed_rate > 2e6 ? "over" : "UNDER");
  return 0;
}
