// The in-memory lattice of group-bys with the additive model fit.
//
// Every group-by (node) of the cube is computed from the most detailed cells, and while a node
// is computed from its finer nodes (its parents) the node's effect -- the weighted mean of the
// parents' residuals within each of its cells -- is taken out of the parent cells (for counts:
// the parents' expected counts are scaled to the node's margins). The node's own cells then
// start again from the log of their measure, so each node is modelled in turn by the still
// coarser nodes. This is one sweep of mean polish (iterative proportional fitting for counts)
// in the order of the lattice, repeated "-maxIter" times per depth below the top.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "node_model_info.h"
#include "record_file.h"

// The dimensions the fit runs over.
class FitSchema {
 public:
  virtual ~FitSchema() = default;
  virtual int numDims() const = 0;
  // Levels of the dimension's hierarchy, "All" included (at least 1).
  virtual int levelCount(int d) const = 0;
  // The largest member number of the dimension.
  virtual uint32_t maxMember(int d) const = 0;
  // First parent of a member in the dimension's first hierarchy, 0 when it has none.
  virtual uint32_t parent(int d, uint32_t member) const = 0;
};

// The level-0 cells: one member number per dimension and a value.
class FitInput {
 public:
  virtual ~FitInput() = default;
  // False at the end; `members` then stays untouched.
  virtual bool next(uint32_t* members, float& value) = 0;
};

// A group-by: (dimension, level) pairs ascending by dimension; levels count from 1 (the
// coarsest below "All").
using FitLiteral = std::vector<std::pair<int, int>>;

// Parses one model term: items of a 1-based dimension number and a separator character;
// a "^" separator is followed by a level and a further separator. 0 or the end of the text
// ends the list; levels not given are 1.
FitLiteral parseTermLiteral(const std::string& text);
// minus(a, b): the pairs of a that have no equal pair in b.
FitLiteral literalMinus(const FitLiteral& a, const FitLiteral& b);
// Every pair of b has a pair of a with the same dimension and a level at least as high.
bool literalCovers(const FitLiteral& a, const FitLiteral& b);

// 128-bit packed cell key: the members of the literal's pairs, the first pair most significant.
using FitKey = unsigned __int128;

struct FitNode {
  FitLiteral literal;
  std::string text;  // "L" and the global numbers of the pairs
  int depth = 0;
  std::vector<int> finer;    // the nodes one level more detailed that cover it
  std::vector<int> coarser;  // the nodes one level less detailed that it covers
  bool computed = false;
  // The cells while they are loaded (ascending keys); with spilling they live in `file` between
  // uses and the vectors are empty.
  std::vector<FitKey> keys;
  std::vector<FittedCell> cells;
  int64_t count = 0;
  std::unique_ptr<TempFile> file;
  bool dirty = false;   // the cells in memory differ from the file
  bool pinned = false;  // in use: never evicted
  uint64_t lastUse = 0;
  std::unique_ptr<NodeModelInfo> model;
  std::vector<int> terms;  // the coarser nodes that took this node as a parent

  int64_t cellCount() const { return count; }
};

struct FitSettings {
  // 15 single (one parent per node), 16 multi; 17 timeSingle and 18 timeMulti as these, with
  // the time rule: a finer node that refines the node along the time dimension is the main
  // parent, and its effect is the median of the residuals instead of their mean.
  int32_t alg = 16;
  int timeDim = -1;  // the time dimension, -1 for none
  int32_t code = MODEL_LOG_NORMAL;
  int32_t maxIter = 1;
  float thres = 0;
  float thresPercent = 0;
  std::vector<FitLiteral> excludedTerms;
  std::ostream* trace = nullptr;  // model trace, "-debug m"
  std::ostream* out = nullptr;    // kernel output stream: lattice and node lines
  // Keep only the nodes in use in memory; the others wait in temporary files in `spaceDir`.
  bool spill = false;
  std::string spaceDir;
  // Memory for cells held in memory while spilling (half of it; 0: no limit). The nodes used
  // least recently go to their files first.
  int64_t memBytes = 0;
};

class LatticeFit {
 public:
  // Fails with id 8200 when the members of all dimensions do not fit into a 128-bit key.
  LatticeFit(const FitSchema& schema, FitSettings settings);

  // Reads the level-0 cells into the most detailed node (equal keys are summed).
  void load(FitInput& input);
  // Computes every node with the model fit, then marks every node's model done.
  void run();

  int numDepths() const { return static_cast<int>(lists_.size()); }
  // The nodes of a depth (0 = the grand total) in lattice order.
  const std::vector<int>& depthList(int depth) const { return lists_[depth]; }
  int numNodes() const { return static_cast<int>(nodes_.size()); }
  const FitNode& node(int i) const { return *nodes_[i]; }
  // Brings a node's cells into memory (a no-op without spilling) and puts them back.
  void load(int i) { loadNode(*nodes_[i]); }
  void release(int i) { dropNode(*nodes_[i]); }
  int topNode() const { return lists_.back().front(); }
  // Member number of pair `pos` of the node's key.
  uint32_t member(const FitNode& n, FitKey key, int pos) const;
  const FitSettings& settings() const { return settings_; }

 private:
  void buildLattice();
  std::unique_ptr<FitNode> makeNode(FitLiteral lit);
  bool termAllowed(const FitNode& p, const FitNode& n) const;
  bool nearlyOneToOne(FitNode& p);
  // The finer nodes of a node in the order parents are taken from them.
  std::vector<int> candidates(const FitNode& node) const;
  std::vector<int> selectParents(int n);
  void initSkipCounts();
  // Projects the parent's keys to the node's and groups them: (projected key, parent index),
  // ascending by key.
  void project(const FitNode& parent, const FitNode& node,
               std::vector<std::pair<FitKey, uint32_t>>& out);
  void computeNode(int n, bool firstPass);
  void adjustParent(FitNode& node, FitNode& parent, bool build, bool fit);
  // Whether the time rule applies to computing `node` from `parent`.
  bool alongTime(const FitNode& parent, const FitNode& node) const;
  uint32_t climb(int d, uint32_t member, int levels) const;
  void loadNode(FitNode& node);
  // Done with a node for now: changed (store) or unchanged (drop). Either may send the least
  // recently used nodes to their files when the memory for cells is used up.
  void storeNode(FitNode& node);
  void dropNode(FitNode& node);
  void enforceBudget();
  void writeNode(FitNode& node);
  void radixSort(std::vector<std::pair<FitKey, uint32_t>>& v, int bits);

  const FitSchema& schema_;
  FitSettings settings_;
  int dims_;
  std::vector<int> levelCounts_;
  std::vector<int> levelOffsets_;
  std::vector<int> bits_;
  // ancestors_[d][k][m]: member m climbed k levels (k >= 1) in dimension d.
  std::vector<std::vector<std::vector<uint32_t>>> ancestors_;
  std::vector<std::unique_ptr<FitNode>> nodes_;
  std::vector<std::vector<int>> lists_;
  FitNode data_;  // the input cells, keyed at the finest level of every dimension
  std::vector<std::pair<FitKey, uint32_t>> work_;
  std::vector<float> median_;
  std::vector<std::pair<FitKey, uint32_t>> radixTmp_;
  int64_t spillBytes_ = 0;
  uint64_t clock_ = 0;

 public:
  // Bytes written to the temporary node files.
  int64_t spillBytes() const { return spillBytes_; }
};
