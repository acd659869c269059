// The report output: the parts of a report, their cells consolidated and sorted, and the
// pieces of text handed out.
#include "report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "consolidation.h"
#include "olap_api.h"
#include "report_staging.h"

namespace varsift::server {

Status SortBufferSetting(size_t* bytes) {
  *bytes = kDefaultSortBuffer;
  const char* env = std::getenv(kSortBufferEnv);
  if (!env || !*env) return Status::Ok();
  std::string_view text(env);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  int shift = 0;
  if (ec == std::errc() && end + 1 == text.data() + text.size()) {
    size_t unit = std::string_view("KMG").find(
        static_cast<char>(std::toupper(static_cast<unsigned char>(*end))));
    if (unit != std::string_view::npos) {
      shift = 10 * static_cast<int>(unit + 1);
      ++end;
    }
  }
  if (ec != std::errc() || end != text.data() + text.size() || n == 0 ||
      n > (std::numeric_limits<size_t>::max() >> shift)) {
    return Error(ESS_STS_BAD_ARGUMENT, std::string(kSortBufferEnv) + " is \"" + env +
                                           "\": give the report sort buffer in bytes, a whole "
                                           "number above 0, optionally followed by K, M or G");
  }
  *bytes = static_cast<size_t>(n) << shift;
  return Status::Ok();
}

std::string FormatValue(double value) {
  if (value == 0) return "0";
  char buf[32];
  const float f = static_cast<float>(value);
  if (std::isfinite(f) && f != 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    if (r.ec == std::errc() && r.ptr - buf <= 15) return std::string(buf, r.ptr);
  }
  // Beyond the float range: keep the magnitude with seven significant digits.
  int n = std::snprintf(buf, sizeof buf, "%.7g", value);
  if (n > 15) n = std::snprintf(buf, sizeof buf, "%.6g", value);
  return std::string(buf, static_cast<size_t>(n));
}

struct ReportOutput::Part {
  explicit Part(size_t sort_records) : sorter(sort_records) {}
  ReportQuery query;
  CellSorter sorter;
  std::vector<int> shift;  // per row dimension
  std::vector<SortKey> mask;
  // Set when a selected member never consolidates (^): per row dimension and selection its
  // NeverFlags, and those of the fixed members.
  bool check_never = false;
  std::vector<std::vector<uint8_t>> row_flags;
  std::vector<uint8_t> page_flags;

  // The steps of building a part (Run): its layout, then the scan of the cells.
  using Span = std::pair<const DimConsolidation::Entry*, const DimConsolidation::Entry*>;
  Status LayOut(const Outline& o, const ReportQuery& q, Dims* maps, std::vector<int>* row_of,
                bool* additive);
  Status Scan(Store& store, Stmt& scan, const Dims& maps, const std::vector<int>& row_of,
              StagedConsolidation* staged);
  Status Spread(std::string_view key, double weight, const Dims& maps,
                const std::vector<int>& row_of, std::vector<Span>& spans,
                std::vector<const DimConsolidation::Entry*>& at);

