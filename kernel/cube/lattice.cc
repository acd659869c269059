/*
 * Builds and owns the group-by lattice. The constructor grows nodes depth by depth and links nodes
 * of adjacent depths by covers. It then hangs the data node below top(), where it is reached only
 * through top().finer. Each node owns its temporary file and removes it when the node is destroyed
 * or its file is replaced.
 */
#include "cube/lattice.h"

#include <algorithm>

#include "cube/agg_info.h"
#include "cube/node_model.h"
#include "kavf_temp.h"

Node::~Node() {
  if (!fileName.empty()) KAVFTemp::removeTempFile(fileName.c_str());
}

size_t Node::recLen() const {
  // E.g. a literal of 2 pairs and a 12-byte values block give 4*2 + 12 = 20 bytes; with no layout
  // only the key words count.
  return 4 * static_cast<size_t>(literal.length()) + (layout ? layout->blockSize() : 0);
}

void Node::setFile(std::string name, const AggInfo* info) {
  // Setting the name the node already has keeps the file instead of removing it.
  if (!fileName.empty() && fileName != name) KAVFTemp::removeTempFile(fileName.c_str());
  fileName = std::move(name);
  layout = info;
}

Lattice::Lattice(const AggInfo& info, std::optional<Literal> order) {
  const int32_t u = info.numCubeBy();
  const int32_t total = info.totalLevels();
  lists_.resize(static_cast<size_t>(total) + 1);

  auto make = [this](Literal lit) {
    nodes_.push_back(std::make_unique<Node>(std::move(lit)));
    return nodes_.back().get();
  };
  // Depth 0 holds the empty literal: every dimension at "All".
  lists_[0].push_back(make(Literal()));
  for (int32_t d = 1; d <= total; ++d) {
    std::vector<Node*> created;
    const std::vector<Node*>& prev = lists_[d - 1];
    // Each node spawns children in two ways: it adds a higher dimension at level 1, or it deepens
    // its last pair one level. Every literal thus has one parent and is made once. E.g. two
    // dimensions of 3 levels give depth 1 [(0,1)], [(1,1)] and depth 2 [(0,2)], [(0,1)(1,1)],
    // [(1,2)].
    for (auto it = prev.rbegin(); it != prev.rend(); ++it) {
      const Literal& lit = (*it)->literal;
      int32_t a = lit.empty() ? -1 : lit.dim(lit.length() - 1);
      int32_t l = lit.empty() ? 0 : lit.level(lit.length() - 1);
      for (int32_t b = u - 1; b > a; --b) {
        // A dimension with a level count of 1 or less has no level 1 below "All" and never enters
        // a literal.
        if (info.levelCount(b) > 1) created.push_back(make(lit.extended(b, 1)));
      }
      // Levels run 1 .. levelCount - 1, because the count includes "All".
      if (a >= 0 && l + 1 < info.levelCount(a)) {
        std::vector<int32_t> levels = lit.levels();
        levels.back() = l + 1;
        created.push_back(make(Literal(lit.dims(), std::move(levels))));
      }
    }
    // Each new node went to the front of its list.
    lists_[d].assign(created.rbegin(), created.rend());
  }

  for (int32_t d = 0; d < total; ++d) {
    for (Node* x : lists_[d]) {
      for (Node* y : lists_[d + 1]) {
        // covers(y, x) with y one level deeper means that x is obtained from y by climbing a
        // single level, or by dropping one level-1 pair.
        if (covers(y->literal, x->literal)) {
          x->finer.push_back(y);
          y->coarser.push_back(x);
        }
      }
    }
  }

  std::vector<int32_t> dims, levels;
  for (int32_t i = 0; i < u; ++i) {
    dims.push_back(i);
    levels.push_back(info.levelCount(i) - 1);
  }
  // The data node's key holds every cube-by dimension at its most detailed level.
  data_ = std::make_unique<Node>(Literal(dims, levels));
  data_->state = Node::kData;
  data_->sortLiteral = std::move(order);
  top().finer.push_back(data_.get());
}

Lattice::~Lattice() = default;

void Lattice::print(std::ostream& out) const {
  for (size_t d = 0; d < lists_.size(); ++d) {
    out << "\n Level " << d;
    for (Node* n : lists_[d]) out << ' ' << n->literal.text() << ' ' << n->cellCount;
  }
  out << '\n';
}
