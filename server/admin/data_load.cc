#include "data_load.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "olap_api.h"
#include "report.h"

namespace varsift::server {
namespace {

// Fast split for lines without quotes; falls back to the CSV reader.
bool SplitFields(std::string_view line, std::vector<std::string_view>* fields,
                 std::vector<std::string>* storage, int* bad_column) {
  fields->clear();
  if (line.find('"') == std::string_view::npos) {
    size_t b = 0;
    while (true) {
      size_t e = line.find(',', b);
      fields->push_back(
          line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
      if (e == std::string_view::npos) return true;
      b = e + 1;
    }
  }
  if (!SplitCsvLine(line, storage, bad_column)) return false;
  for (const std::string& s : *storage) fields->push_back(s);
  return true;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool ParseNumber(std::string_view text, double* v) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  const char* b = t.data();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, t.data() + t.size(), *v);
  return r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(*v);
}

// One load: the header maps the file's columns onto the cell dimensions; each data line is
// turned into a cell key and its value stored, removed (#Missing) or added to a repeat.
class DataLoader {
 public:
  DataLoader(Store& store, const DbRow& db, const Outline& outline, bool merge, bool sum_repeated,
             LoadStats* stats, ParseError* error)
      : store_(store),
        db_(db),
        outline_(outline),
        cell_dims_(outline.cell_dims()),
        merge_(merge),
        sum_repeated_(sum_repeated),
        track_(merge || sum_repeated),
        stats_(stats),
        error_(error),
        key_(cell_dims_.size()),
        key_bytes_(cell_dims_.size() * 4, '\0') {}

  Status Load(std::istream& in);

 private:
  Status Fail(int line, int column, std::string message) {
    *error_ = ParseError{line, column, message};
    return Error(ESS_STS_BAD_ARGUMENT, error_->ToString());
  }
  Status ReadHeader(std::istream& in);
  Status Prepare();
  Status ReadKey();
  Status StoreValue();
  Status AddToRepeat(double value, int value_col, bool* added);
  int EarlierLineOfCell();
  Status Finish();

  Store& store_;
  const DbRow& db_;
  const Outline& outline_;
  const std::vector<int>& cell_dims_;
  const bool merge_, sum_repeated_;
  // Cells given by this file and where, to find repeats: in a temporary table, so that memory
  // does not grow with the file. A load that replaces all cells finds them by the key instead.
  const bool track_;
  LoadStats* stats_;
  ParseError* error_;
  std::istream* in_ = nullptr;

  std::string line_;
  int line_no_ = 0;
  std::vector<std::string_view> fields_;
  std::vector<std::string> storage_;
  std::vector<int> column_pos_;  // field -> position among cell dims
  std::unique_ptr<Stmt> insert_, remove_, given_, seen_line_, add_, summed_;
  std::vector<int32_t> key_;
  std::string key_bytes_;
  // Member lookups repeat a lot: remember the last member of each column.
  std::vector<std::string> last_name_;
  std::vector<int32_t> last_member_;
};

Status DataLoader::Load(std::istream& in) {
  in_ = &in;
  Status s = ReadHeader(in);
  if (s.ok()) s = Prepare();
  if (!s.ok()) return s;
  int bad = 0;
  while (std::getline(in, line_)) {
    ++line_no_;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.find_first_not_of(" \t") == std::string::npos) continue;
    if (!SplitFields(line_, &fields_, &storage_, &bad))
      return Fail(line_no_, bad, "unterminated or misplaced quote");
    if (fields_.size() != column_pos_.size() + 1) {
      return Fail(line_no_, static_cast<int>(std::min(fields_.size(), column_pos_.size() + 1)),
                  "expected " + std::to_string(column_pos_.size() + 1) + " fields, found " +
                      std::to_string(fields_.size()));
    }
    ++stats_->lines;
    s = ReadKey();
    if (s.ok()) s = StoreValue();
    if (!s.ok()) return s;
  }
  if (in.bad()) return Fail(line_no_, 0, "read error");
  return Finish();
}

Status DataLoader::ReadHeader(std::istream& in) {
  while (std::getline(in, line_)) {
    ++line_no_;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_no_ == 1 && line_.rfind("\xEF\xBB\xBF", 0) == 0) line_.erase(0, 3);  // spreadsheet BOM
    if (line_.find_first_not_of(" \t") != std::string::npos) break;
  }
  if (line_no_ == 0 || line_.find_first_not_of(" \t") == std::string::npos) {
    return Fail(line_no_, 0, "the data file has no header line");
  }
  int bad = 0;
  if (!SplitFields(line_, &fields_, &storage_, &bad))
    return Fail(line_no_, bad, "unterminated or misplaced quote");
  if (fields_.size() != cell_dims_.size() + 1) {
    return Fail(line_no_, 0,
                "the header must name the " + std::to_string(cell_dims_.size()) +
                    " dimensions and then the value column, found " +
                    std::to_string(fields_.size()) + " columns");
  }
  std::vector<bool> seen(cell_dims_.size(), false);
  for (size_t f = 0; f + 1 < fields_.size(); ++f) {
    std::string name = Trim(fields_[f]);
    int32_t m = outline_.Find(name);
    int pos = m >= 0 && outline_.members[m].parent == -1
                  ? outline_.CellDimPosition(outline_.members[m].dim)
                  : -1;
    if (pos < 0)
      return Fail(line_no_, static_cast<int>(f) + 1,
                  Quoted(name) + " is not a dimension of the database");
    if (seen[pos])
      return Fail(line_no_, static_cast<int>(f) + 1, "dimension " + Quoted(name) + " named twice");
    seen[pos] = true;
    column_pos_.push_back(pos);
  }
  last_name_.resize(column_pos_.size());
  last_member_.assign(column_pos_.size(), -1);
  return Status::Ok();
}

