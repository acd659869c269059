/*
 * Runs the aggregate-only computation and picks its output file: RunAggs makes sure the
 * aggregation info has a function, checks that each one keeps a value, computes the lattice's
 * group-bys, then writes every computed node through the aggregate writer.
 */
#include "cube/aggs_run.h"

#include <memory>

#include "cube/agg_writer.h"
#include "kavf_exception.h"
#include "kernel_options.h"
#include "message_ids.h"

ComputeStats RunAggs(RunContext& ctx, const KernelOptions& options, const std::string& resultFile) {
  AggInfo* info = currentAggInfo();
  if (!info) KAVFException::raise(msg::kInternal, "RunAggs: no aggregation info");
  if (info->numFuncs() == 0) {
    info->append(AggFuncInfo(std::shared_ptr<AggFunc>(AggFunc::create("sum")), 1));
  }
  // Every function writes its first value: a function that keeps no state has none.
  for (int f = 0; f < info->numFuncs(); ++f) {
    // The writer prints each function's first 4-byte state word, so a smaller state has nothing to
    // print.
    if (info->func(f).stateSize() < 4) {
      KAVFException::raise(msg::kInternal, "RunAggs: function " + std::to_string(f + 1) + " (" +
                                               info->func(f).name() + ") keeps no value to write");
    }
  }
  Lattice lattice(*info, dataOrder(ctx, *info, options));
  lattice.print(ctx.out);
  ComputeSwitches sw;
  sw.writeNodeFiles = true;
  sw.aggregate = true;
  AggSelector selector;
  int32_t top = lattice.topDepth();
  // With "-first" the lowest depth equals top, so only the top depth is computed.
  ComputeAggs(ctx, lattice, top, selector, ALG_SINGLE, sw, nullptr, 1, options.first ? top : 0);
  AggregateWriter writer(resultFile, ctx.cube, *info, ctx.out);
  for (int32_t d = 0; d <= top; ++d) {
    for (Node* n : lattice.list(d)) {
      // Nodes left uncomputed, such as the coarser ones under "-first", write no lines.
      if (n->state == Node::kComputed) writer.writeNode(*n);
    }
  }
  writer.close();
  return ctx.stats;
}

std::string aggsResultFile(const std::string& resFile, const std::string& spaceDir) {
  // No separator is added: "space/" gives "space/Exceptions".
  return resFile.empty() ? spaceDir + "Exceptions" : resFile;
}
