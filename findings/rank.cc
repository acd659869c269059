#include "rank.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace varsift::findings {

namespace {

// NaN ranks below every number.
bool greater(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na != nb) return nb;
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

double typicalValue(const std::vector<double>& values) {
  std::vector<double> v;
  for (double x : values) {
    if (std::isfinite(x) && x != 0) v.push_back(std::fabs(x));
  }
  if (v.empty()) return 1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double worthOf(const Worth& w) {
  return w.level * std::sqrt(std::fabs(w.actual - w.expected) / w.reference);
}

bool isSmall(const Worth& w) {
  const double bound = kSmallShare * w.reference;
  return std::fabs(w.actual) < bound && std::fabs(w.actual - w.expected) < bound;
}

std::vector<size_t> rankOrder(const std::vector<Worth>& items, RankBy by) {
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
    keys[i] = {isSmall(items[i]), worthOf(items[i])};
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (keys[a].small != keys[b].small) return !keys[a].small;
    if (keys[a].worth != keys[b].worth) return greater(keys[a].worth, keys[b].worth);
    return greater(items[a].level, items[b].level);
  });
  return order;
}

}  // namespace varsift::findings
