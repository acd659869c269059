// How the value of a member follows from the level-0 members of its dimension: the unary
// operators of an outline, folded child by child in outline order.
#ifndef VARSIFT_SERVER_CONSOLIDATION_H_
#define VARSIFT_SERVER_CONSOLIDATION_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "outline.h"

namespace varsift::server {

// A cell value, or missing.
struct CellValue {
  bool present = false;
  double value = 0;
};

// Folds one child, with its operator, into the running value of its parent. The running value
// starts missing. + and - skip a missing child (missing - x is -x); *, / and % give missing when
// either side is missing, / and % also for a zero divisor; ~ and ^ leave the running value as
// it is. A result beyond the double range is missing too.
CellValue ConsolidateChild(int op, CellValue running, CellValue child);

// The order in which a cell's dimensions consolidate, first to last: the sparse dimensions, the
// other dense ones, the time dimension, then the accounts dimension, each group in outline order.
// Non-additive members of a later dimension are thus folded over totals of the earlier ones (a
// ratio in the accounts dimension is a ratio of totals). Returns positions among
// outline.cell_dims().
std::vector<int> ConsolidationOrder(const Outline& outline);

// The member whose value a member shows: a shared instance its base, a label-only parent its first
// child (repeatedly).
int32_t ValueMember(const Outline& outline, int32_t member);

// Values of level-0 members of one dimension, indexed by their offset from the dimension member.
// Clearing is O(1).
class LeafValues {
 public:
  explicit LeafValues(size_t range) : value_(range), stamp_(range, 0) {}
  void Clear();
  void Set(size_t offset, double value) {
    value_[offset] = value;
    stamp_[offset] = epoch_;
  }
  CellValue Get(size_t offset) const {
    return stamp_[offset] == epoch_ ? CellValue{true, value_[offset]} : CellValue{};
  }

 private:
  std::vector<double> value_;
  std::vector<uint32_t> stamp_;
  uint32_t epoch_ = 1;
};

// The selected members of one dimension of a report, and how each follows from the level-0
// members of the dimension. A member whose consolidating subtree only adds and subtracts is
// additive: its value is a weighted sum of level-0 members (weights +1 and -1, added up over every
// path) and is missing only when all of them are. Its selections are found through Find, from the
// level-0 member up. Any other member is non-additive and is folded child by child over the values
// of one group of level-0 members (Evaluate).
class DimConsolidation {
 public:
  struct Entry {
    uint32_t sel;
    double weight;
  };

  // sels: the selected members (base members), in the order that numbers them.
  DimConsolidation(const Outline& outline, int dim, const std::vector<int32_t>& sels);

  // Member index of the dimension member; level-0 members are addressed by their offset from it.
  int32_t first() const { return first_; }
  size_t range() const { return range_; }
  size_t selection_count() const { return sel_count_; }
  bool additive() const { return folds_.empty(); }

  // The additive selections a level-0 member adds to, with its weight in each.
  std::pair<const Entry*, const Entry*> Find(int32_t member) const {
    uint32_t i = static_cast<uint32_t>(member - first_);
    if (member < first_ || i + 1 >= offset_.size()) return {nullptr, nullptr};
    return {entries_.data() + offset_[i], entries_.data() + offset_[i + 1]};
  }
  // The level-0 member when the dimension's only selection is that one member, else -1.
  int32_t SingleLeaf() const {
    if (entries_.size() != 1 || entries_[0].weight != 1.0 || !folds_.empty()) return -1;
    size_t i = 0;
    while (offset_[i + 1] == 0) ++i;
    return first_ + static_cast<int32_t>(i);
  }
  // Whether any selection reads this level-0 member (offset from first()).
  bool Needed(size_t offset) const { return needed_[offset] != 0; }

  // The non-additive selections: their selection numbers, and their values over one group.
  size_t fold_count() const { return folds_.size(); }
  uint32_t fold_selection(size_t i) const { return folds_[i].first; }
  CellValue EvaluateFold(size_t i, const LeafValues& values) const {
    return Evaluate(folds_[i].second, values);
  }

 private:
  struct Node {
    bool fold = false;
    std::vector<std::pair<uint32_t, double>> terms;      // additive: leaf offset, weight
    std::vector<std::pair<uint8_t, uint32_t>> children;  // fold: operator, node
  };

  bool IsAdditive(int32_t member);
  void Expand(int32_t member, double weight, std::vector<std::pair<int32_t, double>>* leaves);
  // An additive member's level-0 members (offsets) with their summed weights; marks
  // them needed.
  std::vector<std::pair<uint32_t, double>> Leaves(int32_t member);
  uint32_t Build(int32_t member);
  CellValue Evaluate(uint32_t node, const LeafValues& values) const;

  const Outline& outline_;
  int32_t first_ = 0;
  size_t range_ = 0;
  size_t sel_count_ = 0;
  std::vector<uint32_t> offset_;  // size range + 1
  std::vector<Entry> entries_;
  std::vector<uint8_t> needed_;
  std::vector<int8_t> additive_;  // per offset: -1 unknown, 0 no, 1 yes
  std::vector<int32_t> node_of_;  // per offset: node index or -1; empty while no fold is built
  std::vector<Node> nodes_;
  std::vector<std::pair<uint32_t, uint32_t>> folds_;  // selection, node
};

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_CONSOLIDATION_H_
