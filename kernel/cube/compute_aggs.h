// Computing the nodes of the lattice: every node's cells are merged from the cells of finer
// nodes (its parents), sorted by the node's key where a parent is not already in that order,
// and written to the node's file. With a model the same pass fits the model's effects: each
// node's effect is taken out of its parents' cells, which are written back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cube/agg_info.h"
#include "cube/cube_source.h"
#include "cube/lattice.h"
#include "cube/node_model.h"
#include "cube/run_context.h"

struct KernelOptions;

// Computes the depths from `topDepth` down to `lowDepth` (or up, with `ascending`).
// `iterations` passes are made over every depth below the top; only the first writes node
// files. Failures: 8200 (an uncomputed parent, unreadable node files, a parent without cells),
// 8214 (a node file cannot be created or written).
void ComputeAggs(RunContext& ctx, Lattice& lattice, int32_t topDepth, const AggSelector& selector,
                 int32_t alg, const ComputeSwitches& sw, Model* model, int32_t iterations,
                 int32_t lowDepth = 0);

// Reads the cells of a computed node in its file order: each record is the key words followed
// by the values block. A short record fails with 8200.
class NodeReader {
 public:
  explicit NodeReader(const Node& node);
  ~NodeReader();
  const char* next();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The order of the data node's cells: the order the input is known to be in (cells sorted by
// the schema's dimensions), or the "-order" literal when the input's order is not known. An
// "-order" that disagrees with a known order is reported on the output and ignored.
std::optional<Literal> dataOrder(RunContext& ctx, const AggInfo& info,
                                 const KernelOptions& options);
