// The result file of exception detection: one line per exception cell with one member column
// per cube-by dimension, the self-exception level, the measure and the expected value.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kavf_file.h"

// The result file name: "-resFile" when given, else the space directory text directly followed
// by "Exceptions" (no separator is inserted).
std::string resultFileName(const std::string& resFile, const std::string& spaceDir);

// The sign-symmetric expected value from measure y and log-space residual r:
// symExp(symLog(y) - r).
double expectedValue(double y, double r);

// Writes lines of exception cells into the one result file of a run.
class BatchOut {
 public:
  // Opens the file (replacing an older one), reports its name on `out` and writes the header:
  // the dimension names, each followed by a tab, then "Self-exception", "Measure" and
  // "Expected-value" separated by tabs. A file that cannot be written fails with id 8200 and
  // "BatchOut: open file" after "Can not open file <name>" on `out`.
  BatchOut(const std::string& fileName, const std::vector<std::string>& dimNames,
           std::ostream& out);
  ~BatchOut();

  // Starts a node: line limit max(10, ceil(0.001 * cellCount)), counters reset.
  void prepareNode(const std::string& literalText, int64_t cellCount);
  // Writes the member columns of one cell: one column per cube-by dimension, each ended by a
  // tab, empty for nullptr. Without `force` a cell whose level - 1 is below 3 is refused, and
  // once the limit is reached so is every cell whose level differs from the last one written.
  bool write(const std::vector<const std::string*>& columns, int32_t level, bool force);
  // The file, for the value columns.
  std::ostream& stream() { return file_; }
  // Flushes and closes; a failed write fails with id 8214.
  void close();

  int32_t limit() const { return limit_; }
  int32_t written() const { return written_; }

 private:
  std::string name_;
  std::string literal_;
  int32_t limit_ = 10;
  int32_t written_ = 0;
  int32_t lastLevel_ = 2147483647;
  KAVFOFStream file_;
};
