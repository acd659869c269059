/*
 * Gives the base Comparator its sort and merge queue by wrapping it in Virtual, so each comparison
 * costs one virtual compare call.
 */
#include "storage/comparator.h"

namespace {
struct Virtual {
  const Comparator* c;
  int operator()(const char* a, const char* b) const { return c->compare(a, b); }
};
}  // namespace

void Comparator::sortRecords(char* base, int64_t n, size_t recLen) const {
  sortdetail::sortRecords(base, n, recLen, Virtual{this});
}

std::unique_ptr<MergeQueue> Comparator::newMergeQueue(int k) const {
  return std::make_unique<sortdetail::LoserTree<Virtual>>(k, Virtual{this});
}
