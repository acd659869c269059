/*
 * Renders a PageModel as the plain CSV table. It writes one header line, with three columns per
 * dimension and then the fixed value columns, followed by one line per deviation in the model's
 * order, each joined with its finding from GroupIntoFindings. Text fields go through CsvField,
 * which first guards against formulas and then quotes; numbers are written as bare fields.
 */
#include "table_csv.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "findings.h"
#include "number_format.h"

namespace varsift::report {
namespace {

constexpr const char* kLineEnd = "\r\n";

std::string numberField(double value) {
  // NaN and infinities become an empty field.
  return std::isfinite(value) ? ExactNumber(value) : std::string();
}

// The whole text is a decimal number ("-3", "+2.5", "-1e5"): one sign at most, then digits or
// a point ("-inf" and "-nan" are words to a spreadsheet).
bool isNumber(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  // The digit-or-point check keeps from_chars from accepting "inf" or "nan" after a sign. The sign
  // is stripped first because from_chars for double does not take a leading "+".
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
    return false;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string FormulaGuarded(std::string_view text) {
  if (text.empty()) return std::string();
  const char c = text[0];
  const bool risky =
      c == '=' || c == '@' || c == '\t' || c == '\r' || ((c == '+' || c == '-') && !isNumber(text));
  // For example, "-3" and "+2.5" stay as they are, while "-x" becomes "'-x".
  return risky ? "'" + std::string(text) : std::string(text);
}

std::string CsvField(std::string_view raw) {
  const std::string text = FormulaGuarded(raw);
  // The guard runs before quoting, so an added single quote ends up inside the double quotes; a"b
  // becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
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
        // A member without a parent is the dimension itself, so the cell is aggregated over it.
        out += "All,All,,";
        continue;
      }
      std::string path;
      for (const std::string& a : AncestorPath(model, m)) path += (path.empty() ? "" : " > ") + a;
      out += CsvField(member.name) + ',' + CsvField(LevelName(member)) + ',' + CsvField(path) + ',';
    }
    out += numberField(d.actual) + ',' + numberField(d.expected) + ',' + numberField(d.magnitude) +
           ',';
    out += d.direction > 0 ? "above" : d.direction < 0 ? "below" : "equal";
    const findings::Placement& p = grouping.rows[i];
    // Findings are numbered from 1 in the table, and each placement is taken at the deviation's
    // own index.
    out += ',' + std::to_string(p.finding + 1) + ',' + findings::linkName(p.link);
    out += kLineEnd;
  }
  return out;
}

}  // namespace varsift::report
