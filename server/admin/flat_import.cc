/*
 * Imports a flat table into a new database or replaces an existing one; the input is read twice.
 * Column roles are either inferred from a sample or given in the request. The first reading
 * (ScanRow, ScanPath) builds a tree of Nodes for each dimension, keyed by parent and name in
 * children_, and collects problems. ResolveNames then picks the stored names, and BuildOutline
 * lays the members out in pre-order and sizes each dimension's key bits. The second reading
 * (SortCells) resolves the same rows again, packs each value's cell key into the sorter, and
 * compares a row count and hash with the first reading. Write then stores the outline and cells in
 * one write transaction.
 */
#include "flat_import.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "cell_sorter.h"
#include "flat_names.h"
#include "flat_problems.h"
#include "olap_api.h"
#include "report.h"
#include "text_file.h"

namespace varsift::server {
namespace {

// A failure of the cell sort, named as such in the import's message.
Status Sorting(const Status& s) {
  // Keeps the code and adds a prefix, so a sort failure reads apart from input errors.
  return Error(s.code, "sorting: " + s.message);
}

// Rows read to tell text columns from numeric ones when the dimensions are not named.
constexpr int kSampleRows = 1000;

// Every failure that shows the input differed between the two readings uses this message.
constexpr const char* kChanged = "the input changed while it was read";

// Only blanks and tabs are trimmed. An all-blank field gives an empty view.
std::string_view TrimView(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A leading '+' is skipped before from_chars. The whole text must be used, and infinities and NaN
// are refused. Callers trim first, because a leading blank fails here.
bool ParseValue(std::string_view text, double* v) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, *v);
  return r.ec == std::errc() && r.ptr == e && std::isfinite(*v);
}

// A member found in the input: its dimension, parent and where it was first seen.
struct Node {
  std::string name;    // as read (normalised), or the date level's name
  std::string stored;  // the name in the store
  int dim = 0;
  int32_t parent = -1;     // node index; -1 for a dimension
  int64_t line = 0;        // first row that names it (0: the command line or header)
  int column = 0;          // its field in that row
  int64_t data_line = 0;   // first row whose path ends at it although the dimension goes deeper
  int64_t child_line = 0;  // first row that gives it a child
  std::vector<int32_t> children;
};

// Carries one import through Run, its only entry point. It holds the source and the request by
// reference, and Infer appends the inferred dimensions and measures to that request.
class Importer {
 public:
  Importer(FlatSource& source, FlatImportRequest& request, FlatImportStats* stats)
      : src_(source), request_(request), stats_(stats), problems_(source, request.problems_shown) {}

  Status Run(Store& store, const std::string& app, const std::string& db);

 private:
  Status Infer();
  Status MapColumns();
  int32_t FindChild(int32_t parent, std::string_view name) const;
  int32_t AddNode(std::string name, int dim, int32_t parent, int64_t line, int column);
  bool PathNames(const std::vector<std::string>& f, size_t d, bool report);
  bool ScanPath(const std::vector<std::string>& f, size_t d, int32_t* leaf);
  void ScanRow(const std::vector<std::string>& f);
  void ResolveNames();
  Status WriteNamesFile() const;
  Status BuildOutline();
  Status SortCells();
  Status Write(Store& store, const std::string& app, const std::string& db);
  Status WriteCells(Store& store, int64_t db_id);
  static uint64_t RowHash(const std::vector<std::string>& f);

  FlatSource& src_;
  FlatImportRequest& request_;
  FlatImportStats* stats_;
  ProblemList problems_;
  // Indexed like request_.dimensions. A date dimension has one field, and its levels come from
  // date_levels.
  std::vector<std::vector<int>> level_cols_;  // per dimension, the field of each level
  std::vector<int> measure_cols_;
  std::vector<Node> nodes_;
  // The key's first bytes are the parent index in memory order, so one name under two parents
  // gives two keys. All dimension nodes share the prefix of -1.
  std::unordered_map<std::string, int32_t> children_;  // parent (4 bytes) + name -> node
  std::vector<int32_t> roots_;                         // node of each dimension, measures last
  // Caches the last row per dimension, so a row that repeats the previous row's fields for a
  // dimension reuses its leaf without a lookup.
  std::vector<std::vector<std::string>> last_fields_;  // per dimension, the previous row's fields
  std::vector<int32_t> last_leaf_;
  std::vector<std::string> path_;  // the names of the path being scanned
  std::vector<int> path_cols_;     // and their fields
  bool second_reading_ = false;
  // Each hash is a sum of row hashes, so it depends on the rows but not on their order. It is
  // compared between the two readings together with the row counts.
  uint64_t first_hash_ = 0, hash_ = 0;
  int64_t first_rows_ = 0, rows_ = 0;
  Outline outline_;
  std::vector<int32_t> outline_index_;  // node -> member index
  // One entry per dimension, the measures dimension last. Together they give the widths of the
  // packed cell key.
  std::vector<int> key_bits_;           // per dimension
  std::unique_ptr<CellSorter> sorter_;
  bool wide_keys_ = false;  // more key bits than a sort key holds: cells go in unsorted
};

// A column name that says it holds periods: such whole numbers are members, not values.
bool PeriodName(const std::string& name) {
  std::string l;
  for (char c : name) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* w : {"year", "quarter", "month", "week", "day", "period", "yr", "qtr"}) {
    if (l == w || l.find(w) != std::string::npos) return true;
  }
  return false;
}

