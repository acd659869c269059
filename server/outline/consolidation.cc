/*
 * Derives member values from the level-0 values of one dimension. ConsolidateChild applies one
 * unary operator, ConsolidationOrder ranks a cell's dimensions, and ValueMember follows shared and
 * label-only members to the member that holds the value. LeafValues is a value array that is
 * cleared by advancing an epoch. DimConsolidation splits the selected members of a dimension into
 * two kinds. Additive ones go into a per-leaf index of (selection, weight) entries that Find
 * reads. Non-additive ones become a tree of Nodes that Evaluate folds. The memo tables additive_
 * and node_of_, indexed by offset from first_, are shared by IsAdditive, Leaves and Build, so each
 * member is analysed once.
 */
#include "consolidation.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "olap_api.h"

namespace varsift::server {

CellValue ConsolidateChild(int op, CellValue running, CellValue child) {
  // r holds the result of *, / and %, which share the finiteness check after the switch; + and -
  // return directly.
  double r;
  switch (op) {
    case ESS_CONSOL_ADD:
      if (!child.present) return running;
      // When the running value is still missing, the child's value starts it; with - a first child
      // of 3 gives -3.
      return {true, running.present ? running.value + child.value : child.value};
    case ESS_CONSOL_SUB:
      if (!child.present) return running;
      return {true, running.present ? running.value - child.value : -child.value};
    case ESS_CONSOL_MULT:
      if (!running.present || !child.present) return {};
      r = running.value * child.value;
      break;
    case ESS_CONSOL_DIV:
      if (!running.present || !child.present || child.value == 0) return {};
      r = running.value / child.value;
      break;
    case ESS_CONSOL_PERCENT:
      if (!running.present || !child.present || child.value == 0) return {};
      // Example: a running value of 10 and a child of 4 give 10 / 4 * 100 = 250.
      r = running.value / child.value * 100;
      break;
    default:  // ~ and ^ take no part
      return running;
  }
  // An overflow such as 1e300 * 1e300 yields infinity and is turned into missing.
  if (!std::isfinite(r)) return {};
  return {true, r};
}

std::vector<int> ConsolidationOrder(const Outline& outline) {
  const std::vector<int>& dims = outline.cell_dims();
  // Type is tested before storage, so a sparse time dimension still ranks 2. Example: cell
  // dimensions Year (time), Measures (accounts), Product (sparse) and Scenario (dense) at
  // positions 0 to 3 give the order 2, 3, 0, 1.
  auto rank = [&](int position) {
    const OutlineDimension& d = outline.dims[dims[position]];
    if (d.type == ESS_DIMTYPE_ACCOUNTS) return 3;
    if (d.type == ESS_DIMTYPE_TIME) return 2;
    return d.storage == ESS_DIMSTORAGE_DENSE ? 1 : 0;
  };
  std::vector<int> order(dims.size());
  std::iota(order.begin(), order.end(), 0);
  // stable_sort keeps outline order within equal ranks.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return rank(a) < rank(b); });
  return order;
}

int32_t ValueMember(const Outline& outline, int32_t member) {
  // Loops until it reaches a member that is neither shared nor a label-only parent; a label-only
  // member without children is returned itself. Example: a shared instance of label-only X whose
  // first child is Y gives Y.
  while (true) {
    const OutlineMember& m = outline.members[member];
    if (m.is_shared()) {
      member = m.base;
    } else if (m.storage == ESS_STORAGE_LABEL_ONLY && m.first_child >= 0) {
      member = m.first_child;
    } else {
      return member;
    }
  }
}

void LeafValues::Clear() {
  // Advancing epoch_ makes every old stamp stale, so all values read as missing without touching
  // the arrays. Only when the 32-bit counter wraps to 0 are the stamps zeroed and the epoch
  // restarted at 1, because 0 is the stamp of a value never set.
  if (++epoch_ == 0) {
    std::fill(stamp_.begin(), stamp_.end(), 0);
    epoch_ = 1;
  }
}

DimConsolidation::DimConsolidation(const Outline& outline, int dim,
                                   const std::vector<int32_t>& sels)
    : outline_(outline), sel_count_(sels.size()) {
  first_ = outline.dims[dim].root;
  // The dimension's members occupy first_ up to subtree_end, so an offset from first_ addresses
  // any of them.
  range_ = static_cast<size_t>(outline.members[first_].subtree_end - first_);
  // These tables must be sized before IsAdditive, Leaves and Build write to them by offset.
  needed_.assign(range_, 0);
  additive_.assign(range_, -1);
  struct Item {
    int32_t leaf;
    uint32_t sel;
    double weight;
  };
  std::vector<Item> items;
  for (size_t s = 0; s < sels.size(); ++s) {
    int32_t m = sels[s];
    if (!IsAdditive(m)) {
      folds_.push_back({static_cast<uint32_t>(s), Build(m)});
      continue;
    }
    // Each additive selection contributes one (leaf, selection, weight) item per distinct leaf;
    // non-additive selections get a node instead. Example: selection 0 = L1 + L2 and selection 1 =
    // L2 give the items (L1,0,1), (L2,0,1) and (L2,1,1).
    for (const auto& [leaf, w] : Leaves(m)) {
      items.push_back({first_ + static_cast<int32_t>(leaf), static_cast<uint32_t>(s), w});
    }
  }
  // Sorting by leaf, then selection, groups each leaf's entries so they can be packed per offset.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.leaf != b.leaf ? a.leaf < b.leaf : a.sel < b.sel;
  });
  offset_.assign(range_ + 1, 0);
  entries_.reserve(items.size());
  size_t k = 0;
  // Every offset gets a start, including offsets with no entries, so the entries of offset i are
  // entries_[offset_[i]] up to entries_[offset_[i+1]]. In the example above, L1 gets entries 0 to
  // 1 and L2 gets entries 1 to 3.
  for (size_t i = 0; i < range_; ++i) {
    offset_[i] = static_cast<uint32_t>(entries_.size());
    while (k < items.size() && items[k].leaf == first_ + static_cast<int32_t>(i)) {
      entries_.push_back({items[k].sel, items[k].weight});
      ++k;
    }
  }
  offset_[range_] = static_cast<uint32_t>(entries_.size());
}

