/*
 * Reads and writes an outline as parent-child CSV, and derives the links and levels of a finished
 * Outline. ParseOutline runs OutlineParser through ReadRows, CheckRows, CheckReferences,
 * PlaceMembers and Build; each step stops at its first fault and records it in ParseError. Build
 * fills members in depth-first outline order and calls Outline::Finish, which links children,
 * siblings and shared instances, indexes base names, and computes generations, levels and subtree
 * ends. Write emits rows in the column layout the parser reads. The helper functions check names,
 * split and quote CSV fields, and quote text for messages.
 */
#include "outline.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "olap_api.h"

namespace varsift::server {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Bytes go through unsigned char because std::tolower is undefined for negative values other
  // than EOF; only ASCII letters change.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct TypeWord {
  const char* word;
  uint16_t type;
  uint16_t attr;
};
// Maps lowercased type words to a dimension type and an attribute data type. The empty word lets a
// blank type column mean a plain dimension. Write skips the empty entry and uses the first word
// found for a type.
constexpr TypeWord kTypeWords[] = {
    {"", ESS_DIMTYPE_NONE, 0},
    {"none", ESS_DIMTYPE_NONE, 0},
    {"accounts", ESS_DIMTYPE_ACCOUNTS, 0},
    {"time", ESS_DIMTYPE_TIME, 0},
    {"country", ESS_DIMTYPE_COUNTRY, 0},
    {"attribute", ESS_DIMTYPE_ATTRIBUTE, ESS_ATTR_TEXT},
    {"attribute-text", ESS_DIMTYPE_ATTRIBUTE, ESS_ATTR_TEXT},
    {"attribute-numeric", ESS_DIMTYPE_ATTRIBUTE, ESS_ATTR_NUMERIC},
    {"attribute-boolean", ESS_DIMTYPE_ATTRIBUTE, ESS_ATTR_BOOLEAN},
    {"attribute-date", ESS_DIMTYPE_ATTRIBUTE, ESS_ATTR_DATE},
};

// Both arrays are indexed by the ESS_STORAGE_* and ESS_CONSOL_* codes, so a word's position is the
// code stored for it.
constexpr const char* kStorageWords[] = {"store", "never", "label", "shared", "dynamic"};
constexpr const char* kConsolSymbols[] = {"+", "-", "*", "/", "%", "~", "^"};

std::string CsvField(std::string_view s) {
  // Quotes a field that holds a comma or a quote, or that starts or ends with a blank, doubling
  // inner quotes; for example a,"b" becomes "a,""b""".
  bool quote = s.find_first_of(",\"") != std::string_view::npos ||
               (!s.empty() && (s.front() == ' ' || s.back() == ' '));
  if (!quote) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Column codes index Row::field and header_columns_; kColumnNames gives the lowercase header word
// of each column.
enum Column { kParent, kMember, kAlias, kConsolidation, kStorage, kType, kFormula, kColumnCount };
constexpr const char* kColumnNames[kColumnCount] = {"parent",  "member", "alias",  "consolidation",
                                                    "storage", "type",   "formula"};

// One data line, with its fields moved into column order whatever their order in the file.
struct Row {
  int line = 0;
  std::string field[kColumnCount];
  int column_of[kColumnCount] = {};  // field number of each column in the file, 0 if absent
  bool shared = false;
  int32_t index = -1;  // position in outline order once placed
};

}  // namespace

std::string ParseError::ToString() const {
  if (line <= 0) return message;  // about the file as a whole
  std::string out = "line " + std::to_string(line);
  if (column > 0) out += ", column " + std::to_string(column);
  return out + ": " + message;
}

std::string Quoted(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

const char* ConsolidationSymbol(int op) {
  // Codes out of range print "?" instead of indexing past the arrays.
  return op >= 0 && op < 7 ? kConsolSymbols[op] : "?";
}
const char* StorageWord(int storage) {
  return storage >= 0 && storage < 5 ? kStorageWords[storage] : "?";
}

std::string CheckMemberName(std::string_view name) {
  // Returns an empty string for an acceptable name, otherwise the reason. The same rules apply to
  // the member and parent columns.
  if (name.empty()) return "empty name";
  if (name.size() > kMaxMemberName) {
    return "name longer than " + std::to_string(kMaxMemberName) + " bytes";
  }
  if (name.front() == ' ' || name.back() == ' ') return "name begins or ends with a blank";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "name holds a control character";
    if (c == '"') return "name holds a double quote";
  }
  return {};
}

