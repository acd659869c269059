/*
 * Writes the "-ess" table. The constructor names the file on the kernel output, replaces the file
 * and writes both header lines; `write` appends one tab-separated line per cell; `close` flushes
 * and fails on a bad stream. The "In-exception" column appears in the header and on every line
 * only when `inExceptions_` is set.
 */
#include "exceptions/ess_writer.h"

#include "kavf_exception.h"

EssOut::EssOut(const std::string& fileName, const std::vector<std::string>& dimNames,
               std::ostream& out, bool inExceptions)
    : inExceptions_(inExceptions) {
  out << "Exceptions output stored in: " << fileName << '\n';
  file_.open(fileName.c_str(), KAVF_OUT | KAVF_TRUNC);
  if (file_.is_open()) {
    file_ << "#varsift-ess 1\n";
    for (const auto& n : dimNames) file_ << n << '\t';
    file_ << "Node\tSelf-exception\tScore\tMeasure\tExpected-value";
    file_ << (inExceptions_ ? "\tIn-exception\n" : "\n");
  }
  // Checked after the header is written, so both a file that never opened and a failed header
  // write raise 8200.
  if (!file_.is_open() || !file_.good()) {
    out << "Can not open file " << fileName << '\n';
    KAVFException::raise(8200, "EssOut: open file");
  }
}

void EssOut::write(const std::vector<const std::string*>& members, const std::string& node,
                   int32_t level, float score, float measure, float expected, int32_t inException) {
  // An aggregated dimension (nullptr) is written as "ALL", so no column is ever empty.
  for (const std::string* m : members) file_ << (m ? *m : std::string("ALL")) << '\t';
  file_ << node << '\t' << level << '\t' << score << '\t' << measure << '\t' << expected;
  if (inExceptions_) file_ << '\t' << inException;
  file_ << '\n';
}

void EssOut::close() {
  if (!file_.is_open()) return;
  file_.flush();
  // The stream state is read before closing, so the check covers every buffered write.
  bool ok = file_.good();
  file_.close();
  if (!ok) KAVFException::raise(8214);
}
