/*
 * Two entry points of exception detection. The cube overload builds a run context from the memory
 * budget and thread count in the options, then forwards to the context overload. That overload
 * creates the explanation stage only under "-explain".
 */
#include "exceptions/exceptions_run.h"

#include "cube/compute_aggs.h"
#include "exceptions/detection.h"

void ExceptionsRW(CubeSource& cube, const KernelOptions& options, const std::string& spaceDir,
                  std::ostream& out, int32_t alg, const LevelNamer& levelNames) {
  RunContext ctx{cube, spaceDir, options.memBytes, out, {}};
  ctx.threads = options.threadCount();
  ExceptionsRW(ctx, options, alg, levelNames);
}

void ExceptionsRW(RunContext& ctx, const KernelOptions& options, int32_t alg,
                  const LevelNamer& levelNames) {
  // The explanation stage ("-explain") is created here and handed to the run.
  std::unique_ptr<ExplanationRun> explanation;
  if (options.explain) {
    LevelNamer names = levelNames;
    // A missing namer is replaced by one that returns empty names, so the sentences can always
    // call it.
    if (!names) names = [](int32_t, int32_t) { return std::string(); };
    explanation = std::make_unique<ExplanationRun>(std::move(names), options.textExplain);
  }
  runExceptionDetection(ctx, options, alg, explanation.get());
}
