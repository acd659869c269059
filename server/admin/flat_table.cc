/*
 * Reads flat fact tables behind the FlatSource interface, from CSV or TSV text files and from
 * SQLite queries. DecodedInput reads a file in 1 MiB blocks. When an encoding is given, it
 * converts each block to UTF-8 through ICU, keeping the pivot buffer and converter state from one
 * block to the next. TextTable buffers that text, chooses the separator, skips a byte order mark
 * and splits records with quote handling. It remembers the byte where the header begins so that
 * Rewind can re-read from there. SqliteTable steps one prepared read-only statement and turns each
 * column into text. FlatSource::Fail builds the positioned messages both sources use.
 */
#include "flat_table.h"

#include <sys/stat.h>
#include <unicode/ucnv.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "flat_names.h"
#include "olap_api.h"

namespace varsift::server {
namespace {

// Bytes asked of fread per block; the decoded buffer is sized from the bytes actually read.
constexpr size_t kReadBlock = size_t{1} << 20;
// Longest field and most fields of a row: far beyond any name or number, they keep a stray
// quote or a file of another kind from filling the memory.
constexpr size_t kMaxField = size_t{1} << 16;
constexpr size_t kMaxFields = 4096;

// Case-insensitive only for ASCII letters of `s`, and only if `suffix` is given in lower case:
// "DATA.TSV" matches ".tsv".
bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Bytes of a file, decoded to UTF-8 when the file has another encoding, a block at a time.
class DecodedInput {
 public:
  // Each handle is released only if Open got as far as creating it, so a failed or partial Open is
  // torn down correctly.
  ~DecodedInput() {
    if (file_) std::fclose(file_);
    if (from_) ucnv_close(from_);
    if (to_) ucnv_close(to_);
  }

  Status Open(const std::string& path, const std::string& encoding) {
    // The import reads its input twice: a pipe or a device cannot be read again (and opening a
    // pipe would wait for its writer).
    struct stat st;
    // A failed stat is not reported here; fopen below then fails and names the cause from errno.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Error(ESS_STS_BAD_ARGUMENT,
                   path +
                       ": not a regular file (a pipe or a device); the import reads its input "
                       "twice, so save the table to a file and import that");
    }
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
      return Error(ESS_STS_NOT_FOUND, "cannot read " + path + ": " + std::strerror(errno));
    }
    // With no encoding, from_ stays null and Read passes the raw bytes through; TextTable checks
    // their UTF-8 itself.
    if (encoding.empty()) return Status::Ok();
    UErrorCode err = U_ZERO_ERROR;
    from_ = ucnv_open(encoding.c_str(), &err);
    // A failed ucnv_open short-circuits before the size query. Encodings whose smallest character
    // takes two or more bytes, such as UTF-16, are refused.
    if (U_FAILURE(err) || ucnv_getMinCharSize(from_) != 1) {
      return Error(ESS_STS_BAD_ARGUMENT, "unknown or unsupported encoding \"" + encoding +
                                             "\" (give one whose characters are read byte by "
                                             "byte, such as latin1 or windows-1252)");
    }
    // The STOP callback makes an undecodable byte end the conversion with an error instead of a
    // substitute character, so Read can report it.
    ucnv_setToUCallBack(from_, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    to_ = ucnv_open("UTF-8", &err);
    if (U_FAILURE(err)) return Error(ESS_STS_INTERNAL, "cannot open the UTF-8 converter");
    encoding_ = encoding;
    return Status::Ok();
  }

  Status Rewind() {
    if (std::fseek(file_, 0, SEEK_SET) != 0) {
      return Error(ESS_STS_STORE, "cannot read the input again from its start (" +
                                      std::string(std::strerror(errno)) +
                                      "); save the table to a regular file and import that");
    }
    if (from_) ucnv_reset(from_);
    if (to_) ucnv_reset(to_);
    // Empties the pivot buffer, so the second pass converts exactly like the first.
    pivot_source_ = pivot_target_ = pivot_;
    eof_ = false;
    return Status::Ok();
  }

