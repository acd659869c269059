/*
 * Turns a finding's root row into a Story, and a Story into one sentence. storyOf takes the root
 * from the grouping and names its cell. It then scans every row for the contained cell whose
 * deviation in the root's direction is largest. sentence joins the cell, the numbers, their ratio,
 * the effects and that cell, with numbers formatted by sentenceNumber.
 */
#include "sentence.h"

#include <cmath>
#include <cstdio>

namespace varsift::findings {

namespace {

// Whether `outer` contains `inner` and is a different cell: in every dimension outer's path is
// empty or a prefix of inner's.
bool contains(const Row& outer, const Row& inner) {
  // Set once some dimension goes deeper than outer, so a row equal to outer does not count as
  // contained.
  bool finer = false;
  for (size_t k = 0; k < outer.paths.size(); ++k) {
    const auto& o = outer.paths[k];
    const auto& i = inner.paths[k];
    // Indexes inner.paths by outer's dimensions, so inner must have at least as many.
    if (o.size() > i.size()) return false;
    for (size_t j = 0; j < o.size(); ++j) {
      if (o[j] != i[j]) return false;
    }
    if (i.size() > o.size()) finer = true;
  }
  return finer;
}

// The members by which `inner` narrows `outer`.
std::string narrowing(const Row& outer, const Row& inner) {
  std::string out;
  for (size_t k = 0; k < outer.paths.size(); ++k) {
    if (inner.paths[k].size() <= outer.paths[k].size()) continue;
    if (!out.empty()) out += ", ";
    // Names the deepest member of inner in each dimension where it is narrower than outer.
    out += inner.paths[k].back();
  }
  return out;
}

std::string grouped(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // Puts a comma before each digit that has a multiple of three digits left: "1250000" becomes
    // "1,250,000".
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string sentenceNumber(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "no value" : (v > 0 ? "infinity" : "-infinity");
  char buf[64];
  const double a = std::fabs(v);
  if (a >= 1e3 && a < 1e15) {
    // Four significant digits, the rest zeros.
    const double unit = std::pow(10.0, std::floor(std::log10(a)) - 3);
    std::snprintf(buf, sizeof buf, "%.0f", std::round(a / unit) * unit);
    return (v < 0 ? "-" : "") + grouped(buf);
  }
  // Values below 1000 or from 1e15 up use %.4g, which can switch to exponent notation.
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

std::string cellWords(const Row& row) {
  std::string out;
  for (const auto& path : row.paths) {
    if (path.empty()) continue;
    if (!out.empty()) out += ", ";
    out += path.back();
  }
  return out.empty() ? "all cells" : out;
}

std::string sentence(const Story& s) {
  std::string out = s.cell;
  if (!s.kind.empty()) out += " (" + s.kind + ")";
  out += ": " + sentenceNumber(s.actual) + " against " + sentenceNumber(s.expected) + " expected";
  // The ratio is shown only when it is finite and positive, so a zero expected value or opposite
  // signs leave it out.
  if (s.expected != 0 && std::isfinite(s.actual / s.expected) && s.actual / s.expected > 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", s.actual / s.expected);
    out += std::string(" (x") + buf + ")";
  }
  if (!s.effects.empty()) {
    out += ", expected from " + s.effects[0];
    if (s.effects.size() > 1) out += " and " + s.effects[1];
  }
  // A share of 0.85 reads "almost all"; a share of 0.6 reads "most".
  if (!s.mainChild.empty() && s.mainChildShare >= kMostShare) {
    out += std::string(s.mainChildShare >= kAlmostAllShare ? "; almost all" : "; most") +
           " of it in " + s.mainChild;
  }
  return out + ".";
}

Story storyOf(const std::vector<Row>& rows, const Grouping& grouping, size_t f) {
  const Row& root = rows[grouping.findings[f].root];
  Story s;
  s.cell = cellWords(root);
  s.actual = root.value;
  s.expected = root.expected;
  const double deviation = root.value - root.expected;
  // With no deviation, or a non-finite one, the story names no contained cell.
  if (deviation == 0 || !std::isfinite(deviation)) return s;
  double best = 0;
  for (const Row& r : rows) {
    const double d = r.value - r.expected;
    // d / deviation is the row's share in the root's direction. Rows deviating the other way give
    // a negative share and are skipped. The share test runs before contains, so containment is
    // only checked for a better share.
    if (!(d / deviation > best) || !contains(root, r)) continue;
    best = d / deviation;
    s.mainChild = narrowing(root, r);
  }
  // A child can deviate more than the root itself, so the share is capped at 1.
  s.mainChildShare = std::min(best, 1.0);
  // Below kMostShare the name is dropped, but the share is kept.
  if (best < kMostShare) s.mainChild.clear();
  return s;
}

}  // namespace varsift::findings