bool SplitCsvLine(std::string_view line, std::vector<std::string>* fields, int* bad_column) {
  // A field that begins with a quote runs to its closing quote, "" inside it gives one quote, and
  // the closing quote must be followed by a comma or the end of the line. A quote inside an
  // unquoted field is kept as it is. Example: a,"b""c",d gives a, b"c and d, while a,"b"x fails
  // with bad_column 2. A trailing comma adds an empty last field.
  fields->clear();
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        field += line[i++];
      }
      if (!closed || (i < line.size() && line[i] != ',')) {
        *bad_column = static_cast<int>(fields->size()) + 1;
        return false;
      }
    } else {
      size_t end = line.find(',', i);
      if (end == std::string_view::npos) end = line.size();
      field.assign(line.substr(i, end - i));
      i = end;
    }
    fields->push_back(std::move(field));
    if (i >= line.size()) return true;
    ++i;  // the comma
  }
}

bool Outline::IsAttributeDim(int d) const {
  return dims[d].type == ESS_DIMTYPE_ATTRIBUTE;
}

int32_t Outline::Find(std::string_view name) const {
  // by_name_ holds base members only, so a shared instance's name finds its base; unknown names
  // give -1.
  auto it = by_name_.find(name);
  return it == by_name_.end() ? -1 : it->second;
}

std::string Outline::Finish() {
  // Requires every parent to come before its children, dims[d].root to be set, and shared members
  // to have base set. All derived fields are rebuilt from scratch here. It returns an empty string
  // on success, otherwise the first error.
  by_name_.clear();
  cell_dims_.clear();
  cell_dim_pos_.assign(dims.size(), -1);
  if (dims.empty()) return "the outline has no dimension";
  if (dims.size() > kMaxDimensions) return "more than 64 dimensions";
  const int32_t n = static_cast<int32_t>(members.size());
  // Holds the tail of each parent's child list, so appending keeps children in index order at
  // constant cost.
  std::vector<int32_t> last_child(n, -1);
  for (OutlineMember& m : members) {
    m.first_child = m.next_sibling = m.next_instance = -1;
    m.child_count = 0;
  }
  for (size_t d = 0; d < dims.size(); ++d) {
    int32_t r = dims[d].root;
    if (r < 0 || r >= n || members[r].parent != -1) return "bad dimension root";
    members[r].dim = static_cast<uint16_t>(d);
    members[r].generation = 1;
    // Attribute dimensions get no cell position, and their cell_dim_pos_ stays -1.
    if (!IsAttributeDim(static_cast<int>(d))) {
      cell_dim_pos_[d] = static_cast<int>(cell_dims_.size());
      cell_dims_.push_back(static_cast<int>(d));
    }
  }
  if (cell_dims_.empty()) return "the outline has only attribute dimensions";
  for (int32_t i = 0; i < n; ++i) {
    OutlineMember& m = members[i];
    if (m.parent == -1) {
      bool is_root = false;
      for (const auto& d : dims) is_root |= d.root == i;
      if (!is_root) return "member " + Quoted(m.name) + " has no parent";
      continue;
    }
    // Requiring parent < i ensures the parent's dim and generation are already set when the child
    // is reached; it also rejects negative parents other than -1.
    if (m.parent < 0 || m.parent >= i) return "members are not in outline order";
    OutlineMember& p = members[m.parent];
    if (p.is_shared()) return "shared member " + Quoted(p.name) + " cannot have children";
    m.dim = p.dim;
    m.generation = static_cast<int16_t>(p.generation + 1);
    // Roots have generation 1, so this allows kMaxDepth generations below a root.
    if (m.generation > kMaxDepth + 1) return "member " + Quoted(m.name) + " lies too deep";
    ++p.child_count;
    if (last_child[m.parent] < 0) {
      p.first_child = i;
    } else {
      members[last_child[m.parent]].next_sibling = i;
    }
    last_child[m.parent] = i;
  }
  // Names must be unique among base members only; shared instances repeat their base's name, which
  // is checked below.
  for (int32_t i = 0; i < n; ++i) {
    const OutlineMember& m = members[i];
    if (m.is_shared()) continue;
    if (!by_name_.emplace(m.name, i).second) return "duplicate member " + Quoted(m.name);
  }
  std::vector<int32_t> last_instance(n, -1);
  for (int32_t i = 0; i < n; ++i) {
    OutlineMember& m = members[i];
    if (!m.is_shared()) continue;
    if (m.base >= n || members[m.base].is_shared() || members[m.base].name != m.name) {
      return "shared member " + Quoted(m.name) + " has no base member";
    }
    if (members[m.base].dim != m.dim) {
      return "shared member " + Quoted(m.name) + " lies in another dimension than its base";
    }
    // Chains the base through its shared instances in index order; the last instance's
    // next_instance stays -1.
    int32_t prev = last_instance[m.base] < 0 ? m.base : last_instance[m.base];
    members[prev].next_instance = i;
    last_instance[m.base] = i;
  }
  // Levels: a member's level is one above its highest child; a shared instance takes the level
  // of its base. Sharing may not make a member part of its own subtree.
  std::vector<uint8_t> state(n, 0);  // 0 new, 1 in progress, 2 done
  std::string error;
  // Recursion goes through self because a lambda cannot name itself. Parent links alone cannot
  // form a cycle (parent < index), so reaching a member that is still in progress means sharing
  // looped back. Example: base A has child B, B has a shared A as child, and level_of(A) reaches A
  // again through B.
  auto level_of = [&](auto&& self, int32_t i) -> int {
    if (state[i] == 2) return members[i].level;
    if (state[i] == 1) {
      error =
          "shared member " + Quoted(members[i].name) + " makes its base part of its own subtree";
      return 0;
    }
    state[i] = 1;
    int level = 0;
    if (members[i].is_shared()) {
      level = self(self, members[i].base);
    } else {
      for (int32_t c = members[i].first_child; c >= 0 && error.empty();
           c = members[c].next_sibling) {
        level = std::max(level, self(self, c) + 1);
      }
    }
    // The level is clamped to the int16 maximum before it is stored.
    members[i].level = static_cast<int16_t>(std::min(level, 32767));
    state[i] = 2;
    return level;
  };
  for (int32_t i = 0; i < n && error.empty(); ++i) level_of(level_of, i);
  // Children have higher indices, so their subtree_end is ready when the backward pass reaches the
  // parent. With members in depth-first order, as Build places them, a member's subtree is exactly
  // the indices from i up to subtree_end.
  for (int32_t i = n - 1; i >= 0; --i) {
    OutlineMember& m = members[i];
    m.subtree_end = i + 1;
    for (int32_t c = m.first_child; c >= 0; c = members[c].next_sibling) {
      m.subtree_end = std::max(m.subtree_end, members[c].subtree_end);
    }
  }
  return error;
}