// Samples up to kSampleRows rows, counts numeric and text fields per column, then rewinds. A
// column with no name or no values is left out, and a --measure column stays a measure. Whole
// numbers in a period-named column, or all between 1800 and 2200, make a dimension. Other
// all-number columns become measures only when none were given. A mostly numeric column with some
// text is a problem, and Run stops. Anything else is a text dimension. For example, "Sales" with
// 998 numbers and 2 "n/a" is reported.
Status Importer::Infer() {
  const size_t n = src_.header().size();
  std::vector<int64_t> numbers(n, 0), texts(n, 0);
  std::vector<bool> whole(n, true), year_like(n, true);
  std::vector<std::vector<std::pair<int64_t, std::string>>> text_lines(n);
  std::vector<std::string> f;
  Status s;
  for (int r = 0; r < kSampleRows && src_.Next(&f, &s); ++r) {
    // Fields past the header are ignored, and a short row leaves its missing columns uncounted.
    for (size_t c = 0; c < f.size() && c < n; ++c) {
      std::string_view v = TrimView(f[c]);
      double x;
      if (v.empty()) continue;
      if (ParseValue(v, &x)) {
        ++numbers[c];
        if (x != std::floor(x)) whole[c] = false;
        // year_like holds only while every numeric value is whole and within 1800..2200.
        if (x < 1800 || x > 2200 || x != std::floor(x)) year_like[c] = false;
      } else {
        ++texts[c];
        if (text_lines[c].size() < request_.problems_shown)
          text_lines[c].emplace_back(src_.line(), std::string(v));
      }
    }
  }
  // Next returns false both at the end and on a read error, so s tells them apart after the loop.
  if (!s.ok()) return s;
  // The later first reading must start again at the first data row.
  s = src_.Rewind();
  if (!s.ok()) return s;
  const bool pick_measures = request_.measures.empty();
  for (size_t c = 0; c < n; ++c) {
    const std::string& name = src_.header()[c];
    std::string what;
    if (name.empty() || numbers[c] + texts[c] == 0) {
      stats_->columns.push_back(ShowName(name) + ": left out (no name or no values)");
      continue;
    }
    bool is_measure = false;
    for (const std::string& m : request_.measures) is_measure |= m == name;
    if (is_measure) {
      stats_->columns.push_back(ShowName(name) + ": measure (given by --measure)");
      continue;
    }
    if (texts[c] == 0 && whole[c] && (PeriodName(name) || year_like[c])) {
      request_.dimensions.push_back({name, {name}});
      stats_->columns.push_back(ShowName(name) + ": dimension (whole numbers " +
                                (PeriodName(name) ? "in a column named like a period"
                                                  : "between 1800 and 2200, like years") +
                                ")");
    } else if (texts[c] == 0) {
      if (pick_measures) request_.measures.push_back(name);
      stats_->columns.push_back(ShowName(name) + (pick_measures ? ": measure (numbers)"
                                                                : ": left out (numbers, not a "
                                                                  "--measure)"));
    } else if (numbers[c] > texts[c]) {
      // Mostly numbers: a measure with a few bad values, or codes that look like numbers. The
      // user says which.
      for (const auto& [line, text] : text_lines[c]) {
        problems_.Add(ProblemKind::kMixedColumn, line, static_cast<int>(c) + 1,
                      QuoteInput(text) + " is not a number, but " + std::to_string(numbers[c]) +
                          " of the first " + std::to_string(numbers[c] + texts[c]) +
                          " values of the column are");
      }
      // Only problems_shown texts per column are quoted. The others are counted, so the report
      // still gives their number.
      problems_.Count(ProblemKind::kMixedColumn,
                      texts[c] - static_cast<int64_t>(text_lines[c].size()));
    } else {
      request_.dimensions.push_back({name, {name}});
      stats_->columns.push_back(ShowName(name) + ": dimension (text)");
    }
  }
  return Status::Ok();
}