bool DimConsolidation::IsAdditive(int32_t member) {
  // A shared instance is resolved to its base, so the memo is keyed by base members only.
  const OutlineMember* m = &outline_.members[member];
  if (m->is_shared()) {
    member = m->base;
    m = &outline_.members[member];
  }
  int8_t& known = additive_[member - first_];
  if (known >= 0) return known != 0;
  bool additive = true;
  // A label-only parent shows its first child, so it is additive exactly when that child is. For
  // other members, ~ and ^ children are skipped, + and - children must themselves be additive, and
  // any *, / or % child makes the member non-additive. A level-0 member has no children and is
  // additive.
  if (m->first_child >= 0 && m->storage == ESS_STORAGE_LABEL_ONLY) {
    additive = IsAdditive(m->first_child);
  } else {
    for (int32_t c = m->first_child; c >= 0 && additive; c = outline_.members[c].next_sibling) {
      switch (outline_.members[c].consolidation) {
        case ESS_CONSOL_ADD:
        case ESS_CONSOL_SUB:
          additive = IsAdditive(c);
          break;
        case ESS_CONSOL_IGNORE:
        case ESS_CONSOL_NEVER:
          break;
        default:
          additive = false;
      }
    }
  }
  // The answer is stored only after the children are checked, because the memo entry is written
  // here and not before the recursion.
  additive_[member - first_] = additive ? 1 : 0;
  return additive;
}

