/*
 * Checks option combinations, builds the model and runs the cube computation that fits it.
 * fitLattice drives the whole path: it builds the lattice from the current aggregation info,
 * appends the default functions when none exist, settles the algorithm through
 * checkExceptionOptions, then gets a model from getModel and runs ComputeAggs with a
 * DetectionSelector. getModel may replace function 0 of the shared aggregation info by the count
 * function, so it must run before the computation reads that info. After the computation every
 * node's NodeModelInfo is marked done.
 */
#include "model/fit.h"

#include <algorithm>
#include <memory>

#include "cube/agg_info.h"
#include "kavf_exception.h"
#include "kavf_progress.h"
#include "message_ids.h"
#include "model/auto_model.h"

int32_t checkExceptionOptions(const KernelOptions& options, int32_t alg, int numFunctions) {
  if (numFunctions < 2) {
    KAVFException::raise(msg::kInternal, "ExceptionsRW: less than two aggregation function");
  }
  if (options.explain && alg != ALG_SINGLE) {
    if (isTimeAlg(alg)) {
      KAVFException::raise(msg::kInternal,
                           "ExceptionsRW: Cannot use explanations with time series regression");
    }
    // Explanations need the single algorithm, so "multi" becomes "single"; any other non-time
    // algorithm is kept as it is.
    if (alg == ALG_MULTI) alg = ALG_SINGLE;
  }
  // Model terms need "multi". For example, with explanations set and alg "multi", the block above
  // first makes it "single", then this block makes it "multi" again and raises because
  // explanations are set.
  if (!options.model.empty() && (alg == ALG_SINGLE || isTimeAlg(alg))) {
    if (isTimeAlg(alg)) {
      KAVFException::raise(msg::kInternal,
                           "ExceptionsRW: Cannot use model selection with time series regression ");
    }
    alg = ALG_MULTI;
    if (options.explain) {
      KAVFException::raise(msg::kInternal,
                           "ExceptionsRW: Explanations with model selection not implemented: use "
                           "only one of the options at a time");
    }
  }
  // The model's own checks.
  if (!options.model.empty() && alg != ALG_MULTI)
    KAVFException::raise(msg::kInternal, "Model::getModel");
  if (options.modelType == "Counts" && options.explain)
    KAVFException::raise(msg::kCountsWithExplanations);
  if (options.modelType == "Counts" && options.robust) {
    KAVFException::raise(msg::kInternal,
                         "ExceptionsRW: -robust cannot fit -modelType Counts (use it without "
                         "-robust)");
  }
  return alg;
}

std::unique_ptr<Model> getModel(RunContext& ctx, const KernelOptions& options, Lattice& lattice,
                                int32_t alg) {
  if (!options.model.empty() && (isSingleAlg(alg) || alg == ALG_TIME_MULTI)) {
    KAVFException::raise(msg::kInternal, "Model::getModel");
  }
  // The debug flag 'm' sends the model's trace to the run's output stream; without it the trace
  // pointer stays null.
  std::ostream* trace = options.debug.find('m') != std::string::npos ? &ctx.out : nullptr;
  AggInfo* info = currentAggInfo();
  if (!info) KAVFException::raise(msg::kInternal, "Model::getModel: no aggregation info");
  const int32_t code = modelCodeFor(options.modelType);
  // For "Counts", function 0 of the shared aggregation info is replaced before any model is made,
  // so the computation later reads counts in that slot.
  if (options.modelType == "Counts") {
    if (options.explain) KAVFException::raise(msg::kCountsWithExplanations);
    info->setAggFuncInfo(AggFuncInfo(std::shared_ptr<AggFunc>(AggFunc::newCount()), 1), 0);
  }
  if (options.model == "auto") return makeAutoModel(ctx, options, lattice, alg, code, trace);
  // The position of the time dimension among the cube-by dimensions, or -1 when none of them is
  // the time dimension.
  int32_t timeDim = -1;
  for (int32_t i = 0; i < info->numCubeBy(); ++i) {
    if (info->cubeByDim(i) == info->timeDim()) timeDim = i;
  }
  return std::make_unique<TermListModel>(options.model, lattice, alg, code, options, timeDim,
                                         ctx.out, trace);
}

std::unique_ptr<Lattice> fitLattice(RunContext& ctx, const KernelOptions& options, int32_t alg) {
  writeProgress(msg::kProgressAnalysis);
  AggInfo* info = currentAggInfo();
  if (!info) KAVFException::raise(msg::kInternal, "ExceptionsRW: no aggregation info");
  auto owned = std::make_unique<Lattice>(*info, dataOrder(ctx, *info, options));
  Lattice& lattice = *owned;
  lattice.print(ctx.out);
  // Defaults are added only when no functions were given; with them there are two, which is enough
  // for the check below.
  if (info->numFuncs() == 0) {
    // The default functions: the residual (mean of the log measure) and the measure sum.
    int32_t logFlag = 1;
    info->append(
        {AggFuncInfo(std::shared_ptr<AggFunc>(AggFunc::create("avgEx")), 1, nullptr, &logFlag),
         AggFuncInfo(std::shared_ptr<AggFunc>(AggFunc::create("sum")), 1)});
  }
  // Must follow the append, since the check raises when fewer than two functions exist.
  alg = checkExceptionOptions(options, alg, info->numFuncs());
  // The fit and the scores read every cell's values as a fitted cell.
  if (info->blockSize() < static_cast<int32_t>(sizeof(FittedCell))) {
    KAVFException::raise(msg::kInternal,
                         "ExceptionsRW: the aggregation functions keep fewer values than a fitted "
                         "cell has (residual, weight, measure)");
  }
  int32_t timeDim = -1;
  for (int32_t i = 0; i < info->numCubeBy(); ++i) {
    if (info->cubeByDim(i) == info->timeDim()) timeDim = i;
  }
  if (isTimeAlg(alg) && timeDim < 0) {
    KAVFException::raise(msg::kInternal,
                         "ExceptionsRW: time series algorithms need a TimeDim in the -agg file");
  }

  std::unique_ptr<Model> model = getModel(ctx, options, lattice, alg);
  DetectionSelector selector(alg, timeDim, modelCodeFor(options.modelType), options.robust);
  ComputeSwitches sw;
  sw.writeNodeFiles = sw.aggregate = sw.fitModel = true;
  sw.ascending = model->ascending();
  // A "-maxIter" below 1 still gives one pass.
  ComputeAggs(ctx, lattice, lattice.topDepth(), selector, alg, sw, model.get(),
              std::max(options.maxIter, 1));
  for (int32_t d = 0; d <= lattice.topDepth(); ++d) {
    for (Node* n : lattice.list(d)) {
      // Nodes whose model object is not a NodeModelInfo, or is null, are left unmarked.
      if (auto* m = dynamic_cast<NodeModelInfo*>(n->modelNode.get())) m->setDone(true);
    }
  }
  // The caller owns the lattice; the model object itself is destroyed here, while each node keeps
  // its own modelNode.
  return owned;
}
