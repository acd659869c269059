#include "plan_lattice.h"

#include <algorithm>

namespace siftsql {

int32_t PlanNode::levelOf(int32_t d) const {
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == d) return levels[i];
  }
  return 0;
}

namespace {

// Every pair of `x` has a pair of `y` with the same dimension and a level at least as high.
bool covers(const PlanNode& y, const PlanNode& x) {
  for (size_t i = 0; i < x.dims.size(); ++i) {
    if (y.levelOf(x.dims[i]) < x.levels[i]) return false;
  }
  return true;
}

}  // namespace

PlanLattice::PlanLattice(const std::vector<int32_t>& levelCounts) {
  const int32_t u = static_cast<int32_t>(levelCounts.size());
  int32_t total = 0;
  for (int32_t c : levelCounts) total += c;
  lists_.resize(static_cast<size_t>(total) + 1);
  nodes_.push_back(PlanNode{});
  lists_[0].push_back(0);
  // As the kernel builds it: from the last node of the depth above to the first, each node's
  // group-by extended by every later dimension at level 1 (the highest dimension first), then
  // its last level raised by one; each new node goes to the front of its list.
  for (int32_t d = 1; d <= total; ++d) {
    std::vector<int32_t> created;
    const std::vector<int32_t> prev = lists_[d - 1];
    for (auto it = prev.rbegin(); it != prev.rend(); ++it) {
      const PlanNode base = nodes_[*it];
      const int32_t a = base.dims.empty() ? -1 : base.dims.back();
      const int32_t l = base.dims.empty() ? 0 : base.levels.back();
      for (int32_t b = u - 1; b > a; --b) {
        if (levelCounts[b] < 1) continue;
        PlanNode n = base;
        n.dims.push_back(b);
        n.levels.push_back(1);
        n.depth = d;
        n.finer.clear();
        n.coarser.clear();
        nodes_.push_back(std::move(n));
        created.push_back(static_cast<int32_t>(nodes_.size()) - 1);
      }
      if (a >= 0 && l < levelCounts[a]) {
        PlanNode n = base;
        n.levels.back() = l + 1;
        n.depth = d;
        n.finer.clear();
        n.coarser.clear();
        nodes_.push_back(std::move(n));
        created.push_back(static_cast<int32_t>(nodes_.size()) - 1);
      }
    }
    lists_[d].assign(created.rbegin(), created.rend());
  }
  for (int32_t d = 0; d < total; ++d) {
    for (int32_t x : lists_[d]) {
      for (int32_t y : lists_[d + 1]) {
        if (covers(nodes_[y], nodes_[x])) {
          nodes_[x].finer.push_back(y);
          nodes_[y].coarser.push_back(x);
        }
      }
    }
  }
}

std::string PlanLattice::name(int32_t i) const {
  const PlanNode& n = nodes_[i];
  if (n.dims.empty()) return "all";
  std::string s;
  for (size_t k = 0; k < n.dims.size(); ++k) {
    if (k) s += '_';
    s += 'd' + std::to_string(n.dims[k]) + 'l' + std::to_string(n.levels[k]);
  }
  return s;
}

}  // namespace siftsql
