// The aggregate writer: the text output of the aggregate-only run.
//
// One header line, then one line per cell of every computed group-by, fields separated by a
// tab:
//   group-by   the level of every cube-by dimension, comma separated (0 = "All")
//   members    one field per cube-by dimension: the member's display name, or "ALL"
//   values     one field per aggregation function: its first value, as the shortest decimal
//              text that reads back as the same 32-bit float
// The header holds "GroupBy", the cube-by dimension names and the function keywords.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cube/agg_info.h"
#include "cube/cube_source.h"
#include "cube/lattice.h"
#include "storage/record_file.h"

class AggregateWriter {
 public:
  // Creates (truncates) the file. Failure writes "Can not open file <name>" to `out` and
  // raises 8200 with "AggregateWriter: open file".
  AggregateWriter(const std::string& fileName, CubeSource& cube, const AggInfo& info,
                  std::ostream& out);
  ~AggregateWriter();

  // Writes every cell of a computed node. A failed write raises 8214.
  void writeNode(const Node& node);
  void close();

  int64_t linesWritten() const { return lines_; }
  int64_t bytesWritten() const {
    return writer_ ? writer_->bytesWritten() + static_cast<int64_t>(end_) : 0;
  }

 private:
  // A member's field: a tab and its display name, padded so that it is copied as one block
  // of kSlot bytes (a longer one is copied by its length).
  static constexpr size_t kSlot = 16;
  struct Field {
    char text[kSlot] = {};
    size_t size = 0;
    std::string longText;  // a field of more than kSlot bytes
  };
  // The member's field (looked up once per member).
  const Field& field(int i, uint32_t member) {
    const auto& names = names_[i];
    if (member < names.size() && names[member].size > 0) return names[member];
    return newField(i, member);
  }
  const Field& newField(int i, uint32_t member);
  // Room for `n` more bytes at the end of the text buffer, which holds the whole lines not
  // yet written and the line being built from lineStart_ on: when full, the whole lines are
  // written and the open line moves to the front.
  char* room(size_t n) {
    if (end_ + n > text_.size()) makeRoom(n);
    return text_.data() + end_;
  }
  void makeRoom(size_t n);
  void writeLines();

  CubeSource& cube_;
  const AggInfo& info_;
  std::string fileName_;
  FileHandle file_;
  std::unique_ptr<RecordWriter> writer_;
  std::vector<std::vector<Field>> names_;  // per cube-by dimension, by member number
  std::vector<char> text_;                 // lines to write
  size_t lineStart_ = 0;                   // of the line being built
  size_t end_ = 0;                         // bytes of text_ in use
  int64_t lines_ = 0;
};
