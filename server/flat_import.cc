/*
 * Imports a flat table into the store in phases driven by Importer::Run: name and existence
 * checks, optional column inference from a sample, then mapping of levels and measures to header
 * fields. A first full pass builds the member tree in nodes_ and checks every measure field. The
 * tree then becomes a pre-order outline with a key width per dimension, and a second pass packs
 * each value's member offsets into a sort key for the cell sorter. One write transaction clears
 * the database, saves the outline and inserts the sorted cells. Node indices tie the state
 * together: by_name_ maps names to them, outline_index_ maps them to outline positions, and
 * last_path_ with last_leaf_ caches each dimension's previous path.
 */
#include "flat_import.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "cell_sorter.h"
#include "olap_api.h"
#include "report.h"

namespace varsift::server {
namespace {

// A failure of the cell sort, named as such in the import's message.
Status Sorting(const Status& s) {
  // Keeps the sorter's status code and only prefixes the message, so the caller sees which step
  // failed.
  return Error(s.code, "sorting: " + s.message);
}

// Rows read to tell text columns from numeric ones when the dimensions are not named.
constexpr int kSampleRows = 1000;

// An all-blank field trims to an empty view, which every caller treats as no value; "  Newport\t"
// gives "Newport".
std::string_view TrimView(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Only a whole field that from_chars reads as a finite double passes; a leading '+' is skipped
// because from_chars refuses it. "12.5x", "N/A", "inf" and "nan" all fail.
bool ParseValue(std::string_view text, double* v) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, *v);
  return r.ec == std::errc() && r.ptr == e && std::isfinite(*v);
}

std::string Quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// A member found in the input: its dimension, parent and where it was first seen.
struct Node {
  std::string name;
  int dim = 0;
  int32_t parent = -1;     // node index; -1 for a dimension
  int64_t line = 0;        // first row that names it (0: the command line or header)
  int64_t data_line = 0;   // first row whose path ends at it although the dimension goes deeper
  int64_t child_line = 0;  // first row that gives it a child
  // Kept in first-seen order, which BuildOutline reproduces in the outline.
  std::vector<int32_t> children;
};

// Holds the request by reference: Infer appends the inferred dimensions and measures to it, and
// Run copies them into the stats. The methods must run in Run's order, because SortCells packs
// keys from outline_index_ and key_bits_, which only BuildOutline fills.
class Importer {
 public:
  Importer(FlatSource& source, FlatImportRequest& request, FlatImportStats* stats)
      : src_(source), request_(request), stats_(stats) {}

  Status Run(Store& store, const std::string& app, const std::string& db);

 private:
  Status Infer();
  Status MapColumns();
  Status AddNode(const std::string& name, int dim, int32_t parent, int64_t line, int column,
                 int32_t* id);
  Status ScanRow(const std::vector<std::string>& f);
  Status ScanPath(const std::vector<std::string>& f, size_t d, int32_t* leaf);
  Status BuildOutline();
  Status SortCells();
  Status Write(Store& store, const std::string& app, const std::string& db);
  Status WriteCells(Store& store, int64_t db_id);

