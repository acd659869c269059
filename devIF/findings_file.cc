#include "findings_file.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "findings.h"
#include "kavf_file.h"
#include "kavf_trace.h"
#include "message.h"
#include "message_ids.h"
#include "parameter.h"
#include "run_end.h"

namespace {

// Appends the cell's members, value, expected value and magnitude and writes the line.
void writeCellLine(std::ostream& out, std::string& line, const std::vector<KAVString>& names,
                   double value, double expected, double magnitude) {
  for (const KAVString& name : names) {
    line += ',';
    KAVFAppendCsvText(line, name);
  }
  for (double v : {value, expected, magnitude}) {
    line += ',';
    KAVFAppendCsvNumber(line, v);
  }
  line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace

std::string KAVFFindingsFileName(const std::string& resultFile) {
  const std::string ext = ".csv";
  std::string base = resultFile;
  if (base.size() >= ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
    base.resize(base.size() - ext.size());
  }
  return base + ".findings.csv";
}

bool KAVFWriteFindings(std::ostream& out, const KAVFResultTable& table, const KAVFMemberPath& path,
                       const std::vector<KAVFTimeFinding>& time) {
  const std::vector<const KAVFDeviation*> devs = table.rows();
  std::vector<varsift::findings::Row> rows(devs.size());
  for (size_t i = 0; i < devs.size(); ++i) {
    const KAVFDeviation& d = *devs[i];
    for (size_t k = 0; k < d.names.size(); ++k) {
      rows[i].paths.push_back(d.flags[k] ? path(d.names[k]) : std::vector<std::string>{});
    }
    rows[i].value = d.value;
    rows[i].expected = d.expected;
    rows[i].magnitude = d.score;
  }
  const varsift::findings::Grouping g = varsift::findings::groupFindings(rows);

  std::string line = "finding,rows,link,rank,via";
  for (const KAVFDimensionParameter* dim : table.dimensions()) {
    line += ',';
    KAVFAppendCsvText(line, dim->getName());
  }
  line += ',';
  KAVFAppendCsvText(line, table.measure()->getMember());
  line += ",\"@Expected\",\"@Magnitude\"\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  size_t number = 0;
  size_t nextTime = 0;
  auto writeTimeUpTo = [&](double magnitude) {
    for (; nextTime < time.size() && time[nextTime].score > magnitude; ++nextTime) {
      const KAVFTimeFinding& t = time[nextTime];
      line = std::to_string(++number) + ",1," + t.kind + ",,";
      writeCellLine(out, line, t.names, t.value, t.expected, t.score);
    }
  };
  for (size_t f = 0; f < g.findings.size(); ++f) {
    const varsift::findings::Finding& finding = g.findings[f];
    writeTimeUpTo(finding.magnitude);
    ++number;
    std::vector<size_t> members{finding.root};
    members.insert(members.end(), finding.folded.begin(), finding.folded.end());
    for (size_t r : members) {
      const varsift::findings::Placement& p = g.rows[r];
      const KAVFDeviation& d = *devs[r];
      line = std::to_string(number) + ',' + std::to_string(members.size()) + ',' +
             varsift::findings::linkName(p.link) + ',' + std::to_string(r + 1) + ',' +
             std::to_string(p.via + 1);
      writeCellLine(out, line, d.names, d.value, d.expected, d.score);
    }
  }
  writeTimeUpTo(-std::numeric_limits<double>::infinity());
  return !out.fail();
}

int KAVFWriteFindingsFile(const char* fileName, const KAVFResultTable& table,
                          const KAVFMemberPath& path, const std::vector<KAVFTimeFinding>& time) {
  const std::string part = std::string(fileName) + ".part";
  KAVFOFStream out;
  if (!out.open(part.c_str(), KAVF_OUT | KAVF_TRUNC)) {
    KAVF_TRACE("Cannot open file ", part.c_str());
    KAVFMessage::write(msg::kCsvUnopenable, "Cannot open file", part.c_str());
    KAVFEndRun(1);
  }
  KAVFWriteFindings(out, table, path, time);
  out.close();
  if (out.fail() || std::rename(part.c_str(), fileName) != 0) {
    std::remove(part.c_str());
    KAVF_TRACE("Cannot close file ", fileName);
    KAVFMessage::write(msg::kFileNotClosed, "Cannot close file", fileName);
    KAVFEndRun(1);
  }
  return 0;
}
