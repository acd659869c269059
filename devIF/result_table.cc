/*
 * Keeps the best deviations of a run in a std::set ordered by RankOrder and writes them as CSV.
 * insert holds the set to its capacity by evicting the worst row whenever a better one arrives. A
 * running arrival number makes every row distinct. The file is written by building the whole text
 * through the stream overload and passing it to varsift::replaceFile.
 */
#include "result_table.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

#include "kavf_file.h"
#include "kavf_trace.h"
#include "message.h"
#include "message_ids.h"
#include "parameter.h"
#include "replace_file.h"
#include "run_end.h"

namespace {

// a ranks before b: larger first, NaN after every number.
bool ranksBefore(double a, double b) {
  // NaN ranks after every number and before nothing, so two NaNs compare neither way; sameRank
  // counts them as a tie, so RankOrder moves on to its next key.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

bool sameRank(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

}  // namespace

void KAVFAppendCsvNumber(std::string& out, double v) {
  char buf[64];
  // General format with precision 10 prints 1500000 as 1500000 and 1.0/3 as 0.3333333333.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 10);
  out.append(buf, res.ptr);
}

void KAVFAppendCsvText(std::string& out, const KAVString& text) {
  const char* utf8 = text.asUTF8();
  KAVFAppendCsvText(out, utf8, std::strlen(utf8));
}

void KAVFAppendCsvText(std::string& out, const char* text, size_t length) {
  out += '"';
  for (size_t i = 0; i < length; ++i) {
    // The text a"b is written as "a""b".
    if (text[i] == '"') out += '"';
    out += text[i];
  }
  out += '"';
}

bool KAVFResultTable::RankOrder::operator()(const Row& a, const Row& b) const {
  const KAVFDeviation& x = a.deviation;
  const KAVFDeviation& y = b.deviation;
  if (!sameRank(x.score, y.score)) return ranksBefore(x.score, y.score);
  const double dx = std::fabs(x.value - x.expected);
  const double dy = std::fabs(y.value - y.expected);
  if (!sameRank(dx, dy)) return ranksBefore(dx, dy);
  // Arrival numbers are unique, so no two rows are ever equivalent and the set never drops one as
  // a duplicate.
  return a.arrival < b.arrival;
}

KAVFResultTable::KAVFResultTable(int32_t capacity, std::vector<KAVFDimensionParameter*> dimensions,
                                 KAVFDimensionParameter* measure)
    : ivCapacity(capacity), ivDimensions(std::move(dimensions)), ivMeasure(measure) {}

void KAVFResultTable::insert(const KAVFDeviation& deviation) {
  if (ivCapacity <= 0) return;
  Row row{deviation, ivArrivals++};
  if (ivRows.size() >= static_cast<size_t>(ivCapacity)) {
    auto last = std::prev(ivRows.end());
    // A new row that ties the worst in score and distance arrives later and so ranks after it. It
    // is dropped, because the worst row leaves only for a strictly better one.
    if (!RankOrder()(row, *last)) return;
    ivRows.erase(last);
  }
  ivRows.insert(std::move(row));
}

std::vector<const KAVFDeviation*> KAVFResultTable::rows() const {
  std::vector<const KAVFDeviation*> out;
  out.reserve(ivRows.size());
  for (const Row& r : ivRows) out.push_back(&r.deviation);
  return out;
}

bool KAVFResultTable::writeCsv(std::ostream& out) const {
  std::string line = "\"Varsift Version 7.1\"\n";
  for (const KAVFDimensionParameter* dim : ivDimensions) {
    KAVFAppendCsvText(line, dim->getName());
    line += " ,";
  }
  KAVFAppendCsvText(line, ivMeasure->getMember());
  line += " ,\"@Expected\" ,\"@Magnitude\" ,\"@Bitmap\"\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));

  for (const Row& r : ivRows) {
    const KAVFDeviation& d = r.deviation;
    line.clear();
    for (const KAVString& name : d.names) {
      KAVFAppendCsvText(line, name);
      line += " ,";
    }
    // The measure member's column holds the value, @Expected the expected value and @Magnitude the
    // score.
    KAVFAppendCsvNumber(line, d.value);
    line += " ,";
    KAVFAppendCsvNumber(line, d.expected);
    line += " ,";
    KAVFAppendCsvNumber(line, d.score);
    line += " ,";
    for (int32_t flag : d.flags) line += flag ? '1' : '0';
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  // Write errors show only in the stream state, which is checked once at the end.
  return !out.fail();
}

int KAVFResultTable::writeCsv(const char* path) {
  // The table is bounded by the target limit: the text is made in memory and replaces the file
  // whole, so that a run killed while writing leaves an earlier result as it was.
  std::ostringstream text;
  writeCsv(text);
  bool created = false;
  if (!varsift::replaceFile(path, text.str(), &created)) {
    // created separates a file that could not be opened from one whose text did not fully reach
    // it.
    if (!created) {
      KAVF_TRACE("Cannot open file ", path);
      KAVFMessage::write(msg::kCsvUnopenable, "Cannot open file", path);
    } else {
      // A write that did not reach the disk.
      KAVF_TRACE("Cannot close file ", path);
      KAVFMessage::write(msg::kFileNotClosed, "Cannot close file", path);
    }
    KAVFEndRun(1);
  }
  return 0;
}
