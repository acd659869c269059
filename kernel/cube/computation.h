// The cube computation's own types, shared by its two units: `Computation` (compute_aggs.cc)
// chooses every node's parent sets and opens parents as streams in the node's key order;
// `SetComputation` (set_computation.cc) computes a node from one set of parents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cube/node_model.h"
#include "cube/node_streams.h"
#include "cube/run_context.h"
#include "kernel_options.h"
#include "storage/sorted_medians.h"

namespace cube_compute {

// The input values of one "med" function projected onto a node: records of the node key
// followed by the function's value for the input cell, in key-then-value order, and the
// medians read from them group by group.
struct MedianStream {
  // Picks the node key and word 0 of the function's state from projected records.
  class Pick : public RecordSource {
   public:
    Pick(RecordSource& src, size_t keyBytes, size_t valueOff)
        : src_(src), keyBytes_(keyBytes), valueOff_(valueOff), rec_(keyBytes + 4) {}
    const char* next() override {
      const char* r = src_.next();
      if (!r) return nullptr;
      std::memcpy(rec_.data(), r, keyBytes_);
      std::memcpy(rec_.data() + keyBytes_, r + valueOff_, 4);
      return rec_.data();
    }

   private:
    RecordSource& src_;
    size_t keyBytes_, valueOff_;
    std::vector<char> rec_;
  };

  int func = 0;
  std::unique_ptr<DataCellSource> cells;
  std::unique_ptr<ProjectSource> project;
  std::unique_ptr<Pick> pick;
  std::unique_ptr<KeyValueComparator> cmp;
  std::unique_ptr<SortIterator> sort;
  std::unique_ptr<GroupMedians> medians;
};

class SetComputation;

// A median effect is set by a group's own cells only when it has at least this many (missing
// cells are absent, not zeros); smaller groups lean on the whole parent's median.
inline constexpr size_t kMinMedianGroup = 3;

// Parents of this many cells and more are read ahead when the run has threads to spare.
inline constexpr int64_t kReadAheadCells = 1 << 14;

// The computation of a lattice's nodes: chooses every node's parent sets and opens parents
// as streams in the node's key order.
class Computation {
 public:
  Computation(RunContext& ctx, Lattice& lattice, const AggSelector& selector, int32_t alg,
              Model* model)
      : ctx_(ctx),
        lattice_(lattice),
        selector_(selector),
        alg_(alg),
        model_(model),
        sortMem_(ctx.sortBytes()),
        bufferMem_(ctx.bufferBytes()) {
    // Every sort of the computation works in the arena: sized for all sorts open at one time,
    // so that no sort needs a block of its own beside it.
    Arena::reserve(static_cast<size_t>(sortMem_));
  }

  void computeNode(Node& n, const ComputeSwitches& sw);
  // Computes the nodes of one depth: side by side when they are independent and the run has
  // threads to spare, else one after another.
  void computeDepth(const std::vector<Node*>& nodes, const ComputeSwitches& sw);

 private:
  friend class SetComputation;

  // One worker's computation: its share of the memory, its file buffers' size and the shared
  // climber.
  Computation(const Computation& whole, RunContext& ctx, int64_t sortMem, int64_t bufferMem,
              size_t ioCap)
      : ctx_(ctx),
        lattice_(whole.lattice_),
        selector_(whole.selector_),
        alg_(whole.alg_),
        model_(whole.model_),
        sortMem_(sortMem),
        bufferMem_(bufferMem),
        ioCap_(ioCap),
        sharedClimber_(whole.climber_.get()) {}

  // Whether the nodes only read their parents and write their own files: no fit, no model, no
  // node read back. Such nodes of one depth may be computed in any order.
  bool independent(const std::vector<Node*>& nodes, const ComputeSwitches& sw) const;
  // For the fit's nodes of one depth that may be computed apart (Model::siblingsApart): for
  // each node the earlier nodes of the list that share a finer node with it, which it must
  // wait for. Empty when the nodes may not be computed apart, or when the waits leave nothing
  // to run side by side.
  std::vector<std::vector<size_t>> siblingWaits(const std::vector<Node*>& nodes,
                                                const ComputeSwitches& sw) const;

  // How a parent's cells reach a node in the node's key order.
  struct ReadOrder {
    bool sort = false;        // through a sort
    int32_t sortedWords = 0;  // leading key words they are in order on already (sorted by group)
    bool nodeOrder = false;   // equal keys come in the order of the sort (else the parent's)
  };
  ReadOrder readOrder(Node& p, Node& n, bool keepParent, const AggInfo& info);

