// What a computation of the lattice runs on and with: the aggregation info per node, the
// switches of a pass, its statistics, and the memory budget with what is held against it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cube/agg_info.h"
#include "cube/cube_source.h"
#include "cube/lattice.h"

// Gives the aggregation info to compute each node with.
class AggSelector {
 public:
  virtual ~AggSelector() = default;
  // The data node: the first-level info; any other node: the current info.
  virtual const AggInfo& forNode(const Node& node) const;
  // Index of the main parent among `parents` (whose cells drive the merge).
  virtual int mainParent(const Node& /*node*/, const std::vector<Node*>& /*parents*/) const {
    return 0;
  }
  // Whether the effect `node` takes out of `parent`'s cells is the median of the group's
  // residuals (word 0 of function 0) instead of what function 0 aggregates.
  virtual bool medianEffect(const Node& /*node*/, const Node& /*parent*/) const { return false; }
};

struct ComputeSwitches {
  bool writeNodeFiles = false;
  bool aggregate = false;
  bool fitModel = false;
  bool rereadOwnFile = false;
  bool secondProjection = false;
  bool finishNodes = false;
  bool ascending = false;
};

struct ComputeStats {
  int64_t nodesComputed = 0;
  int64_t cellsWritten = 0;    // cells written to node files
  int64_t nodeFileBytes = 0;   // bytes written to node files (rewrites included)
  int64_t recordsSorted = 0;   // records that went through a sort
  int64_t sortRunBytes = 0;    // bytes written to sort run files
  int64_t parentsRead = 0;     // parents read, in order or through a sort
  int64_t sorts = 0;           // parents read through a sort of all their cells
  int64_t groupSorts = 0;      // parents ordered on a key prefix, sorted group by group
  int64_t nodesOnWorkers = 0;  // nodes computed by workers, beside other nodes of their depth
  int64_t writtenBehind = 0;   // node files (own and rewritten) written on threads of their own

  ComputeStats& operator+=(const ComputeStats& o) {
    nodesComputed += o.nodesComputed;
    cellsWritten += o.cellsWritten;
    nodeFileBytes += o.nodeFileBytes;
    recordsSorted += o.recordsSorted;
    sortRunBytes += o.sortRunBytes;
    parentsRead += o.parentsRead;
    sorts += o.sorts;
    groupSorts += o.groupSorts;
    nodesOnWorkers += o.nodesOnWorkers;
    writtenBehind += o.writtenBehind;
    return *this;
  }
};

// What a computation runs on.
//
// The memory budget is split in one place: what is held for longer than one step (heldBytes,
// see MemoryHold) comes off first; two thirds of the rest are the working memory of the sorts
// open at one time, the last third is for the buffers of one step (group buffers and file
// buffers). Sorts take their memory from the process arena, which is returned to the system
// between computations.
struct RunContext {
  CubeSource& cube;
  std::string spaceDir;  // directory of node files and sort runs ("" = system temporary dir)
  int64_t memBytes;      // the memory budget
  std::ostream& out;     // the kernel output stream
  ComputeStats stats;
  int64_t heldBytes = 0;  // memory held against the budget (MemoryHold)
  // Threads the computation may use, all within the same budget: independent nodes of one depth
  // are computed side by side (the budget split between them), and the sorts use the rest.
  int32_t threads = 1;
  // A parent whose cells are in order on a prefix of the node's key already is sorted group by
  // group of equal prefix (false: it is sorted whole; the output is the same).
  bool sortByGroups = true;

  static constexpr int64_t kMinSortBytes = 1 << 16;
  static constexpr int64_t kMinBufferBytes = 1 << 16;

  // The budget less what is held (not below 0).
  int64_t availableBytes() const;
  // Working memory of the sorts open at one time (at least kMinSortBytes).
  int64_t sortBytes() const;
  // Memory for the buffers of one step beside the sorts (at least kMinBufferBytes).
  int64_t bufferBytes() const;
};

// Charges `bytes` against a run's budget while it lives; resize() follows a growing holder.
class MemoryHold {
 public:
  MemoryHold(RunContext& ctx, int64_t bytes) : ctx_(ctx) { resize(bytes); }
  ~MemoryHold() { resize(0); }
  MemoryHold(const MemoryHold&) = delete;
  MemoryHold& operator=(const MemoryHold&) = delete;
  void resize(int64_t bytes) {
    ctx_.heldBytes += bytes - bytes_;
    bytes_ = bytes;
  }
  int64_t bytes() const { return bytes_; }

 private:
  RunContext& ctx_;
  int64_t bytes_ = 0;
};
