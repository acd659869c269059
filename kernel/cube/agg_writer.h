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
  int64_t bytesWritten() const { return writer_ ? writer_->bytesWritten() : 0; }

 private:
  // A tab and the member's display name (looked up once per member).
  const std::string& field(int i, uint32_t member) {
    const auto& names = names_[i];
    if (member < names.size() && !names[member].empty()) return names[member];
    return newField(i, member);
  }
  const std::string& newField(int i, uint32_t member);
  // Room for `n` more bytes at `at` of the line buffer.
  char* room(size_t at, size_t n) {
    if (at + n > line_.size()) line_.resize(std::max(2 * line_.size(), at + n));
    return line_.data() + at;
  }

  CubeSource& cube_;
  const AggInfo& info_;
  std::string fileName_;
  FileHandle file_;
  std::unique_ptr<RecordWriter> writer_;
  std::vector<std::vector<std::string>> names_;  // per cube-by dimension, by member number
  std::vector<char> line_;                       // the line being built, reused for every cell
  int64_t lines_ = 0;
};
