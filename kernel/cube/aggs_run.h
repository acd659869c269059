// The aggregate-only run ("-alg aggs").
#pragma once

#include <string>

#include "cube/compute_aggs.h"

// The aggregate-only run: computes every group-by ("-first": only the most detailed one) with
// the current aggregation info ("sum" of the first measure when it has no functions) and
// writes all cells through the aggregate writer to `resultFile`. Returns the computation's
// statistics.
ComputeStats RunAggs(RunContext& ctx, const KernelOptions& options, const std::string& resultFile);

// The output file of a run: "-resFile" when given, otherwise the space directory text directly
// followed by "Exceptions".
std::string aggsResultFile(const std::string& resFile, const std::string& spaceDir);
