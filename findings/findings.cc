#include "findings.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

namespace varsift::findings {

namespace {

// A row with every path member replaced by the number of its path prefix within the
// dimension, so that two cells share a member (or an ancestor) exactly when the numbers agree.
struct Cell {
  std::vector<std::vector<int>> nodes;  // per dimension, one number per path element
  int depth = 0;                        // path elements over all dimensions
  int direction = 0;                    // sign of value - expected; 0 for none or NaN
  double deviation = 0;                 // |value - expected|
  double logDeviation = 0;              // |symLog(value) - symLog(expected)|
};

// ln(1 + v) for v >= 0 and -ln(1 - v) below: the log the model fits in.
double symLog(double v) {
  return v >= 0 ? std::log1p(v) : -std::log1p(-v);
}

std::vector<Cell> numberCells(const std::vector<Row>& rows) {
  const size_t dims = rows.empty() ? 0 : rows[0].paths.size();
  std::vector<std::map<std::pair<int, std::string>, int>> prefixes(dims);
  std::vector<Cell> cells(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.paths.size() != dims) {
      throw std::invalid_argument("findings: row " + std::to_string(i) + " has " +
                                  std::to_string(row.paths.size()) + " dimensions, not " +
                                  std::to_string(dims));
    }
    Cell& c = cells[i];
    c.nodes.resize(dims);
    for (size_t k = 0; k < dims; ++k) {
      int parent = -1;
      for (const std::string& name : row.paths[k]) {
        auto [it, added] =
            prefixes[k].try_emplace({parent, name}, static_cast<int>(prefixes[k].size()));
        parent = it->second;
        c.nodes[k].push_back(parent);
      }
      c.depth += static_cast<int>(row.paths[k].size());
    }
    const double d = row.value - row.expected;
    c.direction = d > 0 ? 1 : (d < 0 ? -1 : 0);
    c.deviation = std::fabs(d);
    c.logDeviation = std::fabs(symLog(row.value) - symLog(row.expected));
  }
  return cells;
}

// Whether row a ranks above row b: larger magnitude (NaN below every number), then earlier.
bool outranks(const std::vector<Row>& rows, size_t a, size_t b) {
  const double ma = rows[a].magnitude, mb = rows[b].magnitude;
  const bool na = std::isnan(ma), nb = std::isnan(mb);
  if (na != nb) return nb;
  if (!na && ma != mb) return ma > mb;
  return a < b;
}

// Whether `outer` contains `inner` and is a different cell.
bool containsStrictly(const Cell& outer, const Cell& inner) {
  if (outer.depth >= inner.depth) return false;
  for (size_t k = 0; k < outer.nodes.size(); ++k) {
    const size_t lo = outer.nodes[k].size();
    if (lo > inner.nodes[k].size()) return false;
    if (lo > 0 && inner.nodes[k][lo - 1] != outer.nodes[k][lo - 1]) return false;
  }
  return true;
}

// Whether the cells differ in exactly one dimension, as two children of one parent there.
bool siblings(const Cell& a, const Cell& b) {
  int differing = 0;
  for (size_t k = 0; k < a.nodes.size(); ++k) {
    const std::vector<int>& x = a.nodes[k];
    const std::vector<int>& y = b.nodes[k];
    if (x.size() != y.size()) return false;
    if (x.empty() || x.back() == y.back()) continue;
    if (x.size() >= 2 && x[x.size() - 2] != y[y.size() - 2]) return false;
    ++differing;
  }
  return differing == 1;
}

}  // namespace

const char* linkName(Link link) {
  switch (link) {
    case Link::kRoot:
      return "root";
    case Link::kCoarser:
      return "coarser";
    case Link::kSibling:
      return "sibling";
    case Link::kRun:
      return "run";
  }
  return "";
}

Grouping groupFindings(const std::vector<Row>& rows, const Rules& rules) {
  const std::vector<Cell> cells = numberCells(rows);
  const size_t n = rows.size();
  Grouping out;
  out.rows.resize(n);

  // The explaining row of every row: the most specific, then the best ranked. Rows are placed
  // finest first and, within a depth, best first, so that every row that may explain a row is
  // placed before it: a sibling is pushed only by a deviating cell, not by another echo.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (cells[a].depth != cells[b].depth) return cells[a].depth > cells[b].depth;
    return outranks(rows, a, b);
  });
  for (size_t x : order) {
    Placement& p = out.rows[x];
    p.via = x;
    const Cell& cx = cells[x];
    if (cx.direction == 0) continue;
    for (size_t d = 0; d < n; ++d) {
      const Cell& cd = cells[d];
      if (d == x || cd.direction == 0) continue;
      Link link;
      if (cd.direction == cx.direction && containsStrictly(cx, cd) &&
          cd.deviation >= rules.coarserShare * cx.deviation) {
        link = Link::kCoarser;
      } else if (cd.direction == -cx.direction && cd.logDeviation > cx.logDeviation &&
                 cd.deviation > cx.deviation && outranks(rows, d, x) &&
                 out.rows[d].link != Link::kSibling && siblings(cd, cx)) {
        link = Link::kSibling;
      } else {
        continue;
      }
      const bool better = p.link == Link::kRoot || cd.depth > cells[p.via].depth ||
                          (cd.depth == cells[p.via].depth && outranks(rows, d, p.via));
      if (better) {
        p.link = link;
        p.via = d;
      }
    }
  }

  // Roots: every link leads to a finer cell or to a higher ranked sibling, so the walk ends.
  std::vector<size_t> rootOf(n);
  for (size_t x = 0; x < n; ++x) {
    size_t r = x;
    while (out.rows[r].link != Link::kRoot) r = out.rows[r].via;
    rootOf[x] = r;
  }
  std::vector<size_t> roots;
  for (size_t x = 0; x < n; ++x) {
    if (rootOf[x] == x) roots.push_back(x);
  }
  // The roots in the result's order first, so that ties keep it.
  std::stable_sort(roots.begin(), roots.end(),
                   [&](size_t a, size_t b) { return outranks(rows, a, b); });
  std::vector<Worth> worths;
  for (size_t r : roots) worths.push_back({rows[r].magnitude, rows[r].value, rows[r].expected});
  // Every row, coarse cells folded into a finding included, stands in for the cube's total.
  std::vector<Worth> all;
  for (const Row& r : rows) all.push_back({r.magnitude, r.value, r.expected});
  const double total = referenceTotal(all, rules.total);
  const std::vector<size_t> ranked = rankOrder(worths, total, rules.rankBy);
  std::vector<size_t> findingOfRoot(n, 0);
  for (size_t i = 0; i < ranked.size(); ++i) {
    const size_t r = roots[ranked[i]];
    const Worth& w = worths[ranked[i]];
    findingOfRoot[r] = i;
    out.findings.push_back({r, rows[r].magnitude, worthOf(w, total), isSmall(w, total), {}});
  }
  for (size_t x = 0; x < n; ++x) {
    const size_t f = findingOfRoot[rootOf[x]];
    out.rows[x].finding = f;
    if (rootOf[x] != x) out.findings[f].folded.push_back(x);
  }
  return out;
}

}  // namespace varsift::findings
