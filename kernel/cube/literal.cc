/*
 * Implements literals and the comparisons between them. Most functions walk two literals' pairs in
 * step, which only works because both keep ascending dimension order. Parse establishes that
 * order, check verifies it, and text caches the printed form.
 */
#include "cube/literal.h"

#include <algorithm>
#include <numeric>
#include <sstream>

#include "cube/agg_info.h"
#include "kavf_exception.h"
#include "message_ids.h"

Literal::Literal(std::vector<int32_t> dims, std::vector<int32_t> levels)
    : dims_(std::move(dims)), levels_(std::move(levels)) {
  if (levels_.empty()) levels_.assign(dims_.size(), 1);
}

Literal Literal::parse(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (;;) {
    int64_t d = 0;
    // A failed read or a dimension number 0 ends the list.
    if (!(in >> d) || d == 0) break;
    char sep = 0;
    int64_t level = 1;
    bool more = static_cast<bool>(in >> sep);
    // E.g. "2^3,1" reads the pair (dim 1, level 3), then separator ',', then 1 with no separator
    // after it, giving (0,1). Sorted, that is dims [0,1] and levels [1,3].
    if (more && sep == '^') {
      // A "^" without a number gives level 0. The failed read also makes the next separator read
      // fail, so this pair is the last.
      if (!(in >> level)) level = 0;
      more = static_cast<bool>(in >> sep);
    }
    pairs.emplace_back(static_cast<int32_t>(d - 1), static_cast<int32_t>(level));
    if (!more) break;
  }
  // A stable sort, so repeated dimensions keep their text order; check later rejects such repeats.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int32_t> dims, levels;
  for (auto& [d, l] : pairs) {
    dims.push_back(d);
    levels.push_back(l);
  }
  return Literal(std::move(dims), std::move(levels));
}

int32_t Literal::depth() const {
  return std::accumulate(levels_.begin(), levels_.end(), 0);
}

Literal Literal::first(int32_t k) const {
  if (k > length()) KAVFException::raise(msg::kInternal, "Literal(): len > lit.lenth()");
  return Literal(std::vector<int32_t>(dims_.begin(), dims_.begin() + k),
                 std::vector<int32_t>(levels_.begin(), levels_.begin() + k));
}

Literal Literal::extended(int32_t dim, int32_t level) const {
  Literal l = *this;
  l.dims_.push_back(dim);
  l.levels_.push_back(level);
  // The copy carries this literal's cached text, which no longer fits the longer pair list.
  l.text_.clear();
  return l;
}

const std::string& Literal::text(const AggInfo* info) const {
  // The text is built once, with whichever info the first call used. Later calls return the cache
  // even when given a different info.
  if (!text_.empty()) return text_;
  if (!info) info = currentAggInfo();
  text_ = "L";
  for (int i = 0; i < length(); ++i) {
    // A dimension outside info's cube-by range takes offset 0. E.g. offset 5 and level 2 give "6",
    // and the numbers are joined with no separator.
    int32_t offset =
        info && dims_[i] >= 0 && dims_[i] < info->numCubeBy() ? info->levelOffset(dims_[i]) : 0;
    text_ += std::to_string(offset - 1 + levels_[i]);
  }
  return text_;
}

void Literal::check(const AggInfo& info, const char* what) const {
  for (int i = 0; i < length(); ++i) {
    int32_t d = dims_[i];
    // Comparing with the previous dimension catches repeats only because the pairs are sorted.
    if (d < 0 || d >= info.numCubeBy() || levels_[i] < 1 || levels_[i] >= info.levelCount(d) ||
        (i > 0 && d == dims_[i - 1])) {
      KAVFException::raise(msg::kInternal, std::string(what) + ": no such group-by: dimension " +
                                               std::to_string(d + 1) + " level " +
                                               std::to_string(levels_[i]));
    }
  }
}