  std::unique_ptr<ParentStream> open(Node& p, Node& n, int64_t mem, bool keepParent,
                                     const AggInfo& info);
  std::unique_ptr<MedianStream> openMedian(Node& n, const AggInfo& info, int func, int64_t mem,
                                           size_t groupMem);
  Climber& climber(const AggInfo& info) {
    if (sharedClimber_) return *sharedClimber_;
    if (!climber_) climber_ = std::make_unique<Climber>(ctx_.cube, info);
    return *climber_;
  }
  bool singleAlg() const { return alg_ == ALG_SINGLE || alg_ == ALG_TIME_SINGLE; }

  RunContext& ctx_;
  Lattice& lattice_;
  const AggSelector& selector_;
  int32_t alg_;
  Model* model_;
  int64_t sortMem_;
  int64_t bufferMem_;
  size_t ioCap_ = kIoBuffer;  // the largest file buffer (smaller on workers of a small budget)
  std::unique_ptr<Climber> climber_;
  Climber* sharedClimber_ = nullptr;  // a worker's: the whole computation's, built in full
};

// One computation of a node from one set of its parents. The parents' cells are read in the
// node's key order; every group of equal keys becomes one cell of the node (aggregated, and
// with the fit its effect is taken out of the parents' cells), and the parents' files are
// rewritten as they are read where they change or were sorted. The steps, in order: open the
// parents, open the node's outputs, compute the groups, copy what remains of further parents,
// then close the parents and the node.
class SetComputation {
 public:
  SetComputation(Computation& c, Node& n, const std::vector<Node*>& parents, const AggInfo& info,
                 const ComputeSwitches& sw, bool adjust);

  // Runs every step; true when a parent's model ends the node's sets.
  bool run(bool lastSet);

 private:
  void openParents();
  void openOutputs();
  void computeGroups();
  // Steps of one group, whose key is in g_.
  void readOwnCell();
  const char* aggregateMainGroup(const char* r);
  void fitMainGroup();
  void seedCell();
  void foldFurtherParent(size_t i);
  void setMedians();
  void copyRestOfParents();
  bool closeParents(bool lastSet);
  void closeNode();

  void setMembers();
  // Folds a further cell into the group's block.
  void mergeCell(const ParentStream& s, const char* rec, bool onlyEx);
  // Takes the group's effect out of every buffered cell of a parent's group, writes the cells
  // back and hands them to the parent's model.
  void adjustGroup(ParentStream& s, GroupBuffer& buf);
  // The median of word 0 of function 0 over a buffered group becomes the group's effect. At
  // most as many values are held as the group buffer holds cells (their share of the step's
  // memory was set aside for them); a larger group is read in passes.
  // A group of fewer than kMinMedianGroup cells (NaN residuals not counted) takes a blend of
  // its median and the median of all the parent's cells (nodeMedian), weighted by the cells
  // it has and the cells it lacks.
  void setMedian(ParentStream& s, GroupBuffer& buf);
  // The median of word 0 of function 0 over all the parent's cells in its file, with at most
  // `maxHeld` values held at once (in the space of the group medians).
  std::optional<float> nodeMedian(const ParentStream& s, size_t maxHeld);
  // A group buffer's memory: a group whose effect is its median leaves room beside its cells
  // for their values.
  size_t groupBytes(const ParentStream& s, bool median) const;
  void initSelf();
  bool isMain(size_t i) const { return static_cast<int>(i) == main_; }

  Computation& c_;
  RunContext& ctx_;
  Node& n_;
  const std::vector<Node*>& parents_;
  const AggInfo& info_;
  const ComputeSwitches& sw_;
  const bool adjust_;
  const int kN_;
  const size_t kb_;
  const size_t blockSize_;
  const bool fit_;
  const bool adjustParents_;  // with the fit, the parents' cells receive the node's effect
  int64_t sortMem_ = 0;       // of each parent that needs a sort

  std::vector<std::unique_ptr<ParentStream>> streams_;
  int main_ = 0;
  ParentStream* s0_ = nullptr;  // the main parent, whose cells drive the merge
  std::unique_ptr<NodeFileWriter> out_;
  std::unique_ptr<ParentStream> self_;  // the node's own cells, read back

  std::vector<char> g_;       // the group: key words, then its block
  std::vector<char> record_;  // the node's cell as written
  std::vector<char> tmp_;
  std::vector<int32_t> members_;
  char* gb_ = nullptr;
  const int32_t* memberPtr_ = nullptr;
  std::vector<float> medianValues_;

  bool readAhead_ = false;   // the parents are read ahead on threads of their own
  bool bufferMain_ = false;  // the main parent's group is kept until the group is finished
  bool medianMain_ = false;
  size_t groupMem_ = 0;
  std::unique_ptr<GroupBuffer> group_;
  std::vector<std::unique_ptr<GroupBuffer>> otherGroups_;
  std::vector<int> medianFuncs_;                        // the "med" functions of an aggregate run
  std::vector<std::unique_ptr<MedianStream>> medians_;  // one sort of its own each
  int64_t groups_ = 0;
};

}  // namespace cube_compute
