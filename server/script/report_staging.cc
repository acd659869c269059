/*
 * Runs a report's consolidation as a chain of sorts. AddCell drops cells outside the needed
 * offsets and hands the rest to Emit, which expands additive dimensions into their selected
 * parents with weights. Each non-additive dimension gets its own sort stage, whose grouped output
 * Fold evaluates and forwards to the next stage. The last stage writes to the caller's CellSorter
 * in the report's row layout. Finish drains the stages in order, freeing each sorter once its fold
 * is done.
 */
#include "report_staging.h"

#include <string>
#include <utility>

#include "olap_api.h"

namespace varsift::server {

// Smallest bit count whose range holds count values: 5 gives 3 (8 ≥ 5), while 1 and 0 both give 0.
int BitsFor(size_t count) {
  int bits = 0;
  while ((size_t{1} << bits) < count) ++bits;
  return bits;
}

StagedConsolidation::StagedConsolidation(const Outline& o, const Dims& dims,
                                         const std::vector<int>& row_of,
                                         const std::vector<int>& final_shift, CellSorter* out,
                                         size_t sort_records)
    : dims_(dims), out_(out) {
  const size_t n = dims.size();
  std::vector<int> order = ConsolidationOrder(o);
  // folded_before[p] counts the non-additive dimensions strictly before p in the consolidation
  // order.
  std::vector<int> folded_before(n, 0);  // non-additive dimensions before each in the order
  for (int p : order) {
    folded_before[p] = static_cast<int>(folds_.size());
    if (!dims[p]->additive()) folds_.push_back(p);
  }
  const size_t stages = folds_.size();
  apply_.assign(stages + 1, {});
  // Each additive dimension is expanded in the stage after the folds that precede it. The order A,
  // N1, B, N2 puts A in stage 0 and B in stage 1, after N1 is folded.
  for (int p : order) {
    if (dims[p]->additive()) apply_[folded_before[p]].push_back(p);
  }
  // Sort i (i < stages) feeds the fold of folds_[i]; sort `stages` is the report's own.
  layouts_.assign(stages + 1, KeyLayout{std::vector<int>(n, 0), std::vector<int>(n, 0), 0});
  for (size_t i = 0; i < stages; ++i) {
    KeyLayout& l = layouts_[i];
    // A dimension already consolidated by stage i carries selection indices rather than leaf
    // offsets, so it needs only the bits for its selection count.
    auto done = [&](size_t p) {
      return dims[p]->additive() ? folded_before[p] <= static_cast<int>(i)
                                 : folded_before[p] < static_cast<int>(i);
    };
    // Fold groups records by the key shifted right by this dimension's bits, so every leaf of one
    // combination of the other coordinates arrives in one group.
    l.Place(folds_[i], BitsFor(dims[folds_[i]]->range()));
    for (size_t p = 0; p < n; ++p) {
      if (static_cast<int>(p) == folds_[i]) continue;
      l.Place(static_cast<int>(p),
              BitsFor(done(p) ? dims[p]->selection_count() : dims[p]->range()));
    }
  }
  KeyLayout& last = layouts_[stages];
  for (size_t p = 0; p < n; ++p) {
    // Dimensions that are not on a report row get shift 0.
    last.shift[p] = row_of[p] >= 0 ? final_shift[row_of[p]] : 0;
    last.bits[p] = BitsFor(dims[p]->selection_count());
  }
  for (size_t i = 0; i < stages; ++i) {
    sorters_.push_back(std::make_unique<CellSorter>(sort_records));
    // The key of any intermediate stage wider than 128 bits is only flagged here; Check turns the
    // flag into an unsupported status.
    if (layouts_[i].total > 128) too_wide_ = true;
  }
  coords_.resize(n);
  scratch_.assign(stages + 1, std::vector<uint32_t>(n));
}

Status StagedConsolidation::Check() const {
  if (!too_wide_) return Status::Ok();
  return Error(ESS_STS_UNSUPPORTED,
               "the report selects too many members to consolidate its non-additive members");
}

Status StagedConsolidation::AddCell(std::string_view key, double value) {
  for (size_t p = 0; p < dims_.size(); ++p) {
    const DimConsolidation& d = *dims_[p];
    // Keys hold 4 bytes per dimension. A cell outside a dimension's range, or at an offset that is
    // not Needed, is skipped with an Ok status rather than an error.
    int64_t off = int64_t{DecodeKeyPart(key.data() + p * 4)} - d.first();
    if (off < 0 || off >= static_cast<int64_t>(d.range()) || !d.Needed(off)) {
      return Status::Ok();
    }
    coords_[p] = static_cast<uint32_t>(off);
  }
  return Emit(coords_, value, 0);
}

Status StagedConsolidation::Finish() {
  for (size_t i = 0; i < folds_.size(); ++i) {
    CellSorter& in = *sorters_[i];
    Status s = in.Finish();
    if (s.ok()) s = Fold(i, in);
    if (!s.ok()) return s;
    sorters_[i].reset();
  }
  return out_->Finish();
}

Status StagedConsolidation::Emit(std::vector<uint32_t>& coords, double value, size_t stage) {
  const std::vector<int>& apply = apply_[stage];
  const KeyLayout& layout = layouts_[stage];
  CellSorter& target = Target(stage);
  // With no additive dimension to apply, the cell passes through unchanged.
  if (apply.empty()) return target.Add(layout.Pack(coords), value);
  using Span = std::pair<const DimConsolidation::Entry*, const DimConsolidation::Entry*>;
  Span spans[kMaxDimensions];
  const DimConsolidation::Entry* at[kMaxDimensions];
  for (size_t a = 0; a < apply.size(); ++a) {
    const DimConsolidation& d = *dims_[apply[a]];
    spans[a] = d.Find(d.first() + static_cast<int32_t>(coords[apply[a]]));
    // A coordinate with no entries has no selected ancestor, so the whole cell is dropped.
    if (spans[a].first == spans[a].second) return Status::Ok();
    at[a] = spans[a].first;
  }
  std::vector<uint32_t>& c = scratch_[stage];
  c = coords;
  // Writes one record for every combination of the applied dimensions' entries, with their weights
  // multiplied; 2 and 3 entries give 6 records.
  while (true) {
    double w = value;
    for (size_t a = 0; a < apply.size(); ++a) {
      c[apply[a]] = at[a]->sel;
      w *= at[a]->weight;
    }
    if (Status s = target.Add(layout.Pack(c), w); !s.ok()) return s;
    // Advances the entries like an odometer; wrapping every position ends the loop.
    size_t a = 0;
    for (; a < apply.size(); ++a) {
      if (++at[a] != spans[a].second) break;
      at[a] = spans[a].first;
    }
    if (a == apply.size()) return Status::Ok();
  }
}

Status StagedConsolidation::Fold(size_t stage, CellSorter& in) {
  const int p = folds_[stage];
  const DimConsolidation& d = *dims_[p];
  const KeyLayout& layout = layouts_[stage];
  LeafValues values(d.range());
  std::vector<uint32_t> coords(dims_.size()), out(dims_.size());
  // At the end of a group, each fold is evaluated over the collected leaf values and its result is
  // sent on at the fold's selection.
  auto flush = [&]() -> Status {
    for (size_t f = 0; f < d.fold_count(); ++f) {
      CellValue v = d.EvaluateFold(f, values);
      if (!v.present) continue;
      out = coords;
      out[p] = d.fold_selection(f);
      Status s = Emit(out, v.value, stage + 1);
      if (!s.ok()) return s;
    }
    values.Clear();
    return Status::Ok();
  };
  SortRecord rec;
  SortKey group = 0;
  bool have_group = false;
  while (in.Next(&rec)) {
    SortKey g = rec.key >> layout.bits[p];
    if (have_group && g != group) {
      Status s = flush();
      if (!s.ok()) return s;
    }
    group = g;
    have_group = true;
    layout.Unpack(rec.key, &coords);
    const uint32_t leaf = coords[p];
    auto [e, end] = d.Find(d.first() + static_cast<int32_t>(leaf));
    // Each leaf is also passed straight on to its own weighted parents in this dimension.
    for (; e != end; ++e) {
      out = coords;
      out[p] = e->sel;
      Status s = Emit(out, rec.value * e->weight, stage + 1);
      if (!s.ok()) return s;
    }
    values.Set(leaf, rec.value);
  }
  // Next returning false can mean a read failure, so its status is checked before the last flush.
  if (!in.status().ok()) return in.status();
  return have_group ? flush() : Status::Ok();
}

uint8_t NeverFlags(const Outline& o, int32_t member) {
  uint8_t flags = 0;
  if (o.members[member].consolidation == ESS_CONSOL_NEVER) flags |= kNeverConsolidates;
  if (o.members[ValueMember(o, member)].first_child >= 0) flags |= kConsolidated;
  return flags;
}

}  // namespace varsift::server
