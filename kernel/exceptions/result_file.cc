/*
 * Names the result file, turns a measure and a residual into an expected value, and writes the
 * batch result file. The constructor opens the file and writes the header; prepareNode resets the
 * per-node line budget; write emits one cell's member columns, after which the caller writes the
 * value columns through stream(); close flushes and reports a failed write.
 */
#include "exceptions/result_file.h"

#include <algorithm>
#include <cmath>

#include "kavf_exception.h"
#include "model/node_model_info.h"

std::string resultFileName(const std::string& resFile, const std::string& spaceDir) {
  if (!resFile.empty()) return resFile;
  return spaceDir + "Exceptions";
}

double expectedValue(double y, double r) {
  return symExp(symLog(y) - r);
}

BatchOut::BatchOut(const std::string& fileName, const std::vector<std::string>& dimNames,
                   std::ostream& out)
    : name_(fileName) {
  out << "Exceptions output stored in: " << name_ << '\n';
  file_.open(name_.c_str(), KAVF_OUT | KAVF_TRUNC);
  if (file_.is_open()) {
    for (const auto& n : dimNames) file_ << n << '\t';
    file_ << "Self-exception" << '\t' << "Measure" << '\t' << "Expected-value" << '\n';
  }
  if (!file_.is_open() || !file_.good()) {
    out << "Can not open file " << name_ << '\n';
    KAVFException::raise(8200, "BatchOut: open file");
  }
}

BatchOut::~BatchOut() = default;

void BatchOut::prepareNode(const std::string& literalText, int64_t cellCount) {
  literal_ = literalText;
  // Example: 25000 cells give ceil(25) = 25 lines, while 3000 cells give ceil(3) = 3, raised to
  // the floor of 10.
  limit_ = std::max<int32_t>(10, static_cast<int32_t>(std::ceil(0.001 * cellCount)));
  written_ = 0;
  lastLevel_ = 2147483647;
}

bool BatchOut::write(const std::vector<const std::string*>& columns, int32_t level, bool force) {
  if (!force) {
    if (level - 1 < 3) return false;
    // Once past the limit, a cell with the same level as the last written one still passes. When
    // cells arrive grouped by level, this means a tie at the limit is written in full.
    if (written_ >= limit_ && level != lastLevel_) return false;
  }
  for (const std::string* c : columns) {
    if (c) file_ << *c;
    file_ << '\t';
  }
  ++written_;
  lastLevel_ = level;
  return true;
}

void BatchOut::close() {
  if (!file_.is_open()) return;
  file_.flush();
  bool ok = file_.good();
  file_.close();
  if (!ok) KAVFException::raise(8214);
}
