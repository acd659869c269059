#include "table_csv.h"

#include <cmath>

#include "findings.h"
#include "number_format.h"

namespace varsift::report {
namespace {

constexpr const char* kLineEnd = "\r\n";

std::string numberField(double value) {
  return std::isfinite(value) ? ExactNumber(value) : std::string();
}

}  // namespace

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string RenderCsvTable(const PageModel& model) {
  std::string out;
  for (const PageDimension& d : model.dimensions) {
    out += CsvField(d.name) + ',' + CsvField(d.name + " level") + ',' + CsvField(d.name + " path") +
           ',';
  }
  out += "Actual,Expected,Magnitude,Direction,Finding,Finding link";
  out += kLineEnd;
  const findings::Grouping grouping = GroupIntoFindings(model);
  for (size_t i = 0; i < model.deviations.size(); ++i) {
    const PageDeviation& d = model.deviations[i];
    for (int m : d.members) {
      const PageMember& member = model.members[m];
      if (member.parent < 0) {
        out += "All,All,,";
        continue;
      }
      std::string path;
      for (const std::string& a : AncestorPath(model, m)) path += (path.empty() ? "" : " > ") + a;
      out += CsvField(member.name) + ',' + CsvField(LevelName(model, member)) + ',' +
             CsvField(path) + ',';
    }
    out += numberField(d.actual) + ',' + numberField(d.expected) + ',' + numberField(d.magnitude) +
           ',';
    out += d.direction > 0 ? "above" : d.direction < 0 ? "below" : "equal";
    const findings::Placement& p = grouping.rows[i];
    out += ',' + std::to_string(p.finding + 1) + ',' + findings::linkName(p.link);
    out += kLineEnd;
  }
  return out;
}

}  // namespace varsift::report
