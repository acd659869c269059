// Readers of flat fact tables: one row per fact, one column per level or measure. A source hands
// out its header, then its rows as text fields, and can start again from the first row (an import
// reads its input twice). Text sources are CSV (RFC 4180) or TSV files in UTF-8 or another
// single-byte encoding; the other source is a table or query of an SQLite database, opened
// read-only.
#ifndef VARSIFT_SERVER_FLAT_TABLE_H_
#define VARSIFT_SERVER_FLAT_TABLE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flat_names.h"
#include "store.h"

namespace varsift::server {

// Where a failure lies: line (or row) and field, 1-based; 0 when not known.
struct FlatPosition {
  int64_t line = 0;
  int column = 0;
};

class FlatSource {
 public:
  virtual ~FlatSource() = default;
  // The file (or database) the rows come from, for messages.
  const std::string& name() const { return name_; }
  // What a row number counts in messages: "line" for text files, "row" for queries.
  virtual const char* unit() const = 0;
  const std::vector<std::string>& header() const { return header_; }
  // The next row's fields; false at the end or on a failure (*status then says why). A field
  // that the source knows to be absent (SQL NULL) is empty, like an empty text field.
  virtual bool Next(std::vector<std::string>* fields, Status* status) = 0;
  // Where the row last handed out begins.
  virtual int64_t line() const = 0;
  // Starts again before the first row.
  virtual Status Rewind() = 0;

  // "FILE: line N, column C (NAME): message"; column 0 leaves the column out.
  Status Fail(int64_t line, int column, const std::string& message) const;

 protected:
  std::string name_;
  std::vector<std::string> header_;
};

struct TextTableOptions {
  enum class Format { kAuto, kCsv, kTsv };
  Format format = Format::kAuto;  // kAuto: TSV for .tsv and .tab files, else CSV
  std::string encoding;           // empty: UTF-8; otherwise an ICU converter name
};

// Opens a CSV or TSV file. A UTF-8 byte order mark is skipped; lines end with "\r\n" or "\n";
// quoted fields may hold the separator, line ends and doubled quotes. Text that is not valid
// UTF-8 after decoding, an unclosed quote and text after a closing quote are failures that name
// their line and field.
std::unique_ptr<FlatSource> OpenTextTable(const std::string& path, const TextTableOptions& options,
                                          Status* status);

// Opens an SQLite database read-only and runs `SELECT * FROM "table"` or the given query, which
// must only read. Numbers become their shortest decimal text, NULL an empty field.
std::unique_ptr<FlatSource> OpenSqliteTable(const std::string& path, const std::string& table,
                                            const std::string& query, Status* status);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_FLAT_TABLE_H_
