#include "exceptions_run.h"

#include "compute_aggs.h"
#include "exceptions_rw.h"

void ExceptionsRW(CubeSource& cube, const KernelOptions& options, const std::string& spaceDir,
                  std::ostream& out, int32_t alg) {
  RunContext ctx{cube, spaceDir, options.memBytes, out, {}};
  // The explanation stage ("-explain") is created here and handed to the run.
  runExceptionDetection(ctx, options, alg, nullptr);
}