// Maps each level and measure to a header column; with repeated header names the first match wins.
// Each column may serve one role only. It then creates the nodes in a fixed order: one root per
// dimension, the measures dimension's root, and then the measures. ResolveNames and WriteNamesFile
// count on that order, treating the first roots_.size() + measures entries as fixed.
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
    for (const std::string& h : header) {
      // The list of column names in the message is cut off after about 400 bytes.
      if (names.size() > 400) {
        names += ", ...";
        break;
      }
      names += (names.empty() ? "" : ", ") + QuoteInput(h, 60);
    }
    return src_.Fail(0, 0, "no column " + QuoteInput(name) + " (the columns are " + names + ")");
  };
  // Checked after Infer, so inferred and given requests pass the same checks.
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
  // For example, a column given both as a level and as a measure is refused.
  for (size_t c = 0; c < used.size(); ++c) {
    if (used[c] > 1)
      return src_.Fail(0, static_cast<int>(c) + 1, "the column is named more than once");
  }
  const int dims = static_cast<int>(request_.dimensions.size());
  for (int d = 0; d <= dims; ++d) {
    const std::string& name = d < dims ? request_.dimensions[d].name : request_.measures_dimension;
    std::string why = CheckMemberName(name);
    if (!why.empty()) {
      return Error(ESS_STS_BAD_ARGUMENT, "dimension name " + QuoteInput(name) + ": " + why);
    }
    // All roots share parent -1, so a duplicate dimension name is found here before AddNode is
    // called.
    for (int32_t r : roots_) {
      if (nodes_[r].name == name) {
        return Error(ESS_STS_BAD_ARGUMENT, "two dimensions are named " + QuoteInput(name));
      }
    }
    roots_.push_back(AddNode(name, d, -1, 0, 0));
  }
  for (size_t m = 0; m < request_.measures.size(); ++m) {
    AddNode(request_.measures[m], dims, roots_[dims], 0, measure_cols_[m] + 1);
  }
  last_fields_.assign(dims, {});
  last_leaf_.assign(dims, -1);
  return Status::Ok();
}

int32_t Importer::FindChild(int32_t parent, std::string_view name) const {
  std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
  key += name;
  auto it = children_.find(key);
  return it == children_.end() ? -1 : it->second;
}

int32_t Importer::AddNode(std::string name, int dim, int32_t parent, int64_t line, int column) {
  const auto id = static_cast<int32_t>(nodes_.size());
  std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
  key += name;
  children_.emplace(std::move(key), id);
  Node n;
  n.name = std::move(name);
  n.dim = dim;
  n.parent = parent;
  n.line = line;
  n.column = column;
  nodes_.push_back(std::move(n));
  if (parent >= 0) {
    Node& p = nodes_[parent];
    if (p.child_line == 0) p.child_line = line;
    p.children.push_back(id);
  }
  return id;
}

// The names of dimension d's path in the row, into path_ and path_cols_; false when the row
// names none or a level in the middle is empty (a problem when `report`).
bool Importer::PathNames(const std::vector<std::string>& f, size_t d, bool report) {
  const FlatDimension& dim = request_.dimensions[d];
  const std::vector<int>& cols = level_cols_[d];
  const int64_t line = src_.line();
  path_.clear();
  path_cols_.clear();
  if (dim.dates) {
    const std::string& text = f[cols[0]];
    std::string_view v = TrimView(text);
    Date date;
    if (v.empty()) {
      if (report)
        problems_.Add(ProblemKind::kEmpty, line, cols[0] + 1,
                      "empty: the row gives no date for dimension " + QuoteInput(dim.name));
      return false;
    }
    if (!ParseDate(v, request_.date_format, &date)) {
      if (report)
        problems_.Add(ProblemKind::kBadDate, line, cols[0] + 1,
                      QuoteInput(v) + " is not a date" +
                          (request_.date_format.empty()
                               ? std::string(" (YYYY-MM-DD, YYYY-MM or YYYY-MM-DD hh:mm[:ss])")
                               : " in the format " + QuoteInput(request_.date_format)));
      return false;
    }
    bool weeks = false;
    for (DateLevel l : dim.date_levels) weeks |= l == DateLevel::kWeek;
    for (DateLevel l : dim.date_levels) {
      path_.push_back(DateMemberName(date, l, weeks));
      path_cols_.push_back(cols[0] + 1);
      if (path_.back().empty()) {
        if (report)
          problems_.Add(
              ProblemKind::kBadDate, line, cols[0] + 1,
              QuoteInput(v) + " gives no day, which the level " + DateLevelName(l) + " needs");
        return false;
      }
    }
    return true;
  }
  size_t depth = cols.size();
  while (depth > 0 && TrimView(f[cols[depth - 1]]).empty()) --depth;
  if (depth == 0) {
    if (report)
      problems_.Add(ProblemKind::kEmpty, line, cols[0] + 1,
                    "empty: the row names no member of dimension " + QuoteInput(dim.name));
    return false;
  }
  for (size_t i = 0; i < depth; ++i) {
    std::string name = NormaliseName(f[cols[i]]);
    // The test is made on the normalised name, not on the trimmed field.
    if (name.empty()) {
      if (report)
        problems_.Add(ProblemKind::kEmpty, line, cols[i] + 1,
                      "empty level in the middle of the path of dimension " + QuoteInput(dim.name) +
                          " (a level below it holds " + QuoteInput(TrimView(f[cols[depth - 1]])) +
                          ")");
      return false;
    }
    path_.push_back(std::move(name));
    path_cols_.push_back(cols[i] + 1);
  }
  return true;
}

