// Small cubes for the tests of the model fit and the exception output: flat or hierarchical
// dimensions held in memory, level-0 records, and helpers that run detection and read the
// fitted node files.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cube/agg_info.h"
#include "cube/compute_aggs.h"
#include "cube/cube_source.h"
#include "model/fit.h"
#include "model/node_model_info.h"

namespace fittest {

// A dimension with a balanced hierarchy: `leaves` leaf members 1..leaves, then per higher level
// `groups[i]` members, each leaf and group assigned round-robin to the next level, then "All".
struct TestDim {
  std::string name;
  std::vector<uint32_t> parent;  // by member number, 0 = none
  int levels = 2;                // with "All"
  uint32_t maxMember = 0;
};

inline TestDim flatDim(const std::string& name, uint32_t leaves,
                       std::vector<uint32_t> groups = {}) {
  TestDim d;
  d.name = name;
  std::vector<std::vector<uint32_t>> levels;
  uint32_t next = 1;
  levels.emplace_back();
  for (uint32_t i = 0; i < leaves; ++i) levels.back().push_back(next++);
  for (uint32_t g : groups) {
    levels.emplace_back();
    for (uint32_t i = 0; i < g; ++i) levels.back().push_back(next++);
  }
  levels.push_back({next++});  // "All"
  d.parent.assign(next, 0);
  for (size_t l = 0; l + 1 < levels.size(); ++l) {
    for (size_t i = 0; i < levels[l].size(); ++i) {
      d.parent[levels[l][i]] = levels[l + 1][i % levels[l + 1].size()];
    }
  }
  d.levels = static_cast<int>(levels.size());
  d.maxMember = next - 1;
  return d;
}

struct Record {
  std::vector<uint32_t> members;
  float value;
};

// The cube: display names are "d<dimension>m<member>".
class TestCube : public CubeSource {
 public:
  TestCube(std::vector<TestDim> dims, std::vector<Record> records)
      : dims_(std::move(dims)), records_(std::move(records)) {}
  int numDimensions() const override { return static_cast<int>(dims_.size()); }
  int32_t levelCount(int d) const override { return dims_[d].levels; }
  std::string dimensionName(int d) const override { return dims_[d].name; }
  uint32_t numMembers(int d) const override { return dims_[d].maxMember; }
  uint32_t parent(int d, uint32_t m) const override {
    return m < dims_[d].parent.size() ? dims_[d].parent[m] : 0;
  }
  std::string displayName(int d, uint32_t m) const override {
    return "d" + std::to_string(d) + "m" + std::to_string(m);
  }
  std::unique_ptr<RecordSource> openCells() override { return std::make_unique<Cells>(*this); }

 private:
  class Cells : public RecordSource {
   public:
    explicit Cells(const TestCube& c) : c_(c), rec_(4 * c.dims_.size() + 4) {}
    const char* next() override {
      if (i_ == c_.records_.size()) return nullptr;
      const Record& r = c_.records_[i_++];
      std::memcpy(rec_.data(), r.members.data(), 4 * r.members.size());
      std::memcpy(rec_.data() + 4 * r.members.size(), &r.value, 4);
      return rec_.data();
    }

   private:
    const TestCube& c_;
    size_t i_ = 0;
    std::vector<char> rec_;
  };
  std::vector<TestDim> dims_;
  std::vector<Record> records_;
};

// The memory budgets the fit tests run under: a large one (every sort in memory) and the
// smallest one (sorts of a few thousand cells spill into several runs).
inline const std::vector<int64_t>& budgets() {
  static const std::vector<int64_t> b{64 << 20, 1 << 16};
  return b;
}

// One fitted cell of a node: its members and the words r, w, y of its block.
struct CellOut {
  std::vector<uint32_t> key;
  FittedCell c;
};

// The cells of a computed node, in file order.
inline std::vector<CellOut> readNode(const Node& node) {
  std::vector<CellOut> out;
  NodeReader reader(node);
  const int k = node.literal.length();
  for (const char* r; (r = reader.next());) {
    CellOut c;
    c.key.resize(k);
    if (k > 0) std::memcpy(c.key.data(), r, 4 * static_cast<size_t>(k));  // none for the total
    std::memcpy(&c.c, r + 4 * k, sizeof c.c);
    out.push_back(c);
  }
  return out;
}

// The cells of a node by key.
inline std::map<std::vector<uint32_t>, FittedCell> cellsByKey(const Node& node) {
  std::map<std::vector<uint32_t>, FittedCell> out;
  for (const CellOut& c : readNode(node)) out[c.key] = c.c;
  return out;
}

// The node with exactly this literal (0-based cube-by dimensions and levels).
inline Node& nodeOf(const Lattice& lattice, const std::vector<int32_t>& dims,
                    const std::vector<int32_t>& levels = {}) {
  Literal lit(dims, levels.empty() ? std::vector<int32_t>(dims.size(), 1) : levels);
  for (int32_t d = 0; d <= lattice.topDepth(); ++d) {
    for (Node* n : lattice.list(d)) {
      if (n->literal == lit) return *n;
    }
  }
  return lattice.data();
}

inline NodeModelInfo& modelOf(const Node& node) {
  return dynamic_cast<NodeModelInfo&>(*node.modelNode);
}

}  // namespace fittest
