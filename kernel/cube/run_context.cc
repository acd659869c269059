/*
 * Picks a node's aggregation info and splits the memory not yet held into two thirds for sorting
 * and the rest for buffers, each with a floor.
 */
#include "cube/run_context.h"

#include <algorithm>

#include "cube/node_model.h"
#include "kavf_exception.h"
#include "message_ids.h"

const AggInfo& AggSelector::forNode(const Node& node) const {
  const AggInfo* info = node.isData() ? firstLevelAggInfo() : currentAggInfo();
  if (!info) KAVFException::raise(msg::kInternal, "ComputeAggs: no aggregation info");
  return *info;
}

int64_t RunContext::availableBytes() const {
  return std::max<int64_t>(memBytes - heldBytes, 0);
}

int64_t RunContext::sortBytes() const {
  return std::max<int64_t>(availableBytes() * 2 / 3, kMinSortBytes);
}

int64_t RunContext::bufferBytes() const {
  const int64_t a = availableBytes();
  // Taking the rest of a, rather than a / 3, keeps the two shares summing to a before the floors
  // apply.
  return std::max<int64_t>(a - a * 2 / 3, kMinBufferBytes);
}
