// The staged consolidation of reports whose selections include non-additive members: the
// key layout of each stage's sort, the stages themselves, and the flags of the rule that a
// member with ^ never consolidates.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "cell_sorter.h"
#include "consolidation.h"
#include "store.h"

namespace varsift::server {

// Bits that number `count` values.
int BitsFor(size_t count);

using Dims = std::vector<std::unique_ptr<DimConsolidation>>;

// Where each dimension's coordinate lies in a sort key. A coordinate is a selection number once
// the dimension is consolidated, else the level-0 member's offset from its dimension member.
struct KeyLayout {
  std::vector<int> shift;
  std::vector<int> bits;
  int total = 0;

  // Gives a dimension the next `width` bits above the fields placed so far.
  void Place(int position, int width) {
    shift[position] = total;
    bits[position] = width;
    total += width;
  }
  SortKey Pack(const std::vector<uint32_t>& coords) const {
    SortKey k = 0;
    for (size_t p = 0; p < coords.size(); ++p) k |= SortKey{coords[p]} << shift[p];
    return k;
  }
  void Unpack(SortKey k, std::vector<uint32_t>* coords) const {
    for (size_t p = 0; p < coords->size(); ++p) {
      (*coords)[p] = static_cast<uint32_t>((k >> shift[p]) & ((SortKey{1} << bits[p]) - 1));
    }
  }
};

// The cells of a report whose selections include non-additive members. Dimensions consolidate
// one after another in ConsolidationOrder: the additive ones between two non-additive dimensions
// are summed while records pass from one sort to the next; each dimension with a non-additive
// selection gets one sort that brings together the records that differ only in that dimension, so
// that its selections can be folded over their values. Memory stays bounded by the sorters.
class StagedConsolidation {
 public:
  StagedConsolidation(const Outline& o, const Dims& dims, const std::vector<int>& row_of,
                      const std::vector<int>& final_shift, CellSorter* out, size_t sort_records);

  Status Check() const;

  // One level-0 cell, its member in each cell dimension.
  Status AddCell(std::string_view key, double value);

  // Runs the folds; the report's sorter then holds its rows.
  Status Finish();

 private:
  CellSorter& Target(size_t stage) { return stage < sorters_.size() ? *sorters_[stage] : *out_; }

  // Sums the additive dimensions of this stage into the stage's sort.
  Status Emit(std::vector<uint32_t>& coords, double value, size_t stage);

  // Folds dimension folds_[stage] over each group of records that differ only in it.
  Status Fold(size_t stage, CellSorter& in);

  const Dims& dims_;
  CellSorter* out_;
  std::vector<int> folds_;               // positions of the non-additive dimensions, in order
  std::vector<std::vector<int>> apply_;  // per stage: additive dimensions summed into its sort
  std::vector<KeyLayout> layouts_;       // per stage
  std::vector<std::unique_ptr<CellSorter>> sorters_;
  std::vector<uint32_t> coords_;
  std::vector<std::vector<uint32_t>> scratch_;
  bool too_wide_ = false;
};

// A member's part in the rule that a member with ^ never consolidates in any dimension.
enum : uint8_t { kNeverConsolidates = 1, kConsolidated = 2 };

uint8_t NeverFlags(const Outline& o, int32_t member);

}  // namespace varsift::server