  // Appends the next block to *out; false at the end of the file. A read or decoding failure
  // sets *error (the decoded text before it is still appended).
  bool Read(std::string* out, std::string* error) {
    if (eof_) return false;
    raw_.resize(kReadBlock);
    size_t n = std::fread(raw_.data(), 1, raw_.size(), file_);
    // A short read is either an error or the end of the file; ferror tells the two apart.
    if (n < raw_.size()) {
      if (std::ferror(file_)) {
        *error = std::string("read error: ") + std::strerror(errno);
        return false;
      }
      eof_ = true;
    }
    if (!from_) {
      out->append(raw_.data(), n);
      // False only for an empty read at the end. A final partial block is still delivered, and the
      // call after it returns false through eof_.
      return n > 0 || !eof_;
    }
    const char* src = raw_.data();
    const char* src_end = src + n;
    // Room for three UTF-8 bytes per input byte, plus slack: a 1 MiB block gets 3 MiB + 16 bytes.
    decoded_.resize(n * 3 + 16);
    char* dst = decoded_.data();
    UErrorCode err = U_ZERO_ERROR;
    // Flushing only when eof_ is set keeps a character split across two blocks inside the
    // converters until the next call supplies its rest.
    ucnv_convertEx(to_, from_, &dst, decoded_.data() + decoded_.size(), &src, src_end, pivot_,
                   &pivot_source_, &pivot_target_, pivot_ + kPivot, false, eof_, &err);
    out->append(decoded_.data(), static_cast<size_t>(dst - decoded_.data()));
    if (U_FAILURE(err)) {
      *error = "bytes that are not " + encoding_ + " text";
      return false;
    }
    return true;
  }

 private:
  // Size of pivot_, the UTF-16 buffer between the two converters; pivot_source_ and pivot_target_
  // mark its unread part across calls.
  static constexpr int kPivot = 1024;
  std::FILE* file_ = nullptr;
  UConverter* from_ = nullptr;
  UConverter* to_ = nullptr;
  std::string encoding_;
  std::string raw_;
  std::string decoded_;
  UChar pivot_[kPivot];
  UChar* pivot_source_ = pivot_;
  UChar* pivot_target_ = pivot_;
  bool eof_ = false;
};