// The leaf of dimension d's path in the row. In the first reading new members are added and
// problems recorded; in the second a member the first did not see is an error (false).
bool Importer::ScanPath(const std::vector<std::string>& f, size_t d, int32_t* leaf) {
  const std::vector<int>& cols = level_cols_[d];
  std::vector<std::string>& last = last_fields_[d];
  bool same = last.size() == cols.size() && last_leaf_[d] >= 0;
  for (size_t i = 0; same && i < cols.size(); ++i) same = f[cols[i]] == last[i];
  if (same) {
    *leaf = last_leaf_[d];
    return true;
  }
  // Reset first, so a row that fails is never cached as the previous path.
  last_leaf_[d] = -1;
  if (!PathNames(f, d, !second_reading_)) return false;
  const int64_t line = src_.line();
  int32_t node = roots_[d];
  for (size_t i = 0; i < path_.size(); ++i) {
    int32_t child = FindChild(node, path_[i]);
    if (child < 0) {
      // A name that the first reading never added means the input changed.
      if (second_reading_) return false;
      Node& p = nodes_[node];
      if (p.data_line > 0) {
        problems_.Add(ProblemKind::kEmpty, line, path_cols_[i],
                      "member " + QuoteInput(p.name) + " gets a child here, but " + src_.unit() +
                          " " + std::to_string(p.data_line) +
                          " ends its path at it (a level left empty)");
        return false;
      }
      child = AddNode(path_[i], static_cast<int>(d), node, line, path_cols_[i]);
    }
    node = child;
  }
  if (path_.size() < cols.size() && !request_.dimensions[d].dates) {
    Node& n = nodes_[node];
    if (n.child_line > 0) {
      if (!second_reading_)
        problems_.Add(ProblemKind::kEmpty, line, cols[path_.size()] + 1,
                      "empty level: the path ends at " + QuoteInput(n.name) +
                          ", which has children (" + src_.unit() + " " +
                          std::to_string(n.child_line) +
                          "); only a member without children can hold data");
      return false;
    }
    if (n.data_line == 0) n.data_line = line;
  } else if (!nodes_[node].children.empty()) {
    // A full path ends at a member with children only when the input changed.
    if (second_reading_) return false;
  }
  // Raw fields are cached, so a later row must match them exactly, blanks included, to reuse the
  // leaf.
  last.resize(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) last[i] = f[cols[i]];
  last_leaf_[d] = node;
  *leaf = node;
  return true;
}

// Seeded with the field count and mixed with std::hash per field. Both readings run in one
// process, so equal rows give equal hashes.
uint64_t Importer::RowHash(const std::vector<std::string>& f) {
  uint64_t h = f.size();
  for (const std::string& x : f) {
    h = (h ^ std::hash<std::string>()(x)) * 0x100000001b3ull;
  }
  return h;
}

// Every row is counted and hashed, even one with the wrong field count, so the totals of the two
// readings stay comparable. Only rows with the right field count reach stats_->rows.
void Importer::ScanRow(const std::vector<std::string>& f) {
  ++rows_;
  hash_ += RowHash(f);
  if (f.size() != src_.header().size()) {
    problems_.Add(ProblemKind::kFieldCount, src_.line(), 0,
                  "the row has " + std::to_string(f.size()) + " fields, the header " +
                      std::to_string(src_.header().size()));
    return;
  }
  for (size_t d = 0; d < level_cols_.size(); ++d) {
    int32_t leaf;
    ScanPath(f, d, &leaf);
  }
  for (int col : measure_cols_) {
    std::string_view v = TrimView(f[col]);
    double x;
    // An empty measure field is no error: its cell simply gets no value.
    if (v.empty()) {
      ++stats_->missing;
    } else if (!ParseValue(v, &x)) {
      problems_.Add(ProblemKind::kNotANumber, src_.line(), col + 1,
                    QuoteInput(v) + " is not a number (a measure field holds a number or nothing)");
    } else if (!FitsFloat(x)) {
      problems_.Add(ProblemKind::kRange, src_.line(), col + 1,
                    QuoteInput(v) + " lies beyond the 32-bit float range");
    }
  }
  ++stats_->rows;
}