void Outline::Write(std::ostream& out) const {
  // Writes one row per member in index order. Dimension rows have an empty parent and
  // consolidation, a storage of dense or sparse, and a type word; member rows have an empty type.
  out << "parent,member,alias,consolidation,storage,type,formula\n";
  for (const OutlineMember& m : members) {
    if (m.parent < 0) {
      const OutlineDimension& d = dims[m.dim];
      std::string type = "none";
      if (d.type == ESS_DIMTYPE_ATTRIBUTE) {
        static const char* kAttr[] = {"attribute-text", "attribute-numeric", "attribute-boolean",
                                      "attribute-date"};
        // An attr_type beyond the table is written as plain attribute, which the parser reads as a
        // text attribute.
        type = d.attr_type < 4 ? kAttr[d.attr_type] : "attribute";
      } else {
        for (const TypeWord& w : kTypeWords) {
          if (*w.word && w.type == d.type) {
            type = w.word;
            break;
          }
        }
      }
      out << "," << CsvField(m.name) << "," << CsvField(m.alias) << ",,"
          << (d.storage == ESS_DIMSTORAGE_DENSE ? "dense" : "sparse") << "," << type << ","
          << CsvField(m.formula) << "\n";
    } else {
      out << CsvField(members[m.parent].name) << "," << CsvField(m.name) << "," << CsvField(m.alias)
          << "," << ConsolidationSymbol(m.consolidation) << "," << StorageWord(m.storage) << ",,"
          << CsvField(m.formula) << "\n";
    }
  }
}

namespace {

// Reads the parent-child text in steps: the rows under the header, each row checked as a
// dimension or a member, the references between rows, the members placed in outline order,
// and the outline built from them. A step that finds a fault records it and returns false.
class OutlineParser {
 public:
  explicit OutlineParser(ParseError* error) : error_(error) {}