class TextTable : public FlatSource {
 public:
  Status Open(const std::string& path, const TextTableOptions& options) {
    name_ = path;
    Status s = input_.Open(path, options.encoding);
    if (!s.ok()) return s;
    // Only undecoded input needs the UTF-8 check, because the converter's output is UTF-8 already.
    check_utf8_ = options.encoding.empty();
    Fill();
    // The mark is skipped by moving pos_. data_start_ is taken after this, so Rewind skips it too.
    if (buf_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
    separator_ = ',';
    if (options.format == TextTableOptions::Format::kTsv ||
        (options.format == TextTableOptions::Format::kAuto &&
         (EndsWith(path, ".tsv") || EndsWith(path, ".tab")))) {
      separator_ = '\t';
    } else if (options.format == TextTableOptions::Format::kAuto) {
      // A header with tabs and no comma is a TSV file whatever its name.
      std::string first = buf_.substr(pos_, buf_.find('\n', pos_) - pos_);
      // "date\tstore\tsales" becomes TSV; "date,store\tnote" stays CSV.
      if (first.find('\t') != std::string::npos && first.find(',') == std::string::npos)
        separator_ = '\t';
    }
    data_start_ = pos_;
    // An end of input with no read error means no header at all. A read error already set in s is
    // returned as it is.
    if (!ReadRecord(&header_, &s)) {
      return s.ok() ? Fail(1, 0, "the file is empty: it needs a header line naming its columns")
                    : s;
    }
    for (std::string& h : header_) h = NormaliseName(h);
    return Status::Ok();
  }

  const char* unit() const override { return "line"; }
  int64_t line() const override { return record_line_; }

  bool Next(std::vector<std::string>* fields, Status* status) override {
    return ReadRecord(fields, status);
  }

  // The buffer is cleared and refilled from the file start. data_start_ is a byte offset into the
  // first block, and that block decodes the same way again. line_ restarts at 1, so line numbers
  // match the first pass.
  Status Rewind() override {
    Status s = input_.Rewind();
    if (!s.ok()) return Error(s.code, name_ + ": " + s.message);
    buf_.clear();
    pos_ = 0;
    line_ = 1;
    read_error_.clear();
    Fill();
    pos_ = data_start_;
    std::vector<std::string> header;
    // The header is read again and dropped, so the next call to Next yields the first data row.
    ReadRecord(&header, &s);
    return s;
  }

 private:
  // Makes more text available after pos_; false at the end of the input.
  bool Fill() {
    // After a read error nothing more is read until Rewind clears it.
    if (!read_error_.empty()) return false;
    if (pos_ > 0) {
      // Consumed text is dropped, so the buffer holds the unread text plus at most one new block.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t before = buf_.size();
    // A block can decode to no text (bytes held back in the converter), so reading continues until
    // text arrives or Read reports the end.
    while (buf_.size() == before) {
      if (!input_.Read(&buf_, &read_error_)) break;
    }
    return buf_.size() > before;
  }

  int Peek() {
    if (pos_ >= buf_.size() && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  // The character k places after the next one, or -1 past the end.
  int PeekAt(size_t k) {
    while (pos_ + k >= buf_.size()) {
      if (!Fill()) return -1;
    }
    return static_cast<unsigned char>(buf_[pos_ + k]);
  }

  // One record; false at the end of the input or on a failure (*status set).
  bool ReadRecord(std::vector<std::string>* fields, Status* status) {
    // Empty lines are no records.
    while (true) {
      int c = Peek();
      // "\r\n" counts as one line end here: "\r\n\r\n" skips two empty lines and adds 2 to line_.
      if (c == '\r' && PeekAt(1) == '\n') {
        ++pos_;
        c = '\n';
      }
      if (c != '\n') break;
      ++pos_;
      ++line_;
    }
    // Taken after the empty lines, so messages and line() name the line where the record really
    // starts.
    record_line_ = line_;
    if (Peek() < 0) {
      // A clean end leaves *status untouched; only a pending read error becomes a failure.
      if (!read_error_.empty()) *status = Fail(line_, 0, read_error_);
      return false;
    }
    size_t count = 0;
    while (true) {
      // Checked before a field is added, so 4096 fields pass and a 4097th fails.
      if (count == kMaxFields) {
        *status = Fail(record_line_, 0, "more than " + std::to_string(kMaxFields) + " fields");
        return false;
      }
      // The caller's vector is reused: its strings keep their capacity, new ones are added only
      // when needed, and the surplus is cut at the end.
      if (fields->size() <= count) fields->emplace_back();
      std::string& f = (*fields)[count++];
      f.clear();
      int end;  // what ended the field: the separator, '\n' or -1
      if (Peek() == '"') {
        ++pos_;
        // count has already been advanced, so it is this field's 1-based column.
        if (!ReadQuoted(&f, static_cast<int>(count), status)) return false;
        end = Peek();
        // A CR after a closing quote is accepted only before "\n" or the end of input, as in
        // "\"a\"\r\n".
        if (end == '\r' && (PeekAt(1) == '\n' || PeekAt(1) < 0)) {
          ++pos_;
          end = Peek();
        }
        if (end != separator_ && end != '\n' && end != -1) {
          *status = Fail(line_, static_cast<int>(count),
                         "text after the closing quote of a field (a quote inside a quoted field "
                         "is written twice)");
          return false;
        }
      } else {
        end = ReadPlain(&f);
        if (end == kTooLong) {
          *status = Fail(record_line_, static_cast<int>(count),
                         "a field longer than " + std::to_string(kMaxField) + " bytes");
          return false;
        }
      }
      // Every field is checked, the header's included.
      if (check_utf8_ && ValidUtf8Prefix(f) != f.size()) {
        *status = Fail(record_line_, static_cast<int>(count),
                       "text that is not UTF-8 (for a Latin-1 or Windows-1252 file give "
                       "--encoding latin1 or --encoding windows-1252)");
        return false;
      }
      if (end == separator_) {
        ++pos_;
        continue;
      }
      // At the end of input (-1) nothing is consumed; the next call then finds the end.
      if (end == '\n') {
        ++pos_;
        ++line_;
      }
      break;
    }
    fields->resize(count);
    // A read error during the record may have cut it short, so the record fails rather than being
    // returned partial.
    if (!read_error_.empty()) {
      *status = Fail(line_, 0, read_error_);
      return false;
    }
    return true;
  }

  // Distinct from -1 (end) and from every character value 0 to 255 that ReadPlain returns.
  static constexpr int kTooLong = -2;
  // Text up to the separator or the line end, which is left unread ("\r\n" counts as "\n");
  // kTooLong past kMaxField bytes.
  int ReadPlain(std::string* f) {
    while (true) {
      // Recomputed on each round, because Fill erases and appends and may move the buffer.
      const char* b = buf_.data() + pos_;
      const char* e = buf_.data() + buf_.size();
      const char* p = b;
      while (p < e && *p != separator_ && *p != '\n') ++p;
      f->append(b, static_cast<size_t>(p - b));
      // Checked as soon as the field passes kMaxField, so one stray long line fails without being
      // held whole.
      if (f->size() > kMaxField) return kTooLong;
      pos_ += static_cast<size_t>(p - b);
      if (p < e) {
        // A CR is dropped only before the line end: "a\r,b" keeps "a\r" as its first field.
        if (*p == '\n' && !f->empty() && f->back() == '\r') f->pop_back();
        return static_cast<unsigned char>(*p);
      }
      if (!Fill()) {
        if (!f->empty() && f->back() == '\r') f->pop_back();
        return -1;
      }
    }
  }

  // Called after the opening quote. A doubled quote adds one quote, and a single quote ends the
  // field. `start` and `column` place any failure at the field's opening line.
  bool ReadQuoted(std::string* f, int column, Status* status) {
    const int64_t start = line_;
    while (true) {
      int c = Peek();
      if (c < 0) {
        *status = Fail(start, column, "a quoted field is not closed");
        return false;
      }
      ++pos_;
      if (c == '"') {
        if (Peek() != '"') return true;
        ++pos_;
      } else if (c == '\n') {
        // Line ends inside quotes stay in the field and still advance line_, so later records keep
        // their true line numbers.
        ++line_;
      }
      f->push_back(static_cast<char>(c));
      if (f->size() > kMaxField) {
        *status = Fail(start, column,
                       "a quoted field longer than " + std::to_string(kMaxField) +
                           " bytes (is its closing quote missing?)");
        return false;
      }
    }
  }

  DecodedInput input_;
  bool check_utf8_ = true;
  char separator_ = ',';
  std::string buf_;
  size_t pos_ = 0;
  size_t data_start_ = 0;
  int64_t line_ = 1;         // line of the next character
  int64_t record_line_ = 0;  // line where the last record began
  std::string read_error_;
};

class SqliteTable : public FlatSource {
 public:
  // Both calls accept null handles, so this runs correctly after an Open that failed early.
  ~SqliteTable() override {
    sqlite3_finalize(stmt_);
    sqlite3_close_v2(db_);
  }

  Status Open(const std::string& path, const std::string& table, const std::string& query) {
    name_ = path;
    // The user's own database: opened read-only, and the query may only read.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      return Error(ESS_STS_NOT_FOUND, "cannot open SQLite database " + path + ": " +
                                          (db_ ? sqlite3_errmsg(db_) : "out of memory"));
    }
    sqlite3_exec(db_, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    std::string sql = query;
    if (sql.empty()) {
      // Quoted as an identifier with inner quotes doubled: table a"b gives SELECT * FROM "a""b".
      sql = "SELECT * FROM \"";
      for (char c : table) sql += c == '"' ? std::string("\"\"") : std::string(1, c);
      sql += "\"";
    }
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, &tail) !=
            SQLITE_OK ||
        stmt_ == nullptr) {
      return Error(ESS_STS_BAD_ARGUMENT,
                   path + ": " + (stmt_ ? "" : std::string(sqlite3_errmsg(db_))) +
                       (query.empty() ? " (table " + table + ")" : " (query)"));
    }
    // tail points after the first statement. "SELECT 1;" passes, while "SELECT 1; SELECT 2" is
    // refused.
    if (tail && std::string(tail).find_first_not_of(" \t\r\n;") != std::string::npos) {
      return Error(ESS_STS_BAD_ARGUMENT, path + ": --query takes one SELECT statement");
    }
    if (!sqlite3_stmt_readonly(stmt_)) {
      return Error(ESS_STS_BAD_ARGUMENT, path + ": --query may only read (give a SELECT)");
    }
    // Column names are known once the statement is prepared, before any row is stepped.
    for (int i = 0; i < sqlite3_column_count(stmt_); ++i) {
      const char* n = sqlite3_column_name(stmt_, i);
      header_.push_back(n ? n : "");
    }
    return Status::Ok();
  }

  const char* unit() const override { return "row"; }
  int64_t line() const override { return row_; }

  bool Next(std::vector<std::string>* fields, Status* status) override {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) {
      *status = Fail(row_ + 1, 0, std::string("query failed: ") + sqlite3_errmsg(db_));
      return false;
    }
    ++row_;
    fields->resize(header_.size());
    for (size_t i = 0; i < header_.size(); ++i) {
      std::string& f = (*fields)[i];
      const int col = static_cast<int>(i);
      // Large enough for any int64 (at most 20 characters) and for the shortest text of any
      // double.
      char buf[32];
      switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_NULL:
          f.clear();
          break;
        case SQLITE_INTEGER: {
          // to_chars with no format gives the shortest text that reads back to the same value: 0.1
          // becomes "0.1".
          auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(stmt_, col));
          f.assign(buf, r.ptr);
          break;
        }
        case SQLITE_FLOAT: {
          auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_double(stmt_, col));
          f.assign(buf, r.ptr);
          break;
        }
        case SQLITE_TEXT: {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
          // Length is taken after sqlite3_column_text, so it counts the bytes of that text;
          // embedded NULs are kept.
          f.assign(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
          if (ValidUtf8Prefix(f) != f.size()) {
            *status = Fail(row_, col + 1, "text that is not UTF-8");
            return false;
          }
          break;
        }
        // The remaining type is SQLITE_BLOB.
        default:
          *status = Fail(row_, col + 1, "a binary value (blob), neither text nor a number");
          return false;
      }
    }
    return true;
  }

  Status Rewind() override {
    // Returns the statement to before its first row; row_ restarts so the second pass numbers rows
    // as the first did.
    sqlite3_reset(stmt_);
    row_ = 0;
    return Status::Ok();
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int64_t row_ = 0;
};

}  // namespace

