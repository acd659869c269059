// The order of findings: by what a deviation is worth, how surprising it is and how large it is
// in the measure's own units.
//
// Every finding is ranked by its root: its level (the standardized deviation the result ranks
// by), its actual and its expected value. One reference serves the whole run, the total: the
// cube's total of the measure where the caller knows it, else the largest |actual| or
// |expected| among the items ranked (a coarse cell of the result stands in for the cube).
//   share = |actual - expected| / total
//   worth = level * sqrt(share)
// The square root weighs size less than surprise: a deviation a hundred times larger in units
// gains the same as a level ten times higher. A finding is small when both |actual| and
// |actual - expected| are below kSmallShare of the total; a small finding never leads: every
// finding that is not small ranks before it. Within each part the order is worth, then level,
// then the items' own order. RankBy::kLevel keeps the order of the result (level, then the
// items' own order).
#pragma once

#include <cstddef>
#include <vector>

namespace varsift::findings {

// What ranking reads of a finding's root.
struct Worth {
  double level = 0;
  double actual = 0;
  double expected = 0;
};

enum class RankBy {
  kWorth,  // level and size in units (the default)
  kLevel,  // the level alone, as the result ranks its rows
};

// Below this share of the total both in value and in deviation, a finding is small.
inline constexpr double kSmallShare = 0.001;

// "worth" or "level"; false for any other text.
bool parseRankBy(const char* text, RankBy* by);

// The total of the run: `knownTotal` when above 0, else the largest |actual| or |expected| of
// the items, else 1.
double referenceTotal(const std::vector<Worth>& items, double knownTotal = 0);

double worthOf(const Worth& w, double total);
bool isSmall(const Worth& w, double total);

// The positions of `items`, best first.
std::vector<size_t> rankOrder(const std::vector<Worth>& items, double total, RankBy by);

}  // namespace varsift::findings
