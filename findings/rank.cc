/*
 * Orders findings either by level alone or by a worth that blends level with the square root of
 * the deviation's share of a reference total. referenceTotal fixes that total once per run.
 * rankOrder computes each item's small flag and worth against it before a stable sort, so equal
 * keys keep the items' own order.
 */
#include "rank.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace varsift::findings {

namespace {

// NaN ranks below every number.
bool greater(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  // When exactly one value is NaN, a ranks higher only when b is the NaN.
  if (na != nb) return nb;
  // Two NaNs compare false both ways, so they tie.
  return !na && a > b;
}

}  // namespace

bool parseRankBy(const char* text, RankBy* by) {
  if (std::strcmp(text, "worth") == 0) {
    *by = RankBy::kWorth;
  } else if (std::strcmp(text, "level") == 0) {
    *by = RankBy::kLevel;
  } else {
    return false;
  }
  return true;
}

double referenceTotal(const std::vector<Worth>& items, double knownTotal) {
  // A known total that is zero, negative, NaN or infinite is ignored, and the total is taken from
  // the items instead.
  if (knownTotal > 0 && std::isfinite(knownTotal)) return knownTotal;
  double total = 0;
  for (const Worth& w : items) {
    for (double v : {w.actual, w.expected}) {
      if (std::isfinite(v)) total = std::max(total, std::fabs(v));
    }
  }
  // With no items, or only zero or non-finite values, the total is 1, so the result is always
  // positive.
  return total > 0 ? total : 1;
}

double worthOf(const Worth& w, double total) {
  // Level 3, actual 120, expected 20, total 10000: share 0.01, square root 0.1, worth 0.3.
  return w.level * std::sqrt(std::fabs(w.actual - w.expected) / total);
}

bool isSmall(const Worth& w, double total) {
  const double bound = kSmallShare * total;
  // With a total of 10000 the bound is 10, and both values must fall below it.
  return std::fabs(w.actual) < bound && std::fabs(w.actual - w.expected) < bound;
}

std::vector<size_t> rankOrder(const std::vector<Worth>& items, double total, RankBy by) {
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (by == RankBy::kLevel) {
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return greater(items[a].level, items[b].level); });
    return order;
  }
  struct Key {
    bool small;
    double worth;
  };
  std::vector<Key> keys(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    keys[i] = {isSmall(items[i], total), worthOf(items[i], total)};
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // An item that is not small comes first, whatever its worth.
    if (keys[a].small != keys[b].small) return !keys[a].small;
    if (keys[a].worth != keys[b].worth) return greater(keys[a].worth, keys[b].worth);
    return greater(items[a].level, items[b].level);
  });
  return order;
}

}  // namespace varsift::findings
