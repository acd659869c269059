// The lattice of group-bys in the kernel's order: the nodes of each depth in the order the
// kernel computes them, and each node's finer nodes (the parents its effect is taken out of)
// and coarser nodes in that order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace siftsql {

struct PlanNode {
  std::vector<int32_t> dims;     // cube dimensions in the group-by, ascending
  std::vector<int32_t> levels;   // level of each, 1 = the coarsest below "All"
  int32_t depth = 0;             // sum of the levels
  std::vector<int32_t> finer;    // nodes one level more detailed that cover this one
  std::vector<int32_t> coarser;  // nodes one level coarser that this one covers
  // The level of dimension `d` in the node, 0 when the node aggregates it away.
  int32_t levelOf(int32_t d) const;
};

class PlanLattice {
 public:
  // `levelCounts`: per dimension the number of levels below "All" (its level columns).
  explicit PlanLattice(const std::vector<int32_t>& levelCounts);

  int32_t topDepth() const { return static_cast<int32_t>(lists_.size()) - 1; }
  const std::vector<int32_t>& list(int32_t depth) const { return lists_[depth]; }
  const PlanNode& node(int32_t i) const { return nodes_[i]; }
  int32_t size() const { return static_cast<int32_t>(nodes_.size()); }
  // The most detailed node (every dimension at its leaf level).
  int32_t top() const { return lists_.back().front(); }
  // A short name of the node for tables: "all" or "d0l2_d1l1".
  std::string name(int32_t i) const;

 private:
  std::vector<PlanNode> nodes_;
  std::vector<std::vector<int32_t>> lists_;
};

}  // namespace siftsql
