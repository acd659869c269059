// Literal: a group-by, as a list of (cube-by dimension, level) pairs in ascending dimension
// order. Level 1 is the coarsest level below "All"; a dimension that is not in the list is
// aggregated to "All".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class AggInfo;

class Literal {
 public:
  Literal() = default;
  // levels may be empty: every level is then 1.
  Literal(std::vector<int32_t> dims, std::vector<int32_t> levels = {});

  // Reads "(dimension separator)..." with 1-based dimension numbers; the separator is the next
  // non-blank character, and after "^" a level and a further separator follow. A dimension 0
  // or the end of the text ends the list. Pairs are kept in dimension order.
  static Literal parse(std::string_view text);

  int32_t length() const { return static_cast<int32_t>(dims_.size()); }
  bool empty() const { return dims_.empty(); }
  int32_t dim(int i) const { return dims_[i]; }
  int32_t level(int i) const { return levels_[i]; }
  const std::vector<int32_t>& dims() const { return dims_; }
  const std::vector<int32_t>& levels() const { return levels_; }
  // Sum of the levels: the literal's depth in the lattice.
  int32_t depth() const;
  // The first k pairs; k above the length raises 8200 with "Literal(): len > lit.lenth()".
  Literal first(int32_t k) const;
  // A copy extended by (dim, level) at the end.
  Literal extended(int32_t dim, int32_t level) const;

  // "L" followed by the global numbers (level offset of the dimension - 1 + level) of the pairs,
  // from the level offsets of `info` (the current aggregation info when nullptr). Cached.
  const std::string& text(const AggInfo* info = nullptr) const;

  // Raises 8200 unless every dimension is a cube-by dimension of `info` and every level lies
  // in 1 .. level count - 1.
  void check(const AggInfo& info, const char* what) const;

  bool operator==(const Literal& o) const { return dims_ == o.dims_ && levels_ == o.levels_; }

 private:
  std::vector<int32_t> dims_;
  std::vector<int32_t> levels_;
  mutable std::string text_;
};

// Every pair of b has a pair of a with the same dimension and a level at least as high.
bool covers(const Literal& a, const Literal& b);
// k = the number of leading pairs of a and b that agree. False when k is 0; true when k is a's
// length; otherwise false, and `out` (when given) receives the first k pairs of b.
bool prefix(const Literal& a, const Literal& b, Literal* out = nullptr);
// The pairs of a that have no equal pair in b.
Literal minus(const Literal& a, const Literal& b);
// t and d have the same length and every dimension of d occurs in t.
bool sameDimensions(const Literal& t, const Literal& d);
// Whether a node sorted by `order` is already in the order of `lit`'s keys.
bool startsWith(const std::optional<Literal>& order, const Literal& lit);
// How many leading key words of `lit` the cells of a node sorted by `order` are in order on,
// once projected onto `lit`: the pairs equal to the leading pairs of `order`, then one more
// where `lit` holds the next pair's dimension on a coarser level and climbing from the finer
// level to the coarser keeps the order of member numbers (keepsOrder(dimension, from, to)).
int32_t sortedPrefix(const std::optional<Literal>& order, const Literal& lit,
                     const std::function<bool(int32_t, int32_t, int32_t)>& keepsOrder);

// The mapping of a key of node P onto a key of node N: for each pair of N its position in P's
// key and the number of levels to climb.
struct Projection {
  std::vector<int32_t> pos;
  std::vector<int32_t> climb;
  std::vector<int32_t> dims;  // N's dimensions (cube-by numbers)
  bool identity = false;      // N's key is P's key unchanged
};
// P must cover N; otherwise raises 8200.
Projection projection(const Literal& p, const Literal& n);
