// Exception detection: the checks of option combinations, the cube computation with the model
// fit, the optional "-var" and "-summary" passes, and the output stage that scores every node's
// cells from its node file and writes the exception lines.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "compute_aggs.h"
#include "kernel_options.h"
#include "model.h"

// The algorithm exception detection runs with, after the checks of option combinations:
// explanations switch "multi" to "single" and fail with a time-series algorithm; model terms
// switch "single" to "multi" and fail with a time-series algorithm or with explanations. Fewer
// than two aggregation functions fail. Then the model's own checks: model terms with another
// algorithm than "multi" (8200 "Model::getModel"), "Counts" with explanations (8216). The
// robust fit with "Counts" fails (8200): a median of observed-to-expected ratios is no fit of
// the count model.
int32_t checkExceptionOptions(const KernelOptions& options, int32_t alg, int numFunctions);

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

// The aggregation selector of exception detection: the time rule of the time-series
// algorithms gives the effects along the time dimension as medians, the robust fit gives every
// effect as a median (neither for "Counts").
class DetectionSelector : public AggSelector {
 public:
  DetectionSelector(int32_t alg, int32_t timeDim, int32_t code, bool robust = false)
      : timeDim_(isTimeAlg(alg) && code != MODEL_COUNTS ? timeDim : -1),
        robust_(robust && code != MODEL_COUNTS) {}
  bool medianEffect(const Node& node, const Node& parent) const override {
    return robust_ || alongTime(parent, node, timeDim_);
  }

 private:
  int32_t timeDim_;
  bool robust_;
};

// One exception cell of a node as the output stage writes it.
struct ScoredCell {
  int32_t level;   // self-exception level
  float score;     // standardized residual
  float measure;   // y
  float expected;  // the value the model expects
};

// The level of one cell (key words then the values block at `keyBytes`) into `out`; false when
// it is not written (level 1, or level 2 with a residual that is not a positive number).
bool scoreCell(const char* cell, size_t keyBytes, const ScaleParams& params, ScoredCell& out);
// Fills the score, measure and expected value of a cell that is written.
void completeScore(const char* cell, size_t keyBytes, const ScaleParams& params, ScoredCell& out);

// The output stage: every node from the grand total up, its exception lines into the result
// file (batch), into one file per node (with the batch flag cleared), or in the "-ess" format.
// Levels are computed from every node's scale (finishNode) as its cells are read. Appends
// progress code 8108 first. `passes`, when given, holds the results of "-var" and "-summary".
void writeExceptionOutput(RunContext& ctx, Lattice& lattice, const KernelOptions& options,
                          ExplanationStage* explanation = nullptr,
                          const ExceptionPasses* passes = nullptr);

// Exception detection up to the fitted lattice: progress 8106, the lattice of the current
// aggregation info's cube-by dimensions, the default functions, the checks, the model and the
// cube computation with the fit ("-maxIter" passes); every node's model is then marked done.
std::unique_ptr<Lattice> fitLattice(RunContext& ctx, const KernelOptions& options, int32_t alg);

// The whole run on the current aggregation info's cube-by dimensions: progress 8106, the
// checks, the model, the cube computation with the fit, the optional passes, the explanation
// stage (when given) and the output stage.
void runExceptionDetection(RunContext& ctx, const KernelOptions& options, int32_t alg,
                           ExplanationStage* explanation = nullptr);
