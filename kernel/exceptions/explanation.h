// Explanations of exception cells: every cell's value is decomposed into the residuals of the
// coarser group-bys that contain it, and for a cell that deviates the pair of coarser terms
// that best accounts for the deviation is chosen and, on request, written as a sentence.
//
// What a cell carries after the explanation pass. A node N has a term list T(N): every node of
// a lower depth whose literal N's literal covers, listed from the finest depth down (within a
// depth in lattice list order). A cell x of N carries, behind the values block of the fit, the
// state of the coefficient function:
//   word 0      3 + the number of term slots filled (3 before the pass)
//   word 1      x's own residual (function 0's first value after the fit)
//   word 2      word 1 plus the residuals of every cell that contains x in a term of T(N)
//   word 3 + k  the residual of the cell of term k that contains x
// The pass runs through ComputeAggs from the grand total upwards. When a coarser node C is
// computed, each finer node P of C receives, cell by cell, C's residual in P's slot of C and a
// copy of C's slots for the terms of P assigned to C (each term of P is assigned to the first
// of P's coarser nodes that is or covers it, so every slot is filled once and word 2 counts
// every containing cell once). The join is the function MaxConcat, which takes the place of
// the coefficient function in P's layout while C is computed (LitMap::insert).
//
// A full pass gives every cell of the lattice 4 · (|T(N)| + 3) more bytes, up to 4 · (number of
// group-bys + 2) in the most detailed node. Exception detection only needs the coefficients of
// the cells whose lines carry a sentence, so it runs the selective pass: the same computation
// over copies of the node files that hold those cells and every cell that contains one.
//
// Choosing the pair of terms. The value of a term k is R_k = slot k + the slots of the terms
// of k (all of them are terms of N too): the residuals of the sub-lattice below and at k. For
// two terms i and j whose meet m (the finest term that both cover) is recorded, E = R_i + R_j -
// R_m is the residual mass of the union of both sub-lattices (inclusion-exclusion), and
// F = word 2 - E the part of the cell's value they leave over. With T = word 2 - word 1 (all
// coarser residuals) and v = word 1, the pair is a candidate when F·v > 0 and F/v >= 0.1; the
// candidate whose E lies closest to T wins (distances within 1 % of the best: the later pair
// wins unless the best pair's literals together have fewer pairs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "cube/agg_func.h"
#include "cube/agg_info.h"
#include "cube/compute_aggs.h"
#include "cube/lattice.h"
#include "exceptions/detection.h"

class Cube;

// The coefficient function: word 0 the next free slot, word 1 the cell's own value, word 2 the
// value plus the collected contributions, then `slots` collected coefficients.
class LitMap : public AggFunc {
 public:
  explicit LitMap(int32_t slots) : slots_(slots) {}
  const char* name() const override { return "litMap"; }
  // Word 0 = 3, words 1 and 2 = the input, every slot 0.
  void init(char* s, const float* in) override;
  void reopen(char* s) override { aggstate::setF(s, 0, 3.0f); }
  // Words 1 and 2 = the input (the cell's own residual).
  void initFromParent(char* s, const float* in) override;
  // While a slot is free: t's word 2 goes into it and t's word 1 is added to word 2.
  void merge(char* s, const char* t) override;
  int stateSize() const override { return 4 * (slots_ + 3); }
  int32_t slots() const { return slots_; }

  // The aggregation selector's answer for a finer node `parent` while `node` is computed: a
  // copy of `parentLayout` whose last function is a MaxConcat mapping, for every term of
  // `parentTerms` flagged in `take`, the parent's slot to the slot of the same term in
  // `nodeTerms` (the term `node` itself maps to the node cell's own residual). A flagged term
  // that `nodeTerms` lacks, or a map longer than the parent's slots, fails with 8200
  // "LitMap::insert wrong position".
  static std::unique_ptr<AggInfo> insert(const Node& node, const std::vector<Node*>& nodeTerms,
                                         const std::vector<Node*>& parentTerms,
                                         const std::vector<bool>& take,
                                         const AggInfo& parentLayout);

 private:
  int32_t slots_;
};

// The join of the explanation pass: in a finer node's layout it replaces the coefficient
// function while a coarser node is computed, and its remove(s, t) copies the coarser cell t
// into the finer cell s through the position map.
class MaxConcat : public AggFunc {
 public:
  // A pair (finer slot, coarser slot); coarser slot kOwn stands for the coarser cell's own
  // residual (its word 1).
  static constexpr int16_t kOwn = -1;
  struct Pos {
    int16_t finer;
    int16_t coarser;
  };
  MaxConcat(int32_t slots, std::vector<Pos> map) : slots_(slots), map_(std::move(map)) {}
  const char* name() const override { return "maxConcat"; }
  void init(char*, const float*) override {}
  void merge(char*, const char*) override {}
  // MaxConcat::joinCompute: every mapped value goes into its finer slot, is added to word 2 and
  // counts in word 0. A coarser word 0 below 3, a finer word 0 below 3 or beyond the last slot
  // fail with 8200.
  void remove(char* s, const char* t) override;
  int stateSize() const override { return 4 * (slots_ + 3); }
  const std::vector<Pos>& map() const { return map_; }

 private:
  int32_t slots_;
  std::vector<Pos> map_;
};

// The two position lists of an explanation: positions of literal pairs counted from the end of
// the node's literal (0 = the last pair).
struct ExplnLists {
  std::vector<int32_t> one;
  std::vector<int32_t> two;
};

// Name of a level of hierarchy 0 of cube-by dimension `dim`; `index` 0 is the leaf level.
using LevelNamer = std::function<std::string(int32_t dim, int32_t index)>;

class Explanation {
 public:
  // Selects the cells (key words, then the values block) that will be explained.
  using CellFilter = std::function<bool(const Node& node, const char* cell)>;

