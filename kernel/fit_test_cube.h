// Small cubes for the tests of the model fit and the exception output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exceptions_rw.h"
#include "lattice_fit.h"

namespace fittest {

// Dimensions with a balanced hierarchy: `leaves` leaf members 1..leaves, then per higher level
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

class TestSchema : public FitSchema {
 public:
  explicit TestSchema(std::vector<TestDim> dims) : dims_(std::move(dims)) {}
  int numDims() const override { return static_cast<int>(dims_.size()); }
  int levelCount(int d) const override { return dims_[d].levels; }
  uint32_t maxMember(int d) const override { return dims_[d].maxMember; }
  uint32_t parent(int d, uint32_t m) const override {
    return m < dims_[d].parent.size() ? dims_[d].parent[m] : 0;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& d : dims_) n.push_back(d.name);
    return n;
  }

 private:
  std::vector<TestDim> dims_;
};

struct Record {
  std::vector<uint32_t> members;
  float value;
};

class VecInput : public FitInput {
 public:
  explicit VecInput(std::vector<Record> records) : records_(std::move(records)) {}
  bool next(uint32_t* members, float& value) override {
    if (pos_ == records_.size()) return false;
    const Record& r = records_[pos_++];
    for (size_t i = 0; i < r.members.size(); ++i) members[i] = r.members[i];
    value = r.value;
    return true;
  }

 private:
  std::vector<Record> records_;
  size_t pos_ = 0;
};

class NumberNamer : public MemberNamer {
 public:
  std::string name(int dim, uint32_t member) const override {
    return "d" + std::to_string(dim) + "m" + std::to_string(member);
  }
};

// The node with exactly this literal.
inline const FitNode& nodeOf(const LatticeFit& fit, const FitLiteral& lit) {
  for (int i = 0; i < fit.numNodes(); ++i) {
    if (fit.node(i).literal == lit) return fit.node(i);
  }
  static FitNode none;
  return none;
}

}  // namespace fittest