Status FlatSource::Fail(int64_t line, int column, const std::string& message) const {
  std::string where = name() + ": ";
  if (line > 0) where += std::string(unit()) + " " + std::to_string(line);
  if (column > 0) {
    where += (line > 0 ? ", column " : "column ") + std::to_string(column);
    const auto& h = header();
    // A row may have more fields than the header, so the column names a header entry only when one
    // exists and is non-empty.
    if (static_cast<size_t>(column) <= h.size() && !h[column - 1].empty()) {
      where += " (" + ShowName(h[column - 1], 60) + ")";
    }
  }
  return Error(ESS_STS_BAD_ARGUMENT, where + ": " + message);
}

// Returns null with *status set when Open fails; a returned source has its header read.
std::unique_ptr<FlatSource> OpenTextTable(const std::string& path, const TextTableOptions& options,
                                          Status* status) {
  auto t = std::make_unique<TextTable>();
  *status = t->Open(path, options);
  if (!status->ok()) return nullptr;
  return t;
}

std::unique_ptr<FlatSource> OpenSqliteTable(const std::string& path, const std::string& table,
                                            const std::string& query, Status* status) {
  auto t = std::make_unique<SqliteTable>();
  *status = t->Open(path, table, query);
  if (!status->ok()) return nullptr;
  return t;
}

}  // namespace varsift::server