  FlatSource& src_;
  FlatImportRequest& request_;
  FlatImportStats* stats_;
  std::vector<std::vector<int>> level_cols_;  // per dimension, the field of each level
  std::vector<int> measure_cols_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, int32_t> by_name_;
  std::vector<int32_t> roots_;                       // node of each dimension, measures last
  std::vector<std::vector<std::string>> last_path_;  // per dimension, the previous row's path
  std::vector<int32_t> last_leaf_;
  Outline outline_;
  std::vector<int32_t> outline_index_;  // node -> member index
  std::vector<int> key_bits_;           // per dimension
  std::unique_ptr<CellSorter> sorter_;
  bool wide_keys_ = false;  // more key bits than a sort key holds: cells go in unsorted
};

// A column is numeric when every nonblank sampled value parses, and seen when any value is
// nonblank. Only the first kSampleRows rows decide: a Discount column with "N/A" among them
// becomes a dimension, but with "N/A" only further down it becomes a measure and the full scan
// refuses that row.
Status Importer::Infer() {
  std::vector<bool> numeric(src_.header().size(), true), seen(src_.header().size(), false);
  std::vector<std::string> f;
  Status s;
  for (int n = 0; n < kSampleRows && src_.Next(&f, &s); ++n) {
    // A row longer than the header is not indexed past it here; ScanRow refuses it later.
    for (size_t c = 0; c < f.size() && c < numeric.size(); ++c) {
      std::string_view v = TrimView(f[c]);
      double x;
      if (v.empty()) continue;
      seen[c] = true;
      if (!ParseValue(v, &x)) numeric[c] = false;
    }
  }
  // Next stops both at the end of input and on a read error; only the error leaves s failed.
  if (!s.ok()) return s;
  // The full scan in Run must start again at the first data row.
  s = src_.Rewind();
  if (!s.ok()) return s;
  // Named measures are never turned into dimensions, but further numeric columns are added as
  // measures only when the request named none.
  const bool pick_measures = request_.measures.empty();
  for (size_t c = 0; c < numeric.size(); ++c) {
    const std::string& name = src_.header()[c];
    if (name.empty() || !seen[c]) continue;  // an unnamed or empty column is left out
    bool is_measure = false;
    for (const std::string& m : request_.measures) is_measure |= m == name;
    if (is_measure) continue;
    if (numeric[c] && seen[c]) {
      if (pick_measures) request_.measures.push_back(name);
    } else {
      request_.dimensions.push_back({name, {name}});
    }
  }
  return Status::Ok();
}

// Each level and measure resolves to the first header field of that name. A field named twice, for
// example as both a level and a measure, is refused.
Status Importer::MapColumns() {
  const std::vector<std::string>& header = src_.header();
  auto column = [&](const std::string& name, int* col) {
    for (size_t c = 0; c < header.size(); ++c) {
      if (header[c] == name) {
        *col = static_cast<int>(c);
        return Status::Ok();
      }
    }
    std::string names;
    for (const std::string& h : header) names += (names.empty() ? "" : ", ") + h;
    return src_.Fail(0, 0, "no column " + Quoted(name) + " (the columns are " + names + ")");
  };
  if (request_.dimensions.empty()) return src_.Fail(0, 0, "no dimension: every column is a number");
  if (request_.measures.empty()) return src_.Fail(0, 0, "no measure: no column holds only numbers");
  std::vector<int> used(header.size(), 0);
  for (const FlatDimension& d : request_.dimensions) {
    level_cols_.emplace_back();
    for (const std::string& level : d.levels) {
      int col;
      Status s = column(level, &col);
      if (!s.ok()) return s;
      level_cols_.back().push_back(col);
      ++used[col];
    }
  }
  for (const std::string& m : request_.measures) {
    int col;
    Status s = column(m, &col);
    if (!s.ok()) return s;
    measure_cols_.push_back(col);
    ++used[col];
  }
  for (size_t c = 0; c < used.size(); ++c) {
    if (used[c] > 1)
      return src_.Fail(0, static_cast<int>(c) + 1, "the column is named more than once");
  }
  // The dimension members and the measures come first, so that a member of the same name in a
  // row is refused as such.
  const int dims = static_cast<int>(request_.dimensions.size());
  // The extra pass with d == dims adds the measures dimension, so roots_ holds dims + 1 nodes with
  // measures last.
  for (int d = 0; d <= dims; ++d) {
    const std::string& name = d < dims ? request_.dimensions[d].name : request_.measures_dimension;
    int32_t id;
    Status s = AddNode(name, d, -1, 0, 0, &id);
    if (!s.ok()) return s;
    roots_.push_back(id);
  }
  for (size_t m = 0; m < request_.measures.size(); ++m) {
    int32_t id;
    Status s = AddNode(request_.measures[m], dims, roots_[dims], 0, measure_cols_[m] + 1, &id);
    if (!s.ok()) return s;
  }
  // One empty cache slot per dimension; the measures dimension has no path to cache.
  last_path_.assign(dims, {});
  last_leaf_.assign(dims, -1);
  return Status::Ok();
}

// Finds or adds the member `name` under `parent`; refuses a name the store cannot hold and a
// name already used elsewhere.
Status Importer::AddNode(const std::string& name, int dim, int32_t parent, int64_t line, int column,
                         int32_t* id) {
  // A known name is the same member only under the same parent in the same dimension; any other
  // match fails because names are unique across the database. Newport under West and then under
  // South fails on the later row, citing the first one.
  auto it = by_name_.find(name);
  if (it != by_name_.end()) {
    const Node& n = nodes_[it->second];
    if (n.parent == parent && n.dim == dim) {
      *id = it->second;
      return Status::Ok();
    }
    auto where = [&](const Node& x) {
      return x.line > 0 ? std::string(src_.unit()) + " " + std::to_string(x.line)
                        : std::string("the command line");
    };
    std::string what;
    // A node without a parent is a dimension member.
    if (n.parent < 0) {
      what = Quoted(name) + " is already the name of dimension " + Quoted(name);
    } else if (n.dim != dim) {
      what = Quoted(name) + " is already a member of dimension " +
             Quoted(nodes_[roots_[n.dim]].name) + " (" + where(n) + ")";
    } else {
      what = "member " + Quoted(name) +
             " appears under two parents: " + Quoted(nodes_[n.parent].name) + " (" + where(n) +
             ") and " + Quoted(parent >= 0 ? nodes_[parent].name : name) +
             " (this row); member names must be unique across the database";
    }
    return src_.Fail(line, column, what);
  }
  // An empty reason means the store can hold the name.
  std::string why = CheckMemberName(name);
  if (!why.empty()) {
    if (name.size() > kMaxMemberName) why += ", the most the store holds";
    // At most 100 bytes of the name are echoed in the message.
    return src_.Fail(line, column, "member " + Quoted(name.substr(0, 100)) + ": " + why);
  }
  *id = static_cast<int32_t>(nodes_.size());
  Node n;
  n.name = name;
  n.dim = dim;
  n.parent = parent;
  n.line = line;
  nodes_.push_back(std::move(n));
  by_name_.emplace(name, *id);
  if (parent >= 0) {
    Node& p = nodes_[parent];
    // A member that already ended some row's path may not gain children; ScanPath makes the
    // opposite check.
    if (p.data_line > 0) {
      return src_.Fail(line, column,
                       "member " + Quoted(p.name) + " gets a child here, but " + src_.unit() + " " +
                           std::to_string(p.data_line) +
                           " ends its path at it (a level left empty)");
    }
    if (p.child_line == 0) p.child_line = line;
    p.children.push_back(*id);
  }
  return Status::Ok();
}

// The path of dimension d in the row: its leaf node, added with its ancestors when new.
Status Importer::ScanPath(const std::vector<std::string>& f, size_t d, int32_t* leaf) {
  // When every trimmed level field matches the previous row's path, the cached leaf is reused
  // without any name lookups.
  const std::vector<int>& cols = level_cols_[d];
  std::vector<std::string>& last = last_path_[d];
  // last_leaf_ is -1 before the first row and after a reset, which forces a full walk.
  bool same = last.size() == cols.size() && last_leaf_[d] >= 0;
  for (size_t i = 0; same && i < cols.size(); ++i) same = TrimView(f[cols[i]]) == last[i];
  if (same) {
    *leaf = last_leaf_[d];
    return Status::Ok();
  }
  const int64_t line = src_.line();
  // Trailing blank levels shorten the path: with levels Region,Town the fields "West","" give
  // depth 1 and leaf West.
  size_t depth = cols.size();
  while (depth > 0 && TrimView(f[cols[depth - 1]]).empty()) --depth;
  if (depth == 0) {
    return src_.Fail(
        line, cols[0] + 1,
        "empty: the row names no member of dimension " + Quoted(request_.dimensions[d].name));
  }
  int32_t parent = roots_[d];
  // Levels past depth stay empty strings, so the next row's blank fields still compare equal.
  last.assign(cols.size(), {});
  for (size_t i = 0; i < depth; ++i) {
    std::string_view v = TrimView(f[cols[i]]);
    if (v.empty()) {
      return src_.Fail(line, cols[i] + 1,
                       "empty level in the middle of the path of dimension " +
                           Quoted(request_.dimensions[d].name) + " (a level below it holds " +
                           Quoted(TrimView(f[cols[depth - 1]])) + ")");
    }
    last[i] = std::string(v);
    // AddNode writes the found or added id into parent, so the loop walks one level down per step.
    Status s = AddNode(last[i], static_cast<int>(d), parent, line, cols[i] + 1, &parent);
    if (!s.ok()) return s;
  }
  // A shortened path makes its end member hold data, which is refused when that member already has
  // children; otherwise the first such row is recorded for AddNode's check.
  if (depth < cols.size()) {
    Node& n = nodes_[parent];
    if (n.child_line > 0) {
      return src_.Fail(line, cols[depth] + 1,
                       "empty level: the path ends at " + Quoted(n.name) +
                           ", which has children (" + src_.unit() + " " +
                           std::to_string(n.child_line) +
                           "); only a member without children can hold data");
    }
    if (n.data_line == 0) n.data_line = line;
  }
  last_leaf_[d] = parent;
  *leaf = parent;
  return Status::Ok();
}

// First pass: no value is kept. Each row must match the header's field count and extend the member
// tree, and each measure field must be blank (counted as missing) or a finite number that fits a
// 32-bit float.
Status Importer::ScanRow(const std::vector<std::string>& f) {
  if (f.size() != src_.header().size()) {
    return src_.Fail(src_.line(), 0,
                     "the row has " + std::to_string(f.size()) + " fields, the header " +
                         std::to_string(src_.header().size()));
  }
  for (size_t d = 0; d < level_cols_.size(); ++d) {
    int32_t leaf;
    Status s = ScanPath(f, d, &leaf);
    if (!s.ok()) return s;
  }
  for (int col : measure_cols_) {
    std::string_view v = TrimView(f[col]);
    double x;
    if (v.empty()) {
      ++stats_->missing;
    } else if (!ParseValue(v, &x)) {
      return src_.Fail(src_.line(), col + 1,
                       Quoted(v.substr(0, 100)) +
                           " is not a number (a measure field holds a number or nothing)");
    } else if (!FitsFloat(x)) {
      return src_.Fail(src_.line(), col + 1,
                       Quoted(v.substr(0, 100)) + " lies beyond the 32-bit float range");
    }
  }
  ++stats_->rows;
  return Status::Ok();
}

// The outline in pre-order: dimensions in the order given, the measures dimension last.
Status Importer::BuildOutline() {
  // An explicit stack with children pushed in reverse pops them in first-seen order, giving
  // pre-order. A parent is always emitted before its children, so outline_index_[n.parent] is set
  // when it is read.
  outline_index_.assign(nodes_.size(), -1);
  const int measures_dim = static_cast<int>(roots_.size()) - 1;
  std::vector<int32_t> stack;
  for (size_t d = 0; d < roots_.size(); ++d) {
    OutlineDimension dim;
    dim.root = static_cast<int32_t>(outline_.members.size());
    dim.type = static_cast<int>(d) == measures_dim ? ESS_DIMTYPE_ACCOUNTS : ESS_DIMTYPE_NONE;
    dim.storage =
        static_cast<int>(d) == measures_dim ? ESS_DIMSTORAGE_DENSE : ESS_DIMSTORAGE_SPARSE;
    outline_.dims.push_back(dim);
    stack.assign(1, roots_[d]);
    const int32_t first = dim.root;
    while (!stack.empty()) {
      int32_t id = stack.back();
      stack.pop_back();
      const Node& n = nodes_[id];
      outline_index_[id] = static_cast<int32_t>(outline_.members.size());
      OutlineMember m;
      m.name = n.name;
      m.parent = n.parent >= 0 ? outline_index_[n.parent] : -1;
      // Measures are not added up into their dimension member; every other parent sums.
      m.consolidation =
          static_cast<int>(d) == measures_dim && n.parent >= 0 ? ESS_CONSOL_IGNORE : ESS_CONSOL_ADD;
      outline_.members.push_back(std::move(m));
      for (auto c = n.children.rbegin(); c != n.children.rend(); ++c) stack.push_back(*c);
    }
    const int64_t count = static_cast<int64_t>(outline_.members.size()) - first;
    stats_->members.push_back(count);
    // Smallest width from 1 to 32 with 2^bits >= count, where count includes the dimension member.
    // 5 members take 3 bits, 4 take 2, and 1 or 2 take 1, so every offset 0..count-1 fits.
    int bits = 1;
    while (bits < 32 && (int64_t{1} << bits) < count) ++bits;
    key_bits_.push_back(bits);
  }
  // Finish reports a problem as a nonempty reason.
  std::string why = outline_.Finish();
  if (!why.empty()) return Error(ESS_STS_BAD_ARGUMENT, src_.name() + ": " + why);
  int total = 0;
  for (int b : key_bits_) total += b;
  // A packed key holds at most 128 bits; Run refuses the import beyond that.
  wide_keys_ = total > 128;
  return Status::Ok();
}

// Second reading: every value goes to the sorter under its cell's key (each dimension's member
// counted from its dimension member, packed most significant first, so that key order is the
// store's cell order).
Status Importer::SortCells() {
  // Second pass: ScanPath runs again, but the first pass already added every node, so it only
  // finds them.
  Status s = src_.Rewind();
  if (!s.ok()) return s;
  sorter_ = std::make_unique<CellSorter>(
      std::max<size_t>(16, CellSorter::RecordsIn(request_.sort_buffer_bytes)));
  const size_t dims = level_cols_.size();
  std::vector<std::string> f;
  std::vector<int32_t> leaf(dims);
  // The path cache starts empty, so the second pass does not reuse state from the first pass's
  // last row.
  last_leaf_.assign(dims, -1);
  for (auto& p : last_path_) p.clear();
  while (src_.Next(&f, &s)) {
    if (f.size() != src_.header().size()) return src_.Fail(src_.line(), 0, "the input changed");
    SortKey key = 0;
    for (size_t d = 0; d < dims; ++d) {
      s = ScanPath(f, d, &leaf[d]);
      if (!s.ok()) return s;
      // The member's offset from its dimension member, from 0 to count-1, fits in key_bits_[d].
      const int32_t rel = outline_index_[leaf[d]] - outline_.dims[d].root;
      // The first dimension ends up most significant: with widths 2 and 3 and offsets 1 and 5, the
      // key is (1<<3)|5 = 13.
      key = (key << key_bits_[d]) | static_cast<SortKey>(rel);
    }
    for (size_t m = 0; m < measure_cols_.size(); ++m) {
      std::string_view v = TrimView(f[measure_cols_[m]]);
      double x;
      if (v.empty()) continue;
      if (!ParseValue(v, &x)) return src_.Fail(src_.line(), measure_cols_[m] + 1, "not a number");
      if (!FitsFloat(x)) {
        return src_.Fail(src_.line(), measure_cols_[m] + 1,
                         "\"" + std::string(v) + "\" lies beyond the 32-bit float range");
      }
      // The measure takes the lowest bits as m+1, because offset 0 is the measures dimension
      // member. Continuing with a 2-bit measures width and m = 0: (13<<2)|1 = 53.
      const SortKey cell = (key << key_bits_[dims]) | static_cast<SortKey>(m + 1);
      if (Status st = sorter_->Add(cell, x); !st.ok()) return Sorting(st);
      ++stats_->summed;  // values in; the cells written are taken off below
    }
  }
  if (!s.ok()) return s;
  if (Status st = sorter_->Finish(); !st.ok()) return Sorting(st);
  return Status::Ok();
}

Status Importer::WriteCells(Store& store, int64_t db_id) {
  Stmt insert(store.db(), "INSERT INTO cells(db_id, k, v) VALUES (?, ?, ?)");
  if (!insert.ok()) return store.SqlError("cannot prepare the import");
  const size_t ndims = key_bits_.size();
  std::vector<int32_t> members(ndims);
  SortRecord r;
  // Records are unpacked from the least significant end. Key 53 with widths 2,3,2 gives measure
  // offset 53&3 = 1, then 13&7 = 5, then 1, each added to its dimension's root.
  while (sorter_->Next(&r)) {
    SortKey k = r.key;
    for (size_t d = ndims; d-- > 0;) {
      const SortKey mask = (SortKey{1} << key_bits_[d]) - 1;
      members[d] = outline_.dims[d].root + static_cast<int32_t>(k & mask);
      k >>= key_bits_[d];
    }
    // Each input value fit, but a sum of repeated rows can still overflow the float range.
    if (!FitsFloat(r.value)) {
      std::string cell;
      for (int32_t m : members) cell += (cell.empty() ? "" : ", ") + outline_.members[m].name;
      return Error(ESS_STS_BAD_ARGUMENT, src_.name() +
                                             ": the sum of the repeated rows of the cell " + cell +
                                             " lies beyond the 32-bit float range");
    }
    std::string key = EncodeCellKey(members);
    insert.Reset();
    insert.Bind(1, db_id).BindBlob(2, key.data(), key.size()).Bind(3, r.value);
    if (insert.Step() != SQLITE_DONE) return store.SqlError("cannot store a cell");
    ++stats_->cells;
  }
  if (!sorter_->status().ok()) return Sorting(sorter_->status());
  // Leaves only the values merged into a cell that an earlier row already gave.
  stats_->summed -= stats_->cells;
  Stmt count(store.db(), "UPDATE dbs SET cell_count = ? WHERE id = ?");
  count.Bind(1, stats_->cells).Bind(2, db_id);
  if (count.Step() != SQLITE_DONE) return store.SqlError("cannot count cells");
  return Status::Ok();
}

// Runs inside Run's write transaction. It creates a missing application and returns any lookup
// error other than not-found. It also checks existence again inside this transaction.
Status Importer::Write(Store& store, const std::string& app, const std::string& db) {
  Status s;
  if (!store.FindApp(app, &s)) {
    if (s.code != ESS_STS_NOT_FOUND) return s;
    s = store.CreateApp(app, "");
    if (!s.ok()) return s;
    stats_->created_app = true;
  }
  auto row = store.FindDb(app, db, &s);
  if (row && !request_.replace) {
    return Error(ESS_STS_BAD_ARGUMENT, "database " + row->app + "." + row->name +
                                           " already exists (--replace replaces its outline "
                                           "and data)");
  }
  if (!row) {
    if (s.code != ESS_STS_NOT_FOUND) return s;
    s = store.CreateDb(app, db, request_.description, 2048);
    if (!s.ok()) return s;
    row = store.FindDb(app, db, &s);
    if (!row) return s;
  } else {
    stats_->replaced = true;
  }
  // Clearing first means a replace drops every old cell before the new outline and cells go in.
  s = store.ClearData(row->id);
  if (s.ok()) s = store.SaveOutline(row->id, outline_);
  if (s.ok()) s = WriteCells(store, row->id);
  return s;
}

Status Importer::Run(Store& store, const std::string& app, const std::string& db) {
  // Names and an existing database are checked before the input is read.
  for (const auto& [name, what] : {std::pair{app, "application"}, std::pair{db, "database"}}) {
    std::string why = CheckObjectName(name, what);
    if (!why.empty()) return Error(ESS_STS_BAD_ARGUMENT, why);
  }
  Status s = store.BeginRead();
  if (!s.ok()) return s;
  auto existing = store.FindDb(app, db, &s);
  // The read transaction covers only this lookup; the input is read outside any transaction.
  store.Rollback();
  if (existing && !request_.replace) {
    return Error(ESS_STS_BAD_ARGUMENT, "database " + existing->app + "." + existing->name +
                                           " already exists (--replace replaces its outline "
                                           "and data)");
  }
  if (request_.dimensions.empty()) {
    s = Infer();
    if (!s.ok()) return s;
  }
  s = MapColumns();
  if (!s.ok()) return s;
  std::vector<std::string> f;
  while (src_.Next(&f, &s)) {
    s = ScanRow(f);
    if (!s.ok()) return s;
  }
  if (!s.ok()) return s;
  // Reported as an input failure, before any outline is built.
  if (stats_->rows == 0) return src_.Fail(0, 0, "the table has no rows");
  s = BuildOutline();
  if (s.ok() && wide_keys_) {
    s = Error(ESS_STS_BAD_ARGUMENT, src_.name() +
                                        ": the dimensions have too many members for one import key "
                                        "(more than 2^128 cells)");
  }
  if (s.ok()) s = SortCells();
  if (!s.ok()) return s;
  stats_->dimensions = request_.dimensions;
  stats_->measures = request_.measures;
  s = store.BeginWrite();
  if (s.ok()) s = Write(store, app, db);
  if (s.ok()) s = store.Commit();
  // Any failure after BeginWrite rolls back, so the store keeps its former outline and data.
  if (!s.ok()) store.Rollback();
  return s;
}

}  // namespace