  // A member that never consolidates has no value where another member of the row is an
  // upper-level one.
  bool NeverMissing(const SortKey key) const {
    int consolidated = 0;
    for (uint8_t f : page_flags) consolidated += (f & kConsolidated) != 0;
    for (size_t r = 0; r < row_flags.size(); ++r) {
      consolidated +=
          (row_flags[r][static_cast<size_t>((key >> shift[r]) & mask[r])] & kConsolidated) != 0;
    }
    auto blocks = [&](uint8_t f) {
      return (f & kNeverConsolidates) && consolidated - ((f & kConsolidated) != 0) > 0;
    };
    for (uint8_t f : page_flags) {
      if (blocks(f)) return true;
    }
    for (size_t r = 0; r < row_flags.size(); ++r) {
      if (blocks(row_flags[r][static_cast<size_t>((key >> shift[r]) & mask[r])])) return true;
    }
    return false;
  }
};

ReportOutput::~ReportOutput() = default;

// Lays out the part of report q: per cell dimension its selections (maps) and the row
// dimension it stands for (row_of, -1 for a fixed member), the never-consolidate flags and the
// bits of the sort key; *additive tells whether every selection consolidates by adding.
Status ReportOutput::Part::LayOut(const Outline& o, const ReportQuery& q, Dims* maps,
                                  std::vector<int>* row_of, bool* additive) {
  const std::vector<int>& cell_dims = o.cell_dims();
  const size_t ncell = cell_dims.size();
  for (size_t r = 0; r < q.row_dims.size(); ++r)
    (*row_of)[o.CellDimPosition(q.row_dims[r])] = static_cast<int>(r);
  *additive = true;
  for (size_t p = 0; p < ncell; ++p) {
    int d = cell_dims[p];
    (*maps)[p] = std::make_unique<DimConsolidation>(
        o, d, (*row_of)[p] >= 0 ? q.rows[(*row_of)[p]] : std::vector<int32_t>{q.page[d]});
    *additive = *additive && (*maps)[p]->additive();
  }
  for (size_t r = 0; r < q.rows.size(); ++r) {
    std::vector<uint8_t> flags;
    for (int32_t m : q.rows[r]) {
      flags.push_back(NeverFlags(o, m));
      check_never |= (flags.back() & kNeverConsolidates) != 0;
    }
    row_flags.push_back(std::move(flags));
  }
  for (size_t p = 0; p < ncell; ++p) {
    if ((*row_of)[p] >= 0) continue;
    page_flags.push_back(NeverFlags(o, q.page[cell_dims[p]]));
    check_never |= (page_flags.back() & kNeverConsolidates) != 0;
  }
  int total_bits = 0;
  shift.assign(q.row_dims.size(), 0);
  mask.assign(q.row_dims.size(), 0);
  for (size_t r = q.row_dims.size(); r-- > 0;) {
    int bits = BitsFor(q.rows[r].size());
    shift[r] = total_bits;
    mask[r] = (SortKey{1} << bits) - 1;
    total_bits += bits;
  }
  if (total_bits > 127) {
    return Error(ESS_STS_UNSUPPORTED, "the report selects too many row members");
  }
  return Status::Ok();
}

// Feeds the cells of the scan to the staged consolidation, or spreads them over the sort keys.
Status ReportOutput::Part::Scan(Store& store, Stmt& scan, const Dims& maps,
                                const std::vector<int>& row_of, StagedConsolidation* staged) {
  const size_t ncell = maps.size();
  std::vector<Span> spans(ncell);
  std::vector<const DimConsolidation::Entry*> at(ncell);
  int rc;
  while ((rc = scan.Step()) == SQLITE_ROW) {
    std::string_view key = scan.Blob(0);
    if (key.size() != ncell * 4) continue;
    const double weight = scan.Double(1);
    Status s = staged ? staged->AddCell(key, weight) : Spread(key, weight, maps, row_of, spans, at);
    if (!s.ok()) return s;
  }
  if (rc != SQLITE_DONE) return store.SqlError("cannot read cells");
  return staged ? staged->Finish() : sorter.Finish();
}

// Adds a cell, weighted, to every combination of the row selections it belongs to.
Status ReportOutput::Part::Spread(std::string_view key, double weight, const Dims& maps,
                                  const std::vector<int>& row_of, std::vector<Span>& spans,
                                  std::vector<const DimConsolidation::Entry*>& at) {
  const size_t ncell = maps.size();
  for (size_t p = 0; p < ncell; ++p) {
    spans[p] = maps[p]->Find(DecodeKeyPart(key.data() + p * 4));
    if (spans[p].first == spans[p].second) return Status::Ok();  // does not contribute
    if (row_of[p] < 0) weight *= spans[p].first->weight;         // a fixed member has one selection
  }
  for (size_t p = 0; p < ncell; ++p) at[p] = spans[p].first;
  while (true) {
    SortKey k = 0;
    double w = weight;
    for (size_t p = 0; p < ncell; ++p) {
      if (row_of[p] < 0) continue;
      k |= SortKey{at[p]->sel} << shift[row_of[p]];
      w *= at[p]->weight;
    }
    if (Status s = sorter.Add(k, w); !s.ok()) return s;
    size_t p = 0;
    for (; p < ncell; ++p) {
      if (row_of[p] < 0) continue;
      if (++at[p] != spans[p].second) break;
      at[p] = spans[p].first;
    }
    if (p == ncell) return Status::Ok();
  }
}

namespace {

// The scan of a part's cells: leading dimensions fixed to one level-0 member narrow it to one
// key range.
Stmt& CellScan(Stmt& all, Stmt& range, const Dims& maps, int64_t db_id) {
  std::vector<int32_t> prefix;
  for (size_t p = 0; p < maps.size(); ++p) {
    if (maps[p]->SingleLeaf() < 0) break;
    prefix.push_back(maps[p]->SingleLeaf());
  }
  Stmt* scan = &all;
  scan->Reset();
  if (!prefix.empty()) {
    const std::string lo = EncodeCellKey(prefix);
    prefix.back() += 1;
    const std::string hi = EncodeCellKey(prefix);
    scan = &range;
    scan->Reset();
    scan->BindBlob(2, lo.data(), lo.size()).BindBlob(3, hi.data(), hi.size());
  }
  scan->Bind(1, db_id);
  return *scan;
}

}  // namespace

std::unique_ptr<ReportOutput> ReportOutput::Run(Store& store, const DbRow& db,
                                                std::shared_ptr<const Outline> outline,
                                                std::vector<ReportQuery> reports, Status* status,
                                                size_t sort_buffer) {
  const size_t sort_records = CellSorter::RecordsIn(sort_buffer);
  std::unique_ptr<ReportOutput> out(new ReportOutput());
  out->outline_ = outline;
  const Outline& o = *outline;
  const size_t ncell = o.cell_dims().size();
  Stmt all(store.db(), "SELECT k, v FROM cells WHERE db_id = ?");
  Stmt range(store.db(), "SELECT k, v FROM cells WHERE db_id = ? AND k >= ? AND k < ?");
  if (!all.ok() || !range.ok()) {
    *status = store.SqlError("cannot read cells");
    return nullptr;
  }
  for (ReportQuery& q : reports) {
    auto part = std::make_unique<Part>(sort_records);
    Dims maps(ncell);
    std::vector<int> row_of(ncell, -1);
    bool additive = true;
    Status s = part->LayOut(o, q, &maps, &row_of, &additive);
    std::unique_ptr<StagedConsolidation> staged;
    if (s.ok() && !additive) {
      staged = std::make_unique<StagedConsolidation>(o, maps, row_of, part->shift, &part->sorter,
                                                     sort_records);
      s = staged->Check();
    }
    if (s.ok())
      s = part->Scan(store, CellScan(all, range, maps, db.id), maps, row_of, staged.get());
    if (!s.ok()) {
      *status = std::move(s);
      return nullptr;
    }
    part->query = std::move(q);
    out->parts_.push_back(std::move(part));
  }
  *status = Status::Ok();
  return out;
}

Status ReportOutput::NextPiece(size_t piece_size, std::string* piece) {
  piece->clear();
  const Outline& o = *outline_;
  while (current_ < parts_.size() && piece->size() < piece_size) {
    Part& part = *parts_[current_];
    SortRecord rec;
    if (!part.sorter.Next(&rec)) {
      if (!part.sorter.status().ok()) return part.sorter.status();
      ++current_;
      continue;
    }
    if (part.check_never && part.NeverMissing(rec.key)) continue;
    for (size_t r = 0; r < part.query.row_dims.size(); ++r) {
      auto sel = static_cast<size_t>((rec.key >> part.shift[r]) & part.mask[r]);
      piece->append(o.members[part.query.rows[r][sel]].name);
      piece->push_back('\t');
    }
    if (!FitsFloat(rec.value)) {
      // The programs that read a report hold values as 32-bit floats: a sum beyond their range
      // is refused with the row named rather than handed out.
      std::string row;
      for (size_t r = 0; r < part.query.row_dims.size(); ++r) {
        auto sel = static_cast<size_t>((rec.key >> part.shift[r]) & part.mask[r]);
        row += (r ? ", " : "") + o.members[part.query.rows[r][sel]].name;
      }
      return Error(ESS_STS_UNSUPPORTED, "the value of the row " + row + " (" +
                                            FormatValue(rec.value) +
                                            ") lies beyond the 32-bit float range");
    }
    piece->append(FormatValue(rec.value));
    piece->push_back('\n');
  }
  return Status::Ok();
}

}  // namespace varsift::server