Status DataLoader::Prepare() {
  sqlite3* db = store_.db();
  if (!merge_) {
    Stmt clear(db, "DELETE FROM cells WHERE db_id = ?");
    clear.Bind(1, db_.id);
    if (clear.Step() != SQLITE_DONE) return store_.SqlError("cannot clear cells");
  }
  insert_ = std::make_unique<Stmt>(
      db, merge_ ? "INSERT OR REPLACE INTO cells(db_id, k, v) VALUES (?, ?, ?)"
                 : "INSERT INTO cells(db_id, k, v) VALUES (?, ?, ?)");
  remove_ = std::make_unique<Stmt>(db, "DELETE FROM cells WHERE db_id = ? AND k = ?");
  if (!insert_->ok() || !remove_->ok()) return store_.SqlError("cannot prepare the load");
  if (track_ && sqlite3_exec(db,
                             "CREATE TEMP TABLE IF NOT EXISTS load_seen(k BLOB PRIMARY KEY, "
                             "line INTEGER NOT NULL) WITHOUT ROWID; DELETE FROM temp.load_seen",
                             nullptr, nullptr, nullptr) != SQLITE_OK) {
    return store_.SqlError("cannot prepare the load");
  }
  given_ = std::make_unique<Stmt>(
      db, track_ ? "INSERT OR IGNORE INTO temp.load_seen(k, line) VALUES (?, ?)" : "SELECT 1");
  seen_line_ = std::make_unique<Stmt>(
      db, track_ ? "SELECT line FROM temp.load_seen WHERE k = ?" : "SELECT 1");
  add_ = std::make_unique<Stmt>(db, "UPDATE cells SET v = v + ? WHERE db_id = ? AND k = ?");
  summed_ = std::make_unique<Stmt>(db, "SELECT v FROM cells WHERE db_id = ? AND k = ?");
  return Status::Ok();
}

// The member of each column, checked to be a level-0 member that stores data, into key_bytes_.
Status DataLoader::ReadKey() {
  for (size_t f = 0; f < column_pos_.size(); ++f) {
    std::string_view name = fields_[f];
    int32_t m;
    if (last_member_[f] >= 0 && name == last_name_[f]) {
      m = last_member_[f];
    } else {
      std::string trimmed = Trim(name);
      m = outline_.Find(trimmed);
      const int col = static_cast<int>(f) + 1;
      if (m < 0) return Fail(line_no_, col, "unknown member " + Quoted(trimmed));
      const OutlineMember& mem = outline_.members[m];
      const int dim = cell_dims_[column_pos_[f]];
      if (mem.dim != dim) {
        return Fail(line_no_, col,
                    "member " + Quoted(trimmed) + " belongs to dimension " +
                        Quoted(outline_.members[outline_.dims[mem.dim].root].name) + ", not " +
                        Quoted(outline_.members[outline_.dims[dim].root].name));
      }
      if (mem.first_child >= 0)
        return Fail(line_no_, col, "member " + Quoted(trimmed) + " is not a level-0 member");
      if (mem.storage == ESS_STORAGE_LABEL_ONLY || mem.storage == ESS_STORAGE_DYNAMIC) {
        return Fail(
            line_no_, col,
            "member " + Quoted(trimmed) + " stores no data (" + StorageWord(mem.storage) + ")");
      }
      last_name_[f] = std::string(name);
      last_member_[f] = m;
    }
    key_[column_pos_[f]] = m;
  }
  for (size_t p = 0; p < key_.size(); ++p) {
    auto v = static_cast<uint32_t>(key_[p]);
    key_bytes_[p * 4] = static_cast<char>(v >> 24);
    key_bytes_[p * 4 + 1] = static_cast<char>(v >> 16);
    key_bytes_[p * 4 + 2] = static_cast<char>(v >> 8);
    key_bytes_[p * 4 + 3] = static_cast<char>(v);
  }
  return Status::Ok();
}