  // Runs the explanation pass over a fitted lattice whose computed nodes hold blocks of the
  // layout `fitted` (function 0's first value is the residual).
  //
  // Without `wanted` every node file is rewritten with the coefficient state appended;
  // afterwards each computed node's layout is `fitted`'s functions followed by the node's
  // coefficient function (see layout()).
  //
  // With `wanted` the lattice's files stay as they are: the pass runs over copies that hold
  // only the cells `wanted` selects and every cell that contains one of them, each node joined
  // into every finer node in turn; getExpln then finds a selected cell's coefficients by its
  // key (a cell that was not selected keeps the default lists). When the keys of these cells
  // would take more than the memory budget, every cell is explained as without `wanted` (a line
  // on the kernel output says so).
  //
  // The nodes' model objects are left untouched. Failures: 8200 (texts of LitMap::insert and
  // MaxConcat), 8214.
  Explanation(RunContext& ctx, Lattice& lattice, const AggInfo& fitted,
              const CellFilter& wanted = nullptr);
  ~Explanation();
  Explanation(const Explanation&) = delete;
  Explanation& operator=(const Explanation&) = delete;

  // Capacity: the product of the level counts (the number of nodes of the lattice).
  int32_t capacity() const { return capacity_; }
  // Byte offset of the coefficient state in every values block.
  int32_t stateOffset() const { return stateOffset_; }
  // The layout of `node`'s blocks after the pass.
  const AggInfo& layout(const Node& node) const;
  // The term list of `node` (slot k holds term k).
  const std::vector<Node*>& terms(const Node& node) const;

  // Prepares terms, differences and the intersection matrix of `node` for getExpln. More terms
  // than the capacity fail with 8200 "Explanation::initNode P > coeffSize".
  void initNode(const Node& node);
  // The pair of terms of the node last prepared that best explains the cell (key words, then
  // the values block as the node file holds it); `value` receives the cell's residual (its
  // sign gives "high" or "low").
  const ExplnLists& getExpln(const Node& node, const char* cell, float* value);
  // The same on a bare coefficient state (word 0 ... word 2 + number of terms).
  const ExplnLists& getExplnFromState(const Node& node, const float* state, float* value);

  // " Relative revenue along [" the level names of list one "] " "high "/"low " and, when list
  // two is not empty, "compared to other [" its level names "]".
  static std::string sentence(const Literal& literal, const AggInfo& info, const ExplnLists& lists,
                              float value, const LevelNamer& names);

 private:
  struct NodeTerms;
  class PassSelector;

  NodeTerms& termsOf(const Node& node) const;
  void buildTerms(Lattice& lattice);
  void buildLayouts(const AggInfo& fitted);
  // Copies every computed node's cells (those in `keep`, when given) into a new file with the
  // coefficient state appended, as the file of the node's working node.
  class KeySet;
  using KeySets = std::unordered_map<const Node*, KeySet>;
  void extendFiles(RunContext& ctx, Lattice& lattice, const AggInfo& fitted, KeySets* keep);
  // The working lattice (the fitted one, or a copy of its shape for the selective pass), the
  // term lists and the layouts.
  void setUp(Lattice& lattice, const AggInfo& fitted);
  // Fills `need` with the keys of the cells `wanted` selects and of every cell that contains
  // one, per working node; false when they take more than `limitBytes`.
  bool neededCells(RunContext& ctx, Lattice& lattice, const AggInfo& fitted,
                   const CellFilter& wanted, int64_t limitBytes, KeySets& need);
  // The coefficient states of the working copy of `node`, by key (the selective pass).
  void loadStates(const Node& node);

  int32_t capacity_ = 0;
  int32_t stateOffset_ = 0;
  int32_t timeDim_ = -1;
  std::unique_ptr<AggInfo> passBase_;  // the fitted functions as placeholders
  // The lattice the pass runs on: the fitted one, or (selective pass) a copy of its shape whose
  // nodes hold the selected cells; nodes_ is keyed by its nodes.
  std::unique_ptr<Lattice> copy_;
  std::unordered_map<const Node*, Node*> work_;  // fitted node -> working node
  std::unordered_map<const Node*, std::unique_ptr<NodeTerms>> nodes_;
  bool selective_ = false;
  const Node* loaded_ = nullptr;
  std::unordered_map<std::string, std::vector<float>> states_;  // of loaded_, by key bytes

  // The node last prepared by initNode.
  const Node* current_ = nullptr;
  int32_t timeTerm_ = -1;
  std::vector<Literal> differences_;
  std::vector<int32_t> intersect_;              // P x P, -1 = none
  std::vector<std::vector<int32_t>> subTerms_;  // per term: the terms it covers
  std::vector<int32_t> result_;                 // list one, -1, list two, -1, then -1s
  ExplnLists lists_;
};

// The names of the levels of hierarchy 0 of the cube's dimensions, for the cube-by dimensions
// of `info` (the info must outlive the namer). An index outside the hierarchy gives "".
LevelNamer cubeLevelNames(const Cube& cube, const AggInfo& info);

// The explanation stage of exception detection ("-explain"): the pass over the fitted lattice,
// then per node the terms and intersections, and with `text` ("-textExplain") the sentence of
// every line written.
class ExplanationRun : public ExplanationStage {
 public:
  ExplanationRun(LevelNamer names, bool text) : names_(std::move(names)), text_(text) {}
  void run(RunContext& ctx, Lattice& lattice) override;
  void prepareNode(Node& node) override;
  std::string sentence(const Node& node, const char* cell) override;
  const Explanation* explanation() const { return explanation_.get(); }

 private:
  LevelNamer names_;
  bool text_;
  std::unique_ptr<Explanation> explanation_;
};