// The stored names: mapped where the store cannot hold a name, then qualified where a name is
// not unique (or refused with --qualify never).
void Importer::ResolveNames() {
  const size_t fixed = roots_.size() + request_.measures.size();  // dimensions and measures
  std::unordered_map<std::string, std::vector<int32_t>> by_name;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    Node& n = nodes_[i];
    n.stored = i < fixed ? n.name : StoreName(n.name);
    if (n.stored != n.name && stats_->mapped++ == 0) stats_->mapped_example = n.stored;
    by_name[n.stored].push_back(static_cast<int32_t>(i));
  }
  auto where = [&](const Node& x) {
    return x.line > 0 ? std::string(src_.unit()) + " " + std::to_string(x.line)
                      : std::string("the command line");
  };
  std::vector<bool> clash(nodes_.size(), false);
  // Refusals go out in the order of the input, not of the hash table.
  struct Repeat {
    int64_t line;
    int column;
    std::string what;
  };
  std::vector<Repeat> repeats;
  for (const auto& [name, ids] : by_name) {
    if (ids.size() < 2) continue;
    // A fixed node keeps its name: a member named like a dimension is qualified, but the dimension
    // is not.
    for (int32_t id : ids) clash[id] = static_cast<size_t>(id) >= fixed;
    if (request_.qualify != Qualify::kNever) continue;
    const Node& a = nodes_[ids[0]];
    for (size_t k = 1; k < ids.size(); ++k) {
      const Node& b = nodes_[ids[k]];
      std::string what;
      // ids are in node order and roots come first, so a root in a group is always ids[0].
      if (a.parent < 0) {
        what = QuoteInput(name) + " is already the name of dimension " + QuoteInput(name);
      } else if (a.dim != b.dim) {
        what = QuoteInput(name) + " is already a member of dimension " +
               QuoteInput(nodes_[roots_[a.dim]].name) + " (" + where(a) + ")";
      } else {
        what = "member " + QuoteInput(name) +
               " appears under two parents: " + QuoteInput(nodes_[a.parent].name) + " (" +
               where(a) + ") and " + QuoteInput(nodes_[b.parent].name) + " (this row)";
      }
      // Reported at the later node, where the repeat shows in the input.
      repeats.push_back({b.line, b.column, std::move(what)});
    }
  }
  std::sort(repeats.begin(), repeats.end(), [](const Repeat& x, const Repeat& y) {
    return std::tie(x.line, x.column) < std::tie(y.line, y.column);
  });
  for (const Repeat& r : repeats)
    problems_.Add(ProblemKind::kRepeatedName, r.line, r.column, r.what);
  if (request_.qualify == Qualify::kNever) return;
  // Parents come before their children in nodes_, so a parent's name is final when its child
  // takes it.
  for (size_t i = fixed; i < nodes_.size(); ++i) {
    if (!clash[i]) continue;
    Node& n = nodes_[i];
    const bool dates = request_.dimensions[n.dim].dates;
    // A date member or top member is qualified by its dimension, any other by its parent.
    // "Springfield" under "Illinois" becomes StoreName("Springfield (Illinois)").
    const Node& by = dates || n.parent < 0 ? nodes_[roots_[n.dim]] : nodes_[n.parent];
    n.stored = StoreName(n.stored + " (" + by.stored + ")");
    ++stats_->qualified;
    std::string& example =
        dates || n.parent < 0 ? stats_->by_dimension_example : stats_->by_parent_example;
    if (example.empty()) example = n.stored;
  }
  // What is still not unique (a qualified name equal to another name) is refused.
  std::unordered_map<std::string_view, int32_t> seen;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    auto [it, added] = seen.emplace(nodes_[i].stored, static_cast<int32_t>(i));
    if (added) continue;
    const Node& a = nodes_[it->second];
    const Node& b = nodes_[i];
    problems_.Add(ProblemKind::kRepeatedName, b.line, b.column,
                  "member " + QuoteInput(b.name) + " would be stored as " + QuoteInput(b.stored) +
                      ", the name of another member (" + where(a) + ")");
  }
}

// Writes nothing unless a names file was asked for and some name changed. Every field is quoted,
// with inner quotes doubled. Only non-fixed nodes whose stored name differs from the input are
// listed.
Status Importer::WriteNamesFile() const {
  if (request_.names_file.empty() || stats_->qualified + stats_->mapped == 0) return Status::Ok();
  std::string text = "dimension,stored name,name in the input,parent in the input,change\n";
  auto field = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  };
  const size_t fixed = roots_.size() + request_.measures.size();
  for (size_t i = fixed; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (n.stored == n.name) continue;
    // The name is qualified when the stored name differs from the plain StoreName result, and
    // mapped when StoreName itself changes the input name.
    const bool qualified = n.stored != StoreName(n.name);
    text += field(nodes_[roots_[n.dim]].stored) + "," + field(n.stored) + "," + field(n.name) +
            "," + field(n.parent >= 0 ? nodes_[n.parent].name : "") + "," +
            (qualified ? (StoreName(n.name) != n.name ? "mapped and qualified" : "qualified")
                       : "mapped") +
            "\n";
  }
  return WriteFileAtomically(request_.names_file, text);
}