void DimConsolidation::Expand(int32_t member, double weight,
                              std::vector<std::pair<int32_t, double>>* leaves) {
  const OutlineMember& m = outline_.members[member];
  // A member reached through several paths gets one entry per path; Leaves adds them up.
  if (m.is_shared()) return Expand(m.base, weight, leaves);
  if (m.first_child < 0) {
    leaves->push_back({member, weight});
    return;
  }
  // A label-only parent takes its first child's leaves with the same weight.
  if (m.storage == ESS_STORAGE_LABEL_ONLY) return Expand(m.first_child, weight, leaves);
  for (int32_t c = m.first_child; c >= 0; c = outline_.members[c].next_sibling) {
    switch (outline_.members[c].consolidation) {
      case ESS_CONSOL_ADD:
        Expand(c, weight, leaves);
        break;
      case ESS_CONSOL_SUB:
        // The sign flips at each - edge. Example: with P = +A -B and B = +C -D, the leaves are
        // A:+1, C:-1 and D:+1.
        Expand(c, -weight, leaves);
        break;
      default:  // only additive subtrees are expanded; ~ and ^ take no part
        break;
    }
  }
}

std::vector<std::pair<uint32_t, double>> DimConsolidation::Leaves(int32_t member) {
  std::vector<std::pair<int32_t, double>> paths;
  Expand(member, 1.0, &paths);
  // Sorting puts equal leaves next to each other. Example: T = +A +S, where S is a shared instance
  // of A, yields A twice and a summed weight of 2.
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<uint32_t, double>> leaves;
  for (size_t i = 0; i < paths.size();) {
    double w = 0;
    size_t j = i;
    for (; j < paths.size() && paths[j].first == paths[i].first; ++j) w += paths[j].second;
    // A weight of 0 (a member added and subtracted) still makes the value present: A - A is 0.
    const auto leaf = static_cast<uint32_t>(paths[i].first - first_);
    leaves.push_back({leaf, w});
    needed_[leaf] = 1;
    i = j;
  }
  return leaves;
}

uint32_t DimConsolidation::Build(int32_t member) {
  // Nodes are memoised by base-member offset; node_of_ is allocated on the first call, so it stays
  // empty while every selection is additive.
  member = outline_.members[member].is_shared() ? outline_.members[member].base : member;
  const size_t off = static_cast<size_t>(member - first_);
  if (node_of_.empty()) node_of_.assign(range_, -1);
  if (node_of_[off] >= 0) return static_cast<uint32_t>(node_of_[off]);
  const OutlineMember& m = outline_.members[member];
  Node node;
  // An additive subtree, even one below a fold, becomes a single weighted-sum node.
  if (IsAdditive(member)) {
    node.terms = Leaves(member);
  } else if (m.storage == ESS_STORAGE_LABEL_ONLY) {
    // A non-additive label-only parent creates no node of its own and maps to its first child's
    // node.
    uint32_t shown = Build(m.first_child);
    node_of_[off] = static_cast<int32_t>(shown);
    return shown;
  } else {
    node.fold = true;
    for (int32_t c = m.first_child; c >= 0; c = outline_.members[c].next_sibling) {
      uint8_t op = outline_.members[c].consolidation;
      if (op == ESS_CONSOL_IGNORE || op == ESS_CONSOL_NEVER) continue;
      // Child nodes are built, and so appended, before their parent, so a parent's node index is
      // higher than its children's.
      node.children.push_back({op, Build(c)});
    }
  }
  nodes_.push_back(std::move(node));
  node_of_[off] = static_cast<int32_t>(nodes_.size() - 1);
  return static_cast<uint32_t>(nodes_.size() - 1);
}

CellValue DimConsolidation::Evaluate(uint32_t node, const LeafValues& values) const {
  const Node& n = nodes_[node];
  CellValue r;
  if (!n.fold) {
    // A weighted sum over the leaves that are present, missing only when none is. Example: terms
    // (A,1) and (B,-1) with only B = 5 present give -5.
    for (const auto& [leaf, weight] : n.terms) {
      CellValue v = values.Get(leaf);
      if (!v.present) continue;
      r.value += weight * v.value;
      r.present = true;
    }
    return r;
  }
  // Fold nodes start missing and fold their children left to right in outline order through
  // ConsolidateChild.
  for (const auto& [op, child] : n.children) r = ConsolidateChild(op, r, Evaluate(child, values));
  return r;
}

}  // namespace varsift::server
