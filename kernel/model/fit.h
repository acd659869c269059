// The fit: the checks of option combinations, the choice of the model and the cube computation
// that fits it.
#pragma once

#include <cstdint>
#include <memory>

#include "cube/compute_aggs.h"
#include "kernel_options.h"
#include "model/model.h"

// The algorithm exception detection runs with, after the checks of option combinations:
// explanations switch "multi" to "single" and fail with a time-series algorithm; model terms
// switch "single" to "multi" and fail with a time-series algorithm or with explanations. Fewer
// than two aggregation functions fail. Then the model's own checks: model terms with another
// algorithm than "multi" (8200 "Model::getModel"), "Counts" with explanations (8216). The
// robust fit with "Counts" fails (8200): a median of observed-to-expected ratios is no fit of
// the count model.
int32_t checkExceptionOptions(const KernelOptions& options, int32_t alg, int numFunctions);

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

// The model for exception detection with algorithm `alg` (already checked by ExceptionsRW):
// model terms with an algorithm other than "multi" fail with 8200 "Model::getModel"; "Counts"
// with explanations fails with 8216, otherwise it replaces function 0 of the current
// aggregation info by the count function. Returns the term-list model (whose per-node objects
// are already attached to the lattice's nodes).
std::unique_ptr<Model> getModel(RunContext& ctx, const KernelOptions& options, Lattice& lattice,
                                int32_t alg);

// Exception detection up to the fitted lattice: progress 8106, the lattice of the current
// aggregation info's cube-by dimensions, the default functions, the checks, the model and the
// cube computation with the fit ("-maxIter" passes); every node's model is then marked done.
std::unique_ptr<Lattice> fitLattice(RunContext& ctx, const KernelOptions& options, int32_t alg);
