// The optional passes of exception detection that run between the fit and the output stage:
//
// - "-summary": the in-exception of every cell, the largest self-exception level among the
//   most detailed cells it aggregates (a most detailed cell's own level). Computed like an
//   aggregate run over a second lattice whose most detailed node holds the scored cells and
//   whose functions take the largest level.
// - "-var": per cell the typical level of its context, varEx = the mean over the node's terms
//   (the coarser nodes that took it as a parent in the fit, reduced to a minimal covering set)
//   of the mean (level - 1) of the node's cells in the cell's group of that term. The output
//   stage then keeps an exception only when its level - 3 is greater than its varEx.
//
// Both results are kept per node as files of (key, value) records in key order, which the
// output stage joins with the node's cells read in key order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cube/compute_aggs.h"
#include "model/node_model_info.h"
#include "storage/record_file.h"

// The scale parameters of a node's cells (defaults for a node without a model), without trace.
ScaleParams nodeScale(const Node& node);

// The cells of a computed node in the order of its key.
class KeyOrderedCells : public RecordSource {
 public:
  KeyOrderedCells(RunContext& ctx, const Node& node, int64_t sortMem);
  ~KeyOrderedCells() override;
  const char* next() override;

 private:
  NodeReader reader_;
  std::unique_ptr<RecordSource> adapter_;
  std::unique_ptr<Comparator> cmp_;
  std::unique_ptr<RecordSource> sort_;
};

// A per-node file of (key words, one 32-bit value) records in key order, read in step with the
// node's cells in key order.
class KeyedValues {
 public:
  explicit KeyedValues(std::string file, int keyWords) : file_(std::move(file)), k_(keyWords) {}
  ~KeyedValues();
  const std::string& file() const { return file_; }
  int keyWords() const { return k_; }

 private:
  std::string file_;
  int k_;
};

// Reads a KeyedValues file alongside the key-ordered cells: value(key) for ascending keys.
class KeyedValuesReader {
 public:
  explicit KeyedValuesReader(const KeyedValues& values);
  ~KeyedValuesReader();
  // The value stored for `key`, or `missing` when there is none.
  float valueFor(const char* key, float missing);

 private:
  FileHandle fh_;
  std::unique_ptr<RecordReader> reader_;
  int k_;
  const char* cur_ = nullptr;
  bool started_ = false;
};

class ExceptionPasses {
 public:
  ExceptionPasses(RunContext& ctx, Lattice& lattice) : ctx_(ctx), lattice_(lattice) {}
  ~ExceptionPasses();

  // "-summary": the in-exception of every cell (as a float value).
  void runSummary();
  // "-var": varEx of every cell.
  void runVar();

  bool ranSummary() const { return ranSummary_; }
  bool ranVar() const { return ranVar_; }
  const KeyedValues* inExceptions(const Node& node) const { return find(inExc_, node); }
  const KeyedValues* varEx(const Node& node) const { return find(var_, node); }

 private:
  static const KeyedValues* find(const std::map<const Node*, std::unique_ptr<KeyedValues>>& m,
                                 const Node& node) {
    auto it = m.find(&node);
    return it == m.end() ? nullptr : it->second.get();
  }
  // The sort memory of each of `openSorts` sorts open at one time.
  int64_t sortMem(int openSorts = 1) const;

  RunContext& ctx_;
  Lattice& lattice_;
  std::map<const Node*, std::unique_ptr<KeyedValues>> inExc_;
  std::map<const Node*, std::unique_ptr<KeyedValues>> var_;
  bool ranSummary_ = false;
  bool ranVar_ = false;
};
