// Exception detection on the kernel's cube: the run that "-alg" "single", "multi",
// "timeSingle" and "timeMulti" start.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "cube/cube_source.h"
#include "cube/run_context.h"
#include "exceptions/explanation.h"
#include "kernel_options.h"

// Runs exception detection with algorithm `alg` over the cube-by dimensions of the current
// aggregation info and writes the result file (progress codes 8106 and 8108). With "-explain"
// the explanation pass runs after the fit; `levelNames` gives the level names of the sentences
// ("-textExplain").
// `ctx` is the run's context, made once by the entry.
void ExceptionsRW(RunContext& ctx, const KernelOptions& options, int32_t alg,
                  const LevelNamer& levelNames = {});
// The same on a context of its own over `cube`: the whole budget of "-mem" and its threads.
void ExceptionsRW(CubeSource& cube, const KernelOptions& options, const std::string& spaceDir,
                  std::ostream& out, int32_t alg, const LevelNamer& levelNames = {});
