#pragma once
// A set of extensions as a filter of calls: the extensions of a department,
// or those of none.

#include <string>
#include <vector>

struct ExtensionSet {
  // A range of numeric values: it covers every all-digit extension whose
  // value, leading zeros ignored, lies in low..high (compared as numbers of
  // any length). Both are written without leading zeros ("0" for zero).
  struct Range {
    std::string low, high;
    bool operator==(const Range&) const = default;
  };
  std::vector<std::string> exact;  // extensions matched exactly
  std::vector<Range> ranges;
  // The set is every extension that `exact` and `ranges` do not cover, the
  // empty one (calls without an extension) included.
  bool outside = false;

  bool operator==(const ExtensionSet&) const = default;
};
