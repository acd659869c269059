#include "findings_file.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "findings.h"
#include "kavf_trace.h"
#include "parameter.h"
#include "rank.h"
#include "replace_file.h"
#include "sentence.h"
#include "time_runs.h"

namespace {

// Appends the cell's members, value, expected value, magnitude and sentence and writes the line.
// The sentence is written in the driver's encoding, as the member names it is made of.
void writeCellLine(std::ostream& out, std::string& line, const std::vector<KAVString>& names,
                   double value, double expected, double magnitude, const std::string& sentence) {
  for (const KAVString& name : names) {
    line += ',';
    KAVFAppendCsvText(line, name);
  }
  for (double v : {value, expected, magnitude}) {
    line += ',';
    KAVFAppendCsvNumber(line, v);
  }
  line += ',';
  if (!sentence.empty()) KAVFAppendCsvText(line, KAVString(sentence.c_str()));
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
                       const std::vector<KAVFTimeFinding>& time,
                       const varsift::findings::Rules& rules, const KAVFTimeColumn* timeColumn) {
  namespace vf = varsift::findings;
  const std::vector<const KAVFDeviation*> devs = table.rows();
  std::vector<vf::Row> rows(devs.size());
  for (size_t i = 0; i < devs.size(); ++i) {
    const KAVFDeviation& d = *devs[i];
    for (size_t k = 0; k < d.names.size(); ++k) {
      rows[i].paths.push_back(d.flags[k] ? path(d.names[k]) : std::vector<std::string>{});
    }
    rows[i].value = d.value;
    rows[i].expected = d.expected;
    rows[i].magnitude = d.score;
  }
  vf::Grouping g = vf::groupFindings(rows, rules);
  if (timeColumn != nullptr) {
    for (const vf::PeriodRun& run : vf::foldRuns(
             rows, timeColumn->column,
             [&](const std::vector<std::string>& p) {
               return p.empty() ? int64_t{-1} : timeColumn->position(p.back());
             },
             g)) {
      KAVF_TRACE("Run of ", run.periods, " periods from ",
                 devs[run.first]->names[timeColumn->column].c_str(), " to ",
                 devs[run.last]->names[timeColumn->column].c_str(), " in finding ",
                 run.finding + 1);
    }
  }

  // The cell findings (in their ranked order) and the time findings ranked together by one
  // rule: a cell finding against the typical value of its root's group-by, a time finding
  // against the mean of the levels it joins (its expected and actual values), so the cell
  // findings' own order holds.
  std::vector<vf::Worth> items;
  for (const vf::Finding& f : g.findings) {
    const vf::Row& root = rows[f.root];
    items.push_back({root.magnitude, root.value, root.expected, f.reference});
  }
  for (const KAVFTimeFinding& t : time) {
    items.push_back({t.score, t.value, t.expected, vf::typicalValue({t.expected, t.value})});
  }
  const std::vector<size_t> order = vf::rankOrder(items, rules.rankBy);

  std::string line = "finding,rows,link,rank,via";
  for (const KAVFDimensionParameter* dim : table.dimensions()) {
    line += ',';
    KAVFAppendCsvText(line, dim->getName());
  }
  line += ',';
  KAVFAppendCsvText(line, table.measure()->getMember());
  line += ",\"@Expected\",\"@Magnitude\",\"@Sentence\"\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  size_t number = 0;
  for (size_t item : order) {
    ++number;
    if (item >= g.findings.size()) {
      const KAVFTimeFinding& t = time[item - g.findings.size()];
      line = std::to_string(number) + ",1," + t.kind + ",,";
      writeCellLine(out, line, t.names, t.value, t.expected, t.score, t.sentence);
      continue;
    }
    const vf::Finding& finding = g.findings[item];
    std::vector<size_t> members{finding.root};
    members.insert(members.end(), finding.folded.begin(), finding.folded.end());
    for (size_t r : members) {
      const vf::Placement& p = g.rows[r];
      const KAVFDeviation& d = *devs[r];
      line = std::to_string(number) + ',' + std::to_string(members.size()) + ',' +
             vf::linkName(p.link) + ',' + std::to_string(r + 1) + ',' + std::to_string(p.via + 1);
      writeCellLine(out, line, d.names, d.value, d.expected, d.score,
                    r == finding.root ? vf::sentence(vf::storyOf(rows, g, item)) : std::string());
    }
  }
  return !out.fail();
}

bool KAVFWriteFindingsFile(const char* fileName, const KAVFResultTable& table,
                           const KAVFMemberPath& path, const std::vector<KAVFTimeFinding>& time,
                           const varsift::findings::Rules& rules,
                           const KAVFTimeColumn* timeColumn) {
  // Bounded by the target limit, as the result table is: made in memory, then replaced whole.
  std::ostringstream text;
  KAVFWriteFindings(text, table, path, time, rules, timeColumn);
  return varsift::replaceFile(fileName, text.str());
}