bool covers(const Literal& a, const Literal& b) {
  int i = 0;
  for (int j = 0; j < b.length(); ++j) {
    while (i < a.length() && a.dim(i) < b.dim(j)) ++i;
    if (i == a.length() || a.dim(i) != b.dim(j) || a.level(i) < b.level(j)) return false;
  }
  return true;
}

bool prefix(const Literal& a, const Literal& b, Literal* out) {
  int k = 0;
  int n = std::min(a.length(), b.length());
  while (k < n && a.dim(k) == b.dim(k) && a.level(k) == b.level(k)) ++k;
  // E.g. a = (0,1)(1,2) and b = (0,1)(1,1)(2,1) agree on one pair: out gets (0,1) and the result
  // is false.
  if (k == 0) return false;
  if (k == a.length()) return true;
  if (out) *out = b.first(k);
  return false;
}

Literal minus(const Literal& a, const Literal& b) {
  std::vector<int32_t> dims, levels;
  for (int i = 0; i < a.length(); ++i) {
    bool found = false;
    for (int j = 0; j < b.length() && !found; ++j) {
      // A pair matches only on both dimension and level, so (0,2) minus (0,1) keeps (0,2).
      found = a.dim(i) == b.dim(j) && a.level(i) == b.level(j);
    }
    if (!found) {
      dims.push_back(a.dim(i));
      levels.push_back(a.level(i));
    }
  }
  return Literal(std::move(dims), std::move(levels));
}

bool sameDimensions(const Literal& t, const Literal& d) {
  if (t.length() != d.length()) return false;
  // Only membership is tested, so repeated dimensions in d are not detected.
  for (int32_t x : d.dims()) {
    if (std::find(t.dims().begin(), t.dims().end(), x) == t.dims().end()) return false;
  }
  return true;
}

bool startsWith(const std::optional<Literal>& order, const Literal& lit) {
  if (lit.empty()) return true;  // one cell: every order is its order
  // prefix(lit, order) is true only when lit is a leading part of order.
  return order && prefix(lit, *order);
}

int32_t sortedPrefix(const std::optional<Literal>& order, const Literal& lit,
                     const std::function<bool(int32_t, int32_t, int32_t)>& keepsOrder) {
  if (!order) return 0;
  const int32_t n = std::min(order->length(), lit.length());
  int32_t k = 0;
  while (k < n && order->dim(k) == lit.dim(k) && order->level(k) == lit.level(k)) ++k;
  // E.g. order (0,2)(1,2) and lit (0,2)(1,1): one equal pair, then dimension 1 climbs from 2 to 1.
  // If keepsOrder(1,2,1) holds the result is 2; otherwise it is 1.
  if (k < n && order->dim(k) == lit.dim(k) && order->level(k) > lit.level(k) &&
      keepsOrder(lit.dim(k), order->level(k), lit.level(k))) {
    ++k;
  }
  return k;
}

Projection projection(const Literal& p, const Literal& n) {
  Projection pr;
  int i = 0;
  for (int j = 0; j < n.length(); ++j) {
    while (i < p.length() && p.dim(i) < n.dim(j)) ++i;
    if (i == p.length() || p.dim(i) != n.dim(j) || p.level(i) < n.level(j)) {
      KAVFException::raise(msg::kInternal,
                           "projection: " + p.text() + " does not cover " + n.text());
    }
    // E.g. P = (0,2)(1,1)(2,3) and N = (0,1)(2,3) give pos [0,2], climb [1,0] and dims [0,2].
    pr.pos.push_back(i);
    pr.climb.push_back(p.level(i) - n.level(j));
    pr.dims.push_back(n.dim(j));
  }
  // Every pair of N has matched a pair of P, so equal lengths mean equal dimensions. Identity then
  // needs only zero climbs.
  pr.identity = n.length() == p.length();
  for (int j = 0; j < n.length() && pr.identity; ++j) pr.identity = pr.climb[j] == 0;
  return pr;
}