  std::unique_ptr<Outline> Parse(std::istream& in) {
    // Each step has already recorded its fault through Fail, so returning null is enough here.
    if (!ReadRows(in) || !CheckRows() || !CheckReferences() || !PlaceMembers()) return nullptr;
    return Build();
  }

 private:
  bool Fail(int line, int column, std::string message) {
    *error_ = ParseError{line, column, std::move(message)};
    return false;
  }

  bool ReadRows(std::istream& in);
  bool ReadHeader(const std::vector<std::string>& fields);
  bool CheckRows();
  bool CheckDimension(size_t r, const std::string& store_word, const std::string& type_word);
  bool CheckMember(size_t r, const std::string& store_word, const std::string& type_word);
  bool CheckReferences();
  bool PlaceMembers();
  std::unique_ptr<Outline> Build();

  ParseError* error_;
  int line_no_ = 0;
  std::vector<Row> rows_;
  // Field numbers are 1-based so that 0 can mean the column is absent.
  int header_columns_[kColumnCount] = {};  // column -> field number, 0 when absent
  // Maps a field index of the header to its column code; its size is the most fields a row may
  // have.
  std::vector<int> field_to_column_;
  // Holds dimension rows and non-shared member rows only, so parent and shared references resolve
  // to base rows. The transparent comparator allows lookups without building a key string.
  std::map<std::string, size_t, std::less<>> base_row_;  // name -> row of the base member
  // Maps a parent name to its child rows in file order.
  std::map<std::string, std::vector<size_t>, std::less<>> children_;
  std::vector<size_t> dim_rows_;
  std::vector<OutlineDimension> dims_;
  // Filled per row by CheckMember; dimension rows keep 0, which is + and store.
  std::vector<uint8_t> consol_, storage_;
  std::vector<size_t> order_;  // rows in outline order
};

bool OutlineParser::ReadRows(std::istream& in) {
  bool have_header = false;
  std::string line;
  std::vector<std::string> fields;
  while (std::getline(in, line)) {
    ++line_no_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The byte-order mark is stripped only from the file's first line.
    if (line_no_ == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // spreadsheet BOM
    size_t first = line.find_first_not_of(" \t");
    // Blank lines and # comments are skipped but still counted, so reported line numbers match the
    // file.
    if (first == std::string::npos || line[first] == '#') continue;
    int bad = 0;
    if (!SplitCsvLine(line, &fields, &bad))
      return Fail(line_no_, bad, "unterminated or misplaced quote");
    if (!have_header) {
      if (!ReadHeader(fields)) return false;
      have_header = true;
      continue;
    }
    // Rows may have fewer fields than the header; the columns they lack stay empty.
    if (fields.size() > field_to_column_.size()) {
      return Fail(line_no_, static_cast<int>(field_to_column_.size()) + 1,
                  "more fields than the header names");
    }
    Row row;
    row.line = line_no_;
    for (size_t f = 0; f < fields.size(); ++f) row.field[field_to_column_[f]] = fields[f];
    // Each row keeps the header's field numbers, so errors can point at the column in the file.
    std::copy(std::begin(header_columns_), std::end(header_columns_), row.column_of);
    rows_.push_back(std::move(row));
  }
  // bad() is set only by a read failure; reaching the end of the file sets eof and fail instead.
  if (in.bad()) return Fail(line_no_, 0, "read error");
  if (!have_header) return Fail(line_no_, 0, "no header line and no members");
  return true;
}

bool OutlineParser::ReadHeader(const std::vector<std::string>& fields) {
  // Column names are case-insensitive and may come in any order or subset, as long as parent and
  // member are present. Example: Member,Parent gives field_to_column_ = {member, parent}.
  for (size_t f = 0; f < fields.size(); ++f) {
    std::string name = Lower(fields[f]);
    int col = -1;
    for (int c = 0; c < kColumnCount; ++c) {
      if (name == kColumnNames[c]) col = c;
    }
    if (col < 0) {
      return Fail(line_no_, static_cast<int>(f) + 1,
                  "unknown column \"" + fields[f] +
                      "\" (expected parent, member, alias, consolidation, storage, type, formula)");
    }
    if (header_columns_[col]) return Fail(line_no_, static_cast<int>(f) + 1, "column named twice");
    header_columns_[col] = static_cast<int>(f) + 1;
    field_to_column_.push_back(col);
  }
  if (!header_columns_[kParent] || !header_columns_[kMember]) {
    return Fail(line_no_, 0, "the header line must name the columns parent and member");
  }
  return true;
}

bool OutlineParser::CheckRows() {
  consol_.assign(rows_.size(), 0);
  storage_.assign(rows_.size(), 0);
  for (size_t r = 0; r < rows_.size(); ++r) {
    Row& row = rows_[r];
    const std::string& name = row.field[kMember];
    std::string why = CheckMemberName(name);
    if (!why.empty()) return Fail(row.line, row.column_of[kMember], "member: " + why);
    if (row.field[kAlias].size() > kMaxMemberName) {
      return Fail(row.line, row.column_of[kAlias], "alias longer than 80 bytes");
    }
    std::string store_word = Lower(row.field[kStorage]);
    std::string type_word = Lower(row.field[kType]);
    // An empty parent field makes the row a dimension.
    if (row.field[kParent].empty() ? !CheckDimension(r, store_word, type_word)
                                   : !CheckMember(r, store_word, type_word)) {
      return false;
    }
    // The duplicate check runs after CheckMember because CheckMember sets row.shared. Dimension
    // rows count as base rows, so no member may reuse a dimension's name.
    if (!row.shared) {
      auto [it, added] = base_row_.emplace(name, r);
      if (!added) {
        return Fail(row.line, row.column_of[kMember],
                    "duplicate member " + Quoted(name) + " (first defined on line " +
                        std::to_string(rows_[it->second].line) + ")");
      }
    }
  }
  if (dims_.empty()) return Fail(line_no_, 0, "the outline defines no dimension");
  if (dims_.size() > kMaxDimensions)
    return Fail(rows_[dim_rows_[kMaxDimensions]].line, 0, "more than 64 dimensions");
  return true;
}

bool OutlineParser::CheckDimension(size_t r, const std::string& store_word,
                                   const std::string& type_word) {
  const Row& row = rows_[r];
  OutlineDimension dim;
  // A blank storage column means sparse.
  if (store_word.empty() || store_word == "sparse") {
    dim.storage = ESS_DIMSTORAGE_SPARSE;
  } else if (store_word == "dense") {
    dim.storage = ESS_DIMSTORAGE_DENSE;
  } else {
    return Fail(row.line, row.column_of[kStorage],
                "dimension storage must be dense or sparse, not " + Quoted(row.field[kStorage]));
  }
  bool found = false;
  for (const TypeWord& w : kTypeWords) {
    // The words are distinct, so at most one entry matches even though the loop does not stop
    // early.
    if (type_word == w.word) {
      dim.type = w.type;
      dim.attr_type = w.attr;
      found = true;
    }
  }
  if (!found)
    return Fail(row.line, row.column_of[kType],
                "unknown dimension type " + Quoted(row.field[kType]));
  // A blank consolidation or + is accepted; dimension rows keep code 0 either way.
  if (!row.field[kConsolidation].empty() && row.field[kConsolidation] != "+") {
    return Fail(row.line, row.column_of[kConsolidation],
                "a dimension has no consolidation operator");
  }
  dims_.push_back(dim);
  dim_rows_.push_back(r);
  return true;
}

bool OutlineParser::CheckMember(size_t r, const std::string& store_word,
                                const std::string& type_word) {
  Row& row = rows_[r];
  std::string why = CheckMemberName(row.field[kParent]);
  if (!why.empty()) return Fail(row.line, row.column_of[kParent], "parent: " + why);
  if (!type_word.empty())
    return Fail(row.line, row.column_of[kType], "only dimensions have a type");
  const std::string& op = row.field[kConsolidation];
  // A blank consolidation means + (code 0) and a blank storage means store. Storage words are
  // matched after lowercasing, while operators must match exactly. dense and sparse are not member
  // storage words.
  int op_code = op.empty() ? 0 : -1;
  for (int c = 0; c < 7 && op_code < 0; ++c) {
    if (op == kConsolSymbols[c]) op_code = c;
  }
  if (op_code < 0)
    return Fail(row.line, row.column_of[kConsolidation],
                "unknown consolidation operator " + Quoted(op) + " (expected + - * / % ~ ^)");
  int st = store_word.empty() ? 0 : -1;
  for (int s = 0; s < 5 && st < 0; ++s) {
    if (store_word == kStorageWords[s]) st = s;
  }
  if (st < 0)
    return Fail(row.line, row.column_of[kStorage],
                "unknown data storage " + Quoted(row.field[kStorage]) +
                    " (expected store, never, label, shared, dynamic)");
  consol_[r] = static_cast<uint8_t>(op_code);
  storage_[r] = static_cast<uint8_t>(st);
  row.shared = st == ESS_STORAGE_SHARED;
  // Registered under the parent's name before that parent is known to exist; CheckReferences
  // checks it afterwards.
  children_[row.field[kParent]].push_back(r);
  return true;
}

bool OutlineParser::CheckReferences() {
  // Runs after every row is read, so a parent may appear later in the file than its children.
  for (const Row& row : rows_) {
    if (!row.field[kParent].empty() && !base_row_.count(row.field[kParent])) {
      return Fail(row.line, row.column_of[kParent], "unknown parent " + Quoted(row.field[kParent]));
    }
    if (row.shared && !base_row_.count(row.field[kMember])) {
      return Fail(row.line, row.column_of[kMember],
                  "shared member " + Quoted(row.field[kMember]) + " has no base member");
    }
  }
  return true;
}

// Places members in outline order: each dimension, then its children depth first.
bool OutlineParser::PlaceMembers() {
  order_.reserve(rows_.size());
  // Entries are (row, depth) with depth 0 for a dimension. Children are pushed in reverse so they
  // pop in file order, which gives a depth-first preorder.
  std::vector<std::pair<size_t, int>> stack;
  for (size_t d = 0; d < dim_rows_.size(); ++d) {
    stack.push_back({dim_rows_[d], 0});
    while (!stack.empty()) {
      auto [r, depth] = stack.back();
      stack.pop_back();
      if (depth > kMaxDepth)
        return Fail(rows_[r].line, 0, "member lies more than 250 generations deep");
      if (rows_[r].index >= 0) continue;
      rows_[r].index = static_cast<int32_t>(order_.size());
      order_.push_back(r);
      // Shared rows are placed but not expanded: children are listed under the name, which is the
      // base member's.
      if (rows_[r].shared) continue;
      auto it = children_.find(rows_[r].field[kMember]);
      if (it == children_.end()) continue;
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
        stack.push_back({*c, depth + 1});
    }
  }
  // Every parent exists at this point, so a row that was never reached has a chain of parents that
  // loops, for example X under Y and Y under X.
  for (const Row& row : rows_) {
    if (row.index < 0) {
      return Fail(row.line, row.column_of[kParent],
                  "member " + Quoted(row.field[kMember]) +
                      " is not below any dimension: its parents form a cycle");
    }
  }
  return true;
}

std::unique_ptr<Outline> OutlineParser::Build() {
  auto outline = std::make_unique<Outline>();
  outline->members.resize(order_.size());
  // Member i is row order_[i]. Parent and base names are resolved through base_row_ to placed
  // indices, and preorder ensures each parent's index is lower.
  for (size_t i = 0; i < order_.size(); ++i) {
    const Row& row = rows_[order_[i]];
    OutlineMember& m = outline->members[i];
    m.name = row.field[kMember];
    m.alias = row.field[kAlias];
    m.formula = row.field[kFormula];
    m.consolidation = consol_[order_[i]];
    m.storage = storage_[order_[i]];
    m.parent =
        row.field[kParent].empty() ? -1 : rows_[base_row_.find(row.field[kParent])->second].index;
    m.base = row.shared ? rows_[base_row_.find(m.name)->second].index : -1;
  }
  for (size_t d = 0; d < dims_.size(); ++d) dims_[d].root = rows_[dim_rows_[d]].index;
  outline->dims = std::move(dims_);
  std::string why = outline->Finish();
  if (!why.empty()) {
    // Finish fails only on sharing cycles here; name the line of a shared row of that member.
    int line = 0;
    for (const Row& row : rows_) {
      // Keeps the last shared row whose quoted name appears in the message; if none does, the line
      // stays 0.
      if (row.shared && why.find(Quoted(row.field[kMember])) != std::string::npos) line = row.line;
    }
    Fail(line, 0, why);
    return nullptr;
  }
  return outline;
}

}  // namespace

std::unique_ptr<Outline> ParseOutline(std::istream& in, ParseError* error) {
  // Uses a fresh parser per call; returns null with *error set when parsing fails.
  return OutlineParser(error).Parse(in);
}

}  // namespace varsift::server
