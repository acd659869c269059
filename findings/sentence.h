// One sentence per finding: the cell, its actual against its expected value and their ratio,
// the effects the expected value rests on where they are known, and, for a coarse root whose
// deviation lies mostly in one contained cell, that cell.
//
//   "Consumer, West, 2024-07: 1,250 against 310 expected (x4.03); expected from West and
//    Consumer; almost all of it in Phones."
//
// A kind ("level shift", "spike", ...) follows the cell in parentheses when the finding is not
// a plain cell. Numbers have at most four significant digits, thousands grouped with commas.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "findings.h"

namespace varsift::findings {

struct Story {
  std::string kind;  // "" for a cell finding
  std::string cell;  // the root cell in words
  double actual = 0;
  double expected = 0;
  std::vector<std::string> effects;  // at most two, the weightiest first
  std::string mainChild;             // the contained cell that carries most of the deviation,
                                     // by the members that narrow the root
  double mainChildShare = 0;         // its share of the root's |actual - expected|
};

// A contained cell is named when it carries at least this share ("most of it") or
// kAlmostAllShare ("almost all of it") of the root's deviation.
inline constexpr double kMostShare = 0.5;
inline constexpr double kAlmostAllShare = 0.8;

std::string sentence(const Story& s);

// A number as sentences show it.
std::string sentenceNumber(double v);

// The root cell of a row in words: per dimension the member's own name (the last element of
// its path), dimensions the cell is aggregated over left out; "all cells" for the grand total.
std::string cellWords(const Row& row);

// The story of finding `f` of `grouping` over `rows` (no effects: the result does not hold
// them). The main child is the row contained in the root that deviates in the root's direction
// by the largest amount, when it carries at least kMostShare of the root's deviation; it is
// named by the members that narrow the root ("Jan" below "Ohio").
Story storyOf(const std::vector<Row>& rows, const Grouping& grouping, size_t f);

}  // namespace varsift::findings
