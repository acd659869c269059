// The order of findings: by what a deviation is worth, how surprising it is and how large it is
// in the measure's own units beside the cells it is compared with.
//
// Every finding is ranked by its root: its level (the standardized deviation the result ranks
// by), its actual and its expected value, and a reference: the typical value of the root's
// group-by (the grouping finds it as the median |value| of the result's rows of that group-by,
// the cells aggregated over the same dimensions to the same levels). Then
//   size  = |actual - expected| / reference
//   worth = level * sqrt(size)
// so a deviation three times a typical cell of its group-by outranks one of a few percent of a
// typical cell at a level three times higher, and cells of different group-bys (a month of one
// shop against a year of all shops) are weighed each against their own kind. A root whose value
// and |actual - expected| are both below kSmallShare of its reference is small; a small finding
// never leads: every finding that is not small ranks before it. Within each part the order is
// worth, then level, then the items' own order. RankBy::kLevel keeps the order of the result
// (level, then the items' own order).
#pragma once

#include <cstddef>
#include <vector>

namespace varsift::findings {

// What ranking reads of a finding's root.
struct Worth {
  double level = 0;
  double actual = 0;
  double expected = 0;
  double reference = 1;  // the typical value of the root's group-by (> 0)
};

enum class RankBy {
  kWorth,  // level and size in units (the default)
  kLevel,  // the level alone, as the result ranks its rows
};

// Below this share of its reference both in value and in deviation, a finding is small.
inline constexpr double kSmallShare = 0.01;

// "worth" or "level"; false for any other text.
bool parseRankBy(const char* text, RankBy* by);

// The median of the finite non-zero |values|; 1 when there is none.
double typicalValue(const std::vector<double>& values);

double worthOf(const Worth& w);
bool isSmall(const Worth& w);

// The positions of `items`, best first.
std::vector<size_t> rankOrder(const std::vector<Worth>& items, RankBy by);

}  // namespace varsift::findings
