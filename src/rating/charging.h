#pragma once
// Internal to rating: the charged steps of a rule and the price they give,
// shared by Rate and Explain so that both compute alike.

#include <cmath>

#include "rating/rating.h"

// The steps `rule` charges for `billsec` answered seconds, `billsec` above 0.
inline Charge ChargeOf(const Rule& rule, int64_t billsec) {
  Charge c;
  c.billsec = billsec;
  c.remaining = billsec;
  if (rule.FirstInterval > 0) {
    c.first = rule.FirstInterval;
    c.remaining = billsec - rule.FirstInterval;
  }
  if (rule.NextInterval > 0) c.next = rule.NextInterval;
  if (c.remaining > 0 && c.next > 0) c.steps = (c.remaining - 1) / c.next + 1;
  c.charged = __int128{c.first} + __int128{c.steps} * c.next;
  return c;
}

// Four decimal places: times 10000, plus 0.5, cut toward zero, divided by
// 10000. std::trunc cuts as a conversion to a 64-bit integer would wherever
// that integer exists, without its undefined overflow beyond.
inline double round4(double price) { return std::trunc(price * 10000 + 0.5) / 10000; }

// The price of `charged` seconds under `rule`, rounded.
inline double PriceOf(const Rule& rule, __int128 charged) {
  return round4(static_cast<double>(charged) * rule.PricePerMin / 60 + rule.SetupFee);
}
