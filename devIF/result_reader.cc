/*
 * Turns the kernel's TAB-separated result lines into ranked deviations. The first read builds one
 * KAVFResultTable from the level-0 report's fixed and row dimensions and the target limit. Each
 * later line is split by Tokens, its item numbers are mapped back to member names through the
 * report writer, and its three numbers are parsed. The row is inserted only when parseLine keeps
 * it. writeCsv writes that table, so it needs a read first.
 */
#include "result_reader.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kavf_file.h"
#include "kavf_trace.h"
#include "level0_report.h"
#include "message.h"
#include "message_ids.h"
#include "parameter.h"
#include "run_end.h"
#include "write_report.h"

namespace {

// The TAB-separated tokens of a line; a token asked for after the last one is empty.
class Tokens {
 public:
  explicit Tokens(std::string_view line) : ivLine(line) {}
  // Each call returns the text up to the next TAB and moves past it. For "a\tb" the calls give
  // "a", "b", then empty, once the position has passed the end; a line ending in a TAB first
  // yields one extra empty token.
  std::string_view next() {
    if (ivPos > ivLine.size()) return {};
    size_t end = ivLine.find('\t', ivPos);
    if (end == std::string_view::npos) end = ivLine.size();
    std::string_view token = ivLine.substr(ivPos, end - ivPos);
    ivPos = end + 1;
    return token;
  }

 private:
  std::string_view ivLine;
  size_t ivPos = 0;
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal item number, blanks around it allowed; -1 when the token is none.
int32_t parseItemNumber(std::string_view token) {
  token = trimBlanks(token);
  // Nine digits at most keep n within int32_t, since 999999999 is below its maximum; a longer
  // token counts as no number.
  if (token.empty() || token.size() > 9) return -1;
  int32_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A number of the result file in the C locale; the kernel writes infinities and NaN as the
// C library does.
bool parseNumber(std::string_view token, double& value) {
  int flag = 0;
  value = KAVString(token.data(), token.size()).asDoubleC(flag);
  // Flag 1 is taken as a full conversion; any other flag falls back to the spellings below.
  if (flag == 1) return true;
  std::string_view t = trimBlanks(token);
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t == "inf" || t == "infinity" || t == "INF") {
    value = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
    return true;
  }
  if (t == "nan" || t == "NAN") {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

}  // namespace

void KAVFKernelResultReader::setUpTable(KAVFOlapWriteReport* reportWriter,
                                        KAVFParameter* parameters) {
  // Only the first call builds the table, so later reads add rows with that first writer's
  // dimensions and limit.
  if (ivTable) return;
  KAVFOlapLevel0Report* report = reportWriter->getLevel0Report();
  std::vector<KAVFDimensionParameter*> dims;
  // Columns run fixed dimensions first, then row dimensions, the same order in which parseLine
  // fills names.
  for (int32_t i = 0; i < report->getNumberOfFixedDimensions(); ++i) {
    dims.push_back(report->getFixedDimension(i));
  }
  for (int32_t i = 0; i < report->getNumberOfRowDimensions(); ++i) {
    dims.push_back(report->getRowDimension(i));
  }
  ivTable = std::make_unique<KAVFResultTable>(parameters->getTargetLimit(), std::move(dims),
                                              report->getMeasureDimension());
}

void KAVFKernelResultReader::read(const char* resultFile, KAVFOlapWriteReport* reportWriter,
                                  KAVFParameter* parameters) {
  setUpTable(reportWriter, parameters);
  ivResultFile = resultFile;
  KAVFIFStream in;
  if (!in.open(resultFile)) {
    KAVF_TRACE("Error reading kernel result file");
    KAVFMessage::write(msg::kResultUnreadable, "Error reading kernel result file", resultFile);
    KAVFEndRun(1);
  }
  read(in, reportWriter, parameters);
  in.close();
}

void KAVFKernelResultReader::read(std::istream& in, KAVFOlapWriteReport* reportWriter,
                                  KAVFParameter* parameters) {
  setUpTable(reportWriter, parameters);
  const size_t dims = ivTable->numberOfDimensions();
  std::string line;
  // A stream with no heading leaves the table set up but empty, which still yields a CSV with its
  // headings.
  if (!std::getline(in, line)) return;  // the heading line
  KAVFDeviation deviation(dims);
  while (std::getline(in, line)) {
    std::string_view text(line);
    // The CR is stripped so that files with CRLF line ends parse the same way, and a line left
    // empty is skipped.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) continue;
    // Each line starts from a fresh deviation, so nothing from an earlier dropped line carries
    // over.
    deviation = KAVFDeviation(dims);
    if (parseLine(text, reportWriter, parameters, deviation)) {
      ivTable->insert(deviation);
    } else {
      KAVF_TRACE("abandoned deviation \n");
    }
  }
  if (in.bad()) KAVF_TRACE("Error reading kernel result file");
}

bool KAVFKernelResultReader::parseLine(std::string_view line, KAVFOlapWriteReport* reportWriter,
                                       KAVFParameter* parameters, KAVFDeviation& deviation) {
  KAVFOlapLevel0Report* report = reportWriter->getLevel0Report();
  const int32_t fixed = report->getNumberOfFixedDimensions();
  bool retained = true;
  for (int32_t i = 0; i < fixed; ++i) {
    // Fixed dimensions have no column in the line, so they take their configured member and flag
    // 0.
    deviation.names[i] = report->getFixedDimension(i)->getMember();
    deviation.flags[i] = 0;
  }
  Tokens tokens(line);
  for (int32_t i = 0; i < report->getNumberOfRowDimensions(); ++i) {
    const KAVFDimensionParameter* dim = report->getRowDimension(i);
    const size_t col = fixed + i;
    std::string_view token = tokens.next();
    // An empty column means the deviation is aggregated over this dimension. It is kept only when
    // hierarchies are on, the dimension is not a Select one and it has exactly one include member.
    // Product, with one include member, is kept; Region, with two, is dropped.
    if (token.empty()) {
      deviation.names[col] = dim->getMember();
      deviation.flags[col] = 0;
      if (!(dim->getNumberIncludeMember() == 1 && dim->getType() != KAVFSelect &&
            parameters->getWithHierarchies())) {
        retained = false;
      }
    } else if (token == "ll") {
      KAVF_TRACE("Unexpected entry (A)ll in result file of kernel!");
      deviation.names[col] = "ll";
      deviation.flags[col] = 0;
      retained = false;
    } else {
      // A token that is no number becomes -1 and is looked up like any other item number; when no
      // name comes back, the row is dropped.
      const std::string* name = reportWriter->getMemberName(parseItemNumber(token));
      if (name != nullptr) {
        deviation.names[col] = KAVString(name->data(), name->size());
        deviation.flags[col] = 1;
      } else {
        KAVF_TRACE("Error Null pointer");
        deviation.names[col] = dim->getMember();
        deviation.flags[col] = 0;
        retained = false;
      }
    }
  }
  // Score, value and expected follow the row columns in this order. All three are read even after
  // a drop, and any one that fails drops the row.
  double* numbers[] = {&deviation.score, &deviation.value, &deviation.expected};
  for (double* number : numbers) {
    std::string_view token = tokens.next();
    if (!parseNumber(token, *number)) {
      // A number that cannot be read would rank the row on a made-up value.
      KAVF_TRACE("cannot convert number ", token);
      retained = false;
    }
  }
  return retained;
}

int KAVFKernelResultReader::writeCsv(const char* path) {
  return ivTable->writeCsv(path);
}