// "Geo=Region,Town" gives name Geo with levels Region and Town, and "Town" gives name and single
// level Town. Splitting stops at the first empty level, which fails the final check, so "Geo=",
// "Geo=Region,,Town" and "=Region" are all refused.
bool ParseDimensionArgument(const std::string& text, FlatDimension* dim, std::string* error) {
  size_t eq = text.find('=');
  dim->name = std::string(TrimView(std::string_view(text).substr(0, eq)));
  dim->levels.clear();
  if (eq == std::string::npos) {
    dim->levels.push_back(dim->name);
  } else {
    std::string_view rest = std::string_view(text).substr(eq + 1);
    while (true) {
      size_t comma = rest.find(',');
      dim->levels.emplace_back(TrimView(rest.substr(0, comma)));
      if (dim->levels.back().empty()) break;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  if (dim->name.empty() || dim->levels.back().empty()) {
    *error =
        "--dimension takes NAME=LEVEL,LEVEL,... (columns from the top level down) or a "
        "column name, not \"" +
        text + "\"";
    return false;
  }
  return true;
}

// The request is taken by value, so the inferred dimensions and measures reach the caller only
// through stats, which is reset first.
Status ImportFlatTable(Store& store, const std::string& app, const std::string& db,
                       FlatSource& source, FlatImportRequest request, FlatImportStats* stats) {
  *stats = FlatImportStats();
  return Importer(source, request, stats).Run(store, app, db);
}

// Only the named dimensions are listed, not the measures dimension. The summed and missing lines
// appear only when nonzero.
std::string DescribeImport(const std::string& app, const std::string& db, const std::string& source,
                           const FlatImportStats& stats) {
  std::string out = "imported " + source + " into " + app + "." + db +
                    (stats.replaced ? " (replaced)" : "") + ": " + std::to_string(stats.rows) +
                    " rows, " + std::to_string(stats.cells) + " cells\n";
  for (size_t d = 0; d < stats.dimensions.size(); ++d) {
    const FlatDimension& dim = stats.dimensions[d];
    out += "  dimension " + dim.name + " (";
    for (size_t l = 0; l < dim.levels.size(); ++l) out += (l ? ", " : "") + dim.levels[l];
    // members[d] counts the dimension member itself, so one is taken off.
    out += "): " + std::to_string(stats.members[d] - 1) + " members\n";
  }
  out += "  measures:";
  for (const std::string& m : stats.measures) out += " " + m;
  out += "\n";
  if (stats.summed > 0) {
    out += "  " + std::to_string(stats.summed) +
           " values of repeated rows were added to the cell an earlier row gave\n";
  }
  if (stats.missing > 0) {
    out += "  " + std::to_string(stats.missing) + " empty measure fields left missing\n";
  }
  return out;
}

}  // namespace varsift::server
