// Exception detection after the fit: the optional "-var" and "-summary" passes, the
// explanation stage, and the output stage that scores every node's cells from its node file and
// writes the exception lines.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cube/compute_aggs.h"
#include "exceptions/node_scoring.h"
#include "kernel_options.h"
#include "model/fit.h"

class ExceptionPasses;

// The explanation pass ("-explain") plugs in here. `run` is called once, after the cube
// computation (and the "-var" and "-summary" passes) and before the output stage; the output
// stage then calls `prepareNode` before a node's lines and `sentence` for every line it writes.
class ExplanationStage {
 public:
  virtual ~ExplanationStage() = default;
  virtual void run(RunContext& ctx, Lattice& lattice) = 0;
  virtual void prepareNode(Node& node) = 0;
  // The text written before the level with "-textExplain" (empty: none). `cell` is the cell as
  // its node file holds it: the key words, then the values block of `node.layout`.
  virtual std::string sentence(const Node& node, const char* cell) = 0;
};

// The output stage: every node from the grand total up, its exception lines into the result
// file (batch), into one file per node (with the batch flag cleared), or in the "-ess" format.
// Levels are computed from every node's scale (finishNode) as its cells are read. Appends
// progress code 8108 first. `passes`, when given, holds the results of "-var" and "-summary".
// With more than one thread (ctx.threads) workers score and sort the nodes ahead while this
// thread writes them in order; the files and the kernel output are the same as with one.
void writeExceptionOutput(RunContext& ctx, Lattice& lattice, const KernelOptions& options,
                          ExplanationStage* explanation = nullptr,
                          const ExceptionPasses* passes = nullptr);

// The whole run on the current aggregation info's cube-by dimensions: progress 8106, the
// checks, the model, the cube computation with the fit, the optional passes, the explanation
// stage (when given) and the output stage.
void runExceptionDetection(RunContext& ctx, const KernelOptions& options, int32_t alg,
                           ExplanationStage* explanation = nullptr);