// The outline in pre-order: dimensions in the order given, the measures dimension last; the
// members of a date dimension in time order.
Status Importer::BuildOutline() {
  outline_index_.assign(nodes_.size(), -1);
  const int measures_dim = static_cast<int>(roots_.size()) - 1;
  std::vector<int32_t> stack;
  for (size_t d = 0; d < roots_.size(); ++d) {
    const bool dates = static_cast<int>(d) < measures_dim && request_.dimensions[d].dates;
    OutlineDimension dim;
    dim.root = static_cast<int32_t>(outline_.members.size());
    // The measures dimension is typed accounts and stored dense. Date dimensions are typed time.
    // All others are sparse and untyped.
    dim.type = static_cast<int>(d) == measures_dim ? ESS_DIMTYPE_ACCOUNTS
               : dates                             ? ESS_DIMTYPE_TIME
                                                   : ESS_DIMTYPE_NONE;
    dim.storage =
        static_cast<int>(d) == measures_dim ? ESS_DIMSTORAGE_DENSE : ESS_DIMSTORAGE_SPARSE;
    dim.from_dates = dates;
    if (static_cast<int>(d) < measures_dim) dim.level_names = request_.dimensions[d].LevelNames();
    outline_.dims.push_back(dim);
    stack.assign(1, roots_[d]);
    const int32_t first = dim.root;
    while (!stack.empty()) {
      int32_t id = stack.back();
      stack.pop_back();
      Node& n = nodes_[id];
      outline_index_[id] = static_cast<int32_t>(outline_.members.size());
      OutlineMember m;
      m.name = n.stored;
      m.parent = n.parent >= 0 ? outline_index_[n.parent] : -1;
      // Measures are not added up into their dimension member; every other parent sums.
      m.consolidation =
          static_cast<int>(d) == measures_dim && n.parent >= 0 ? ESS_CONSOL_IGNORE : ESS_CONSOL_ADD;
      outline_.members.push_back(std::move(m));
      if (dates) {
        // Date names sort as their dates do.
        std::sort(n.children.begin(), n.children.end(),
                  [&](int32_t a, int32_t b) { return nodes_[a].name < nodes_[b].name; });
      }
      for (auto c = n.children.rbegin(); c != n.children.rend(); ++c) stack.push_back(*c);
    }
    const int64_t count = static_cast<int64_t>(outline_.members.size()) - first;
    stats_->members.push_back(count);
    int bits = 1;
    while (bits < 32 && (int64_t{1} << bits) < count) ++bits;
    key_bits_.push_back(bits);
  }
  // An empty string means the outline is accepted.
  std::string why = outline_.Finish();
  if (!why.empty()) return Error(ESS_STS_BAD_ARGUMENT, src_.name() + ": " + why);
  int total = 0;
  for (int b : key_bits_) total += b;
  wide_keys_ = total > 128;
  return Status::Ok();
}

