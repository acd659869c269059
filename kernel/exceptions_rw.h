// Exception detection: the checks of option combinations, the model fit over the lattice and
// the output stage that scores every node's cells and writes the exception lines.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kernel_options.h"
#include "lattice_fit.h"
#include "model.h"


// The algorithm exception detection runs with, after the checks of option combinations:
// explanations switch "multi" to "single" and fail with a time-series algorithm; model terms
// switch "single" to "multi" and fail with a time-series algorithm or with explanations. Fewer
// than two aggregation functions fail. Then the model's own checks: model terms with another
// algorithm than "multi" (8200 "Model::getModel"), "Counts" with explanations (8216).
int32_t checkExceptionOptions(const KernelOptions& options, int32_t alg, int numFunctions);

// Member names of the output: the display name of a member (cut to 500 characters) or, with
// "-noname", its decimal number.
class MemberNamer {
 public:
  virtual ~MemberNamer() = default;
  virtual std::string name(int dim, uint32_t member) const = 0;
};

// What the output stage needs beside the fitted lattice.
struct OutputContext {
  const KernelOptions* options = nullptr;
  std::string spaceDir;
  std::vector<std::string> dimNames;  // of the cube-by dimensions
  const MemberNamer* namer = nullptr;
  std::ostream* out = nullptr;  // kernel output stream
};

// One scored cell as the writers see it.
struct ScoredCell {
  uint32_t index;   // in the node's cells
  int32_t level;    // self-exception level
  float score;      // standardized residual
  double expected;  // the value the model expects
};

// Scores a node's cells and returns the exception cells that are written, largest level first.
std::vector<ScoredCell> scoreNode(const FitNode& node, int32_t code, std::ostream* trace);

// The output stage: every node from the grand total up, its exception lines into the result
// file (batch), into one file per node (with the batch flag cleared), or in the "-ess" format.
void writeExceptionOutput(LatticeFit& fit, const OutputContext& ctx);

// The whole run: progress 8106, the checks, the fit (Log_normal, Normal or Counts), progress
// 8108 and the output stage. `alg` is the "-alg" code, `numFunctions` the number of aggregation
// functions (2 with the defaults), `timeDim` the time dimension among the schema's dimensions
// (-1: none; the time-series algorithms need one).
void runExceptionDetection(const FitSchema& schema, FitInput& input, int32_t alg,
                           const OutputContext& ctx, int numFunctions = 2, int timeDim = -1);