// The line's value for the cell of key_bytes_: removed or skipped when missing, added to an
// earlier line's when the cell repeats (and that is asked for), stored otherwise.
Status DataLoader::StoreValue() {
  const int value_col = static_cast<int>(column_pos_.size()) + 1;
  std::string_view value_text = fields_.back();
  if (Trim(value_text) == "#Missing" || Trim(value_text) == "#MISSING") {
    ++stats_->missing;
    if (merge_) {
      remove_->Reset();
      remove_->Bind(1, db_.id).BindBlob(2, key_bytes_.data(), key_bytes_.size());
      if (remove_->Step() != SQLITE_DONE) return store_.SqlError("cannot remove a cell");
    }
    return Status::Ok();
  }
  double value;
  if (!ParseNumber(value_text, &value)) {
    return Fail(line_no_, value_col, Quoted(value_text) + " is not a number (or #Missing)");
  }
  if (!FitsFloat(value)) {
    // The kernel holds cell values as 32-bit floats; such a value could not reach it intact.
    return Fail(line_no_, value_col,
                Quoted(Trim(value_text)) + " lies beyond the 32-bit float range");
  }
  if (track_) {
    bool added = false;
    Status s = AddToRepeat(value, value_col, &added);
    if (!s.ok() || added) return s;
  }
  insert_->Reset();
  insert_->Bind(1, db_.id).BindBlob(2, key_bytes_.data(), key_bytes_.size()).Bind(3, value);
  int rc = insert_->Step();
  if (rc != SQLITE_DONE) {
    if ((rc & 0xff) == SQLITE_CONSTRAINT) {
      const int repeat = line_no_;
      const int first = EarlierLineOfCell();
      return Fail(repeat, 0,
                  first > 0 ? "the same cell as line " + std::to_string(first) +
                                  " (a repeated cell is refused; --repeated sum adds the values up)"
                            : "duplicate cell: an earlier line holds the same member combination");
    }
    return store_.SqlError("cannot store a cell");
  }
  ++stats_->cells;
  return Status::Ok();
}

// Notes the cell as given by this line; when an earlier line gave it, refuses the repeat or
// adds the value to the cell (*added).
Status DataLoader::AddToRepeat(double value, int value_col, bool* added) {
  given_->Reset();
  given_->BindBlob(1, key_bytes_.data(), key_bytes_.size()).Bind(2, int64_t{line_no_});
  if (given_->Step() != SQLITE_DONE) return store_.SqlError("cannot store a cell");
  if (sqlite3_changes(store_.db()) != 0) return Status::Ok();
  if (!sum_repeated_) {
    seen_line_->Reset();
    seen_line_->BindBlob(1, key_bytes_.data(), key_bytes_.size());
    const int64_t first = seen_line_->Step() == SQLITE_ROW ? seen_line_->Int(0) : 0;
    return Fail(line_no_, 0,
                "the same cell as line " + std::to_string(first) +
                    " (a repeated cell is refused; --repeated sum adds the values up)");
  }
  add_->Reset();
  add_->Bind(1, value).Bind(2, db_.id).BindBlob(3, key_bytes_.data(), key_bytes_.size());
  if (add_->Step() != SQLITE_DONE) return store_.SqlError("cannot store a cell");
  summed_->Reset();
  summed_->Bind(1, db_.id).BindBlob(2, key_bytes_.data(), key_bytes_.size());
  if (summed_->Step() == SQLITE_ROW && !FitsFloat(summed_->Double(0))) {
    return Fail(line_no_, value_col,
                "the sum of the repeated cell lies beyond the 32-bit float range");
  }
  ++stats_->summed;
  *added = true;
  return Status::Ok();
}

// The line that first gave the cell of the current line, found by reading the input again from
// its start up to the current line: only when the load fails on the repeat, so that a load that
// replaces all cells keeps no record of its lines. 0 when the input cannot be read again (a
// pipe).
int DataLoader::EarlierLineOfCell() {
  const std::string wanted = key_bytes_;
  const int repeat = line_no_;
  std::istream& in = *in_;
  in.clear();
  if (!in.seekg(0)) return 0;
  bool header = true;
  int bad = 0;
  for (line_no_ = 1; line_no_ < repeat && std::getline(in, line_); ++line_no_) {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.find_first_not_of(" \t") == std::string::npos) continue;
    if (header) {  // the header line (after a byte order mark, blanks only before it)
      header = false;
      continue;
    }
    if (!SplitFields(line_, &fields_, &storage_, &bad) ||
        fields_.size() != column_pos_.size() + 1 || !ReadKey().ok()) {
      return 0;  // the input changed since it was read
    }
    if (key_bytes_ == wanted) return line_no_;
  }
  return 0;
}

Status DataLoader::Finish() {
  if (merge_) return store_.SetCellCount(db_.id);
  Stmt count(store_.db(), "UPDATE dbs SET cell_count = ? WHERE id = ?");
  count.Bind(1, stats_->cells).Bind(2, db_.id);
  if (count.Step() != SQLITE_DONE) return store_.SqlError("cannot count cells");
  return Status::Ok();
}

}  // namespace

Status LoadData(Store& store, const DbRow& db, const Outline& outline, std::istream& in, bool merge,
                LoadStats* stats, ParseError* error, bool sum_repeated) {
  return DataLoader(store, db, outline, merge, sum_repeated, stats, error).Load(in);
}

}  // namespace varsift::server