// Second reading: every value goes to the sorter under its cell's key (each dimension's member
// counted from its dimension member, packed most significant first, so that key order is the
// store's cell order). A row the first reading did not see ends the import.
Status Importer::SortCells() {
  Status s = src_.Rewind();
  if (!s.ok()) return s;
  second_reading_ = true;
  first_hash_ = hash_;
  first_rows_ = rows_;
  hash_ = 0;
  rows_ = 0;
  // The sorter always gets room for at least 16 records, however small the buffer setting.
  sorter_ = std::make_unique<CellSorter>(
      std::max<size_t>(16, CellSorter::RecordsIn(request_.sort_buffer_bytes)));
  const size_t dims = level_cols_.size();
  std::vector<std::string> f;
  std::vector<int32_t> leaf(dims);
  // Cleared so the first row is resolved again under the second-reading rules and is not matched
  // against the first reading's last row.
  last_leaf_.assign(dims, -1);
  for (auto& p : last_fields_) p.clear();
  int64_t values = 0;
  while (src_.Next(&f, &s)) {
    ++rows_;
    hash_ += RowHash(f);
    // A row past the first count fails at once. A wrong field count here was already a problem in
    // the first reading, so it can only mean a change.
    if (f.size() != src_.header().size() || rows_ > first_rows_)
      return src_.Fail(src_.line(), 0, kChanged);
    SortKey key = 0;
    for (size_t d = 0; d < dims; ++d) {
      if (!ScanPath(f, d, &leaf[d])) return src_.Fail(src_.line(), level_cols_[d][0] + 1, kChanged);
      const int32_t rel = outline_index_[leaf[d]] - outline_.dims[d].root;
      key = (key << key_bits_[d]) | static_cast<SortKey>(rel);
    }
    for (size_t m = 0; m < measure_cols_.size(); ++m) {
      std::string_view v = TrimView(f[measure_cols_[m]]);
      double x;
      if (v.empty()) continue;
      if (!ParseValue(v, &x) || !FitsFloat(x))
        return src_.Fail(src_.line(), measure_cols_[m] + 1, kChanged);
      const SortKey cell = (key << key_bits_[dims]) | static_cast<SortKey>(m + 1);
      if (Status st = sorter_->Add(cell, x); !st.ok()) return Sorting(st);
      ++values;
    }
  }
  if (!s.ok()) return s;
  // Equal counts with a different hash mean some rows differ in content.
  if (rows_ != first_rows_ || hash_ != first_hash_) {
    return Error(ESS_STS_BAD_ARGUMENT, src_.name() + ": " + kChanged +
                                           " (the second reading gave " + std::to_string(rows_) +
                                           " rows, the first " + std::to_string(first_rows_) +
                                           (rows_ == first_rows_ ? ", with other values" : "") +
                                           "); nothing was imported");
  }
  // The count of values read in. WriteCells subtracts the cells written, which leaves the number
  // of values added to a cell that an earlier row gave.
  stats_->summed = values;  // values in; the cells written are taken off below
  if (Status st = sorter_->Finish(); !st.ok()) return Sorting(st);
  return Status::Ok();
}

// Unpacks each key from its least significant end, so the measures dimension comes out first, the
// reverse of the packing. With widths 3, 2 and 2, key 85 gives 85 & 3 = 1, then 21 & 3 = 1, then 5
// & 7 = 5, each added to the dimension's root index. The statement is prepared once and reset for
// each cell.
Status Importer::WriteCells(Store& store, int64_t db_id) {
  Stmt insert(store.db(), "INSERT INTO cells(db_id, k, v) VALUES (?, ?, ?)");
  if (!insert.ok()) return store.SqlError("cannot prepare the import");
  const size_t ndims = key_bits_.size();
  std::vector<int32_t> members(ndims);
  SortRecord r;
  while (sorter_->Next(&r)) {
    SortKey k = r.key;
    for (size_t d = ndims; d-- > 0;) {
      const SortKey mask = (SortKey{1} << key_bits_[d]) - 1;
      members[d] = outline_.dims[d].root + static_cast<int32_t>(k & mask);
      k >>= key_bits_[d];
    }
    // Each value fit a float on its own, but a sum of repeated rows may not.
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
  // Next also returns false on a sort error, so the sorter's status decides between success and
  // failure.
  if (!sorter_->status().ok()) return Sorting(sorter_->status());
  stats_->summed -= stats_->cells;
  Stmt count(store.db(), "UPDATE dbs SET cell_count = ? WHERE id = ?");
  count.Bind(1, stats_->cells).Bind(2, db_id);
  if (count.Step() != SQLITE_DONE) return store.SqlError("cannot count cells");
  return Status::Ok();
}

// Runs inside the caller's write transaction. It creates the application if it is missing and
// checks the database again, because Run's earlier check ran in a read transaction that has since
// ended. Data is cleared before the outline and cells are saved, and the first failing step stops
// the rest.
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
  s = store.ClearData(row->id);
  if (s.ok()) s = store.SaveOutline(row->id, outline_);
  if (s.ok()) s = WriteCells(store, row->id);
  return s;
}

// The order matters. Names and an existing database are checked before the input is read.
// Inference problems stop the run before mapping. The first reading must finish without problems
// before names are resolved, and the outline must exist before the second reading packs keys.
// Nothing reaches the store until the write transaction.
Status Importer::Run(Store& store, const std::string& app, const std::string& db) {
  // Names and an existing database are checked before the input is read.
  for (const auto& [name, what] : {std::pair{app, "application"}, std::pair{db, "database"}}) {
    std::string why = CheckObjectName(name, what);
    if (!why.empty()) return Error(ESS_STS_BAD_ARGUMENT, why);
  }
  Status s = store.BeginRead();
  if (!s.ok()) return s;
  auto existing = store.FindDb(app, db, &s);
  // Only a read was needed, so the transaction is ended before the long readings.
  store.Rollback();
  if (existing && !request_.replace) {
    return Error(ESS_STS_BAD_ARGUMENT, "database " + existing->app + "." + existing->name +
                                           " already exists (--replace replaces its outline "
                                           "and data)");
  }
  if (request_.dimensions.empty()) {
    s = Infer();
    if (!s.ok()) return s;
    if (!problems_.empty()) return problems_.Report();
  }
  s = MapColumns();
  if (!s.ok()) return s;
  std::vector<std::string> f;
  while (src_.Next(&f, &s)) ScanRow(f);
  if (!s.ok()) return s;
  // With no rows but with problems, the problems are reported instead.
  if (stats_->rows == 0 && problems_.empty()) return src_.Fail(0, 0, "the table has no rows");
  // Names are resolved only for a complete, problem-free tree.
  if (problems_.empty()) ResolveNames();
  if (!problems_.empty()) return problems_.Report();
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
  if (!s.ok()) {
    store.Rollback();
    return s;
  }
  // Written after the commit, so a failure here leaves the imported database in place.
  s = WriteNamesFile();
  if (!s.ok()) {
    return Error(s.code,
                 "the database is imported, but the list of changed names is not: " + s.message);
  }
  if (stats_->qualified + stats_->mapped > 0) stats_->names_file = request_.names_file;
  return Status::Ok();
}

}  // namespace

std::vector<std::string> FlatDimension::LevelNames() const {
  if (!dates) return levels;
  std::vector<std::string> names;
  for (DateLevel l : date_levels) names.push_back(DateLevelName(l));
  return names;
}

// "Geo=Region, City" gives dimension Geo with levels Region and City, and "City" alone gives a
// one-level dimension City. An empty level stops the parsing and is refused, as in
// "Geo=Region,,City".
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
        "column name, not " +
        QuoteInput(text);
    return false;
  }
  return true;
}

// The column names the dimension too. Without "=" the levels are Year, Quarter and Month.
bool ParseDateArgument(const std::string& text, FlatDimension* dim, std::string* error) {
  size_t eq = text.find('=');
  dim->name = std::string(TrimView(std::string_view(text).substr(0, eq)));
  dim->levels = {dim->name};
  dim->dates = true;
  dim->date_levels = DefaultDateLevels();
  if (dim->name.empty()) {
    *error =
        "--date takes COLUMN or COLUMN=Year,Quarter,Month (levels from Year, Quarter, "
        "Month, Week, Day), not " +
        QuoteInput(text);
    return false;
  }
  if (eq != std::string::npos && !ParseDateLevels(text.substr(eq + 1), &dim->date_levels, error)) {
    *error = "--date " + QuoteInput(text) + ": " + *error;
    return false;
  }
  return true;
}

// The request is taken by value, so the dimensions and measures that Infer adds stay in this copy.
// stats is reset first.
Status ImportFlatTable(Store& store, const std::string& app, const std::string& db,
                       FlatSource& source, FlatImportRequest request, FlatImportStats* stats) {
  *stats = FlatImportStats();
  return Importer(source, request, stats).Run(store, app, db);
}

std::string DescribeImport(const std::string& app, const std::string& db, const std::string& source,
                           const FlatImportStats& stats) {
  std::string out = "imported " + source + " into " + app + "." + db +
                    (stats.replaced ? " (replaced)" : "") + ": " + std::to_string(stats.rows) +
                    " rows, " + std::to_string(stats.cells) + " cells\n";
  for (const std::string& c : stats.columns) out += "  column " + c + "\n";
  for (size_t d = 0; d < stats.dimensions.size(); ++d) {
    const FlatDimension& dim = stats.dimensions[d];
    out += "  dimension " + dim.name + " (";
    if (dim.dates) out += "dates of " + dim.levels[0] + ": ";
    const std::vector<std::string> levels = dim.LevelNames();
    for (size_t l = 0; l < levels.size(); ++l) out += (l ? ", " : "") + levels[l];
    // The count from BuildOutline includes the dimension member itself, which is taken off here.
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
  if (stats.qualified > 0) {
    out += "  " + std::to_string(stats.qualified) +
           " member names were not unique and were qualified: by their parent";
    if (!stats.by_parent_example.empty())
      out += " (like " + QuoteInput(stats.by_parent_example) + ")";
    out += ", or dates and top members by their dimension";
    if (!stats.by_dimension_example.empty())
      out += " (like " + QuoteInput(stats.by_dimension_example) + ")";
    out += "\n";
  }
  if (stats.mapped > 0) {
    out += "  " + std::to_string(stats.mapped) +
           " names the store cannot hold as they are (a double quote, a control character, "
           "more than 80 bytes) were mapped (like " +
           QuoteInput(stats.mapped_example) + ")\n";
  }
  if (!stats.names_file.empty())
    out += "  the changed names are listed in " + stats.names_file + "\n";
  return out;
}

}  // namespace varsift::server
