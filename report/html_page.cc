/*
 * Renders the deviation report as one HTML string: run header, findings list, filter form and
 * deviations table. After them come the page data as JSON inside a script element, then the fixed
 * style and script. Model text reaches the page only through EscapeHtml (markup) or
 * AppendJsonString (data). The table rows, the data's rows array and the findings' row indices all
 * follow model.deviations order. Member, series and heat-map references in the data are indices
 * into the model's lists of those.
 */
#include "html_page.h"

#include <cmath>
#include <cstdio>
#include <set>

#include "findings.h"
#include "number_format.h"
#include "sentence.h"
#include "xml_escape.h"

namespace varsift::report {
namespace {

// Text for HTML element content and attribute values.
std::string EscapeHtml(std::string_view text) {
  // One routine serves element content and attribute values, because every attribute here is
  // written in double quotes.
  return EscapeXml(text, XmlEscapes::kHtml);
}

// A number of the page data: null where missing, else `digits` significant digits (0: exact).
void appendJsonNumber(std::string& out, double value, int digits = 0) {
  // JSON has no NaN or infinity, so every non-finite value becomes null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (digits == 0) {
    out += ExactNumber(value);
    return;
  }
  char buf[32];
  // %.*g gives `digits` significant digits: 1.23456 with 3 digits gives "1.23". 32 bytes hold any
  // %g output at the 3 digits used here.
  std::snprintf(buf, sizeof buf, "%.*g", digits, value);
  out += buf;
}

template <typename T, typename F>
void appendJsonArray(std::string& out, const std::vector<T>& items, F each) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    each(items[i]);
  }
  out += ']';
}

void appendInts(std::string& out, const std::vector<int>& items) {
  appendJsonArray(out, items, [&](int v) { out += std::to_string(v); });
}

// The page data the script reads:
//   dims: [[name, time 0/1]], members: [[name, parent, dimension]],
//   rows: [[members, actual, expected, [[series, focus]], heat map, focus row, focus column]],
//   series: [[dimension, members, values]],
//   heat: [[row dimension, column dimension, rows, columns, values, ratios]]
std::string pageData(const PageModel& model) {
  // The newlines between records only make the source readable; JSON parsing ignores them.
  std::string out = "{\"measure\":";
  AppendJsonString(out, model.run.measure);
  out += ",\"dims\":";
  appendJsonArray(out, model.dimensions, [&](const PageDimension& d) {
    out += '[';
    AppendJsonString(out, d.name);
    out += d.time ? ",1]" : ",0]";
  });
  out += ",\n\"members\":";
  appendJsonArray(out, model.members, [&](const PageMember& m) {
    out += '[';
    AppendJsonString(out, m.name);
    out += ',' + std::to_string(m.parent) + ',' + std::to_string(m.dimension) + ']';
  });
  out += ",\n\"rows\":";
  appendJsonArray(out, model.deviations, [&](const PageDeviation& d) {
    out += '[';
    appendInts(out, d.members);
    out += ',';
    appendJsonNumber(out, d.actual);
    out += ',';
    appendJsonNumber(out, d.expected);
    const Neighbourhood& n = d.neighbourhood;
    out += ',';
    appendJsonArray(out, n.series, [&](const SeriesRef& s) {
      out += '[' + std::to_string(s.series) + ',' + std::to_string(s.focus) + ']';
    });
    // The heat-map index and the focus row and column close each row as plain integers, in that
    // fixed order.
    for (int v : {n.heatMap, n.focusRow, n.focusColumn}) out += ',' + std::to_string(v);
    out += "]\n";
  });
  out += ",\"series\":";
  appendJsonArray(out, model.series, [&](const Series& s) {
    out += '[' + std::to_string(s.dimension) + ',';
    appendInts(out, s.members);
    out += ',';
    appendJsonArray(out, s.values, [&](double v) { appendJsonNumber(out, v); });
    out += "]\n";
  });
  out += ",\"heat\":";
  appendJsonArray(out, model.heatMaps, [&](const HeatMap& h) {
    out += '[' + std::to_string(h.rowDimension) + ',' + std::to_string(h.columnDimension) + ',';
    appendInts(out, h.rows);
    out += ',';
    appendInts(out, h.columns);
    out += ',';
    appendJsonArray(out, h.values, [&](double v) { appendJsonNumber(out, v); });
    out += ',';
    // Ratios are cut to three significant digits, while heat-map values keep the exact form.
    appendJsonArray(out, h.ratios, [&](double v) { appendJsonNumber(out, v, 3); });
    out += "]\n";
  });
  out += "}";
  return out;
}

void appendRunHeader(std::string& out, const PageModel& model) {
  const PageRun& run = model.run;
  const std::string cube = run.application + "." + run.database;
  out += "<header><h1>Deviations of " + EscapeHtml(run.measure) + " in " + EscapeHtml(cube) +
         "</h1>\n<dl class=\"run\">";
  auto item = [&](const char* term, const std::string& value) {
    out += "<div><dt>";
    out += term;
    out += "</dt><dd>" + EscapeHtml(value) + "</dd></div>";
  };
  item("Application", run.application);
  item("Database", run.database);
  item("Measure", run.measure);
  item("Mined", run.minedAt);
  std::string count = FormatNumber(static_cast<double>(run.deviations));
  // run.deviations counts every mined deviation, but the model may hold fewer: 1234 mined with 2
  // held reads "1,234 (the top 2 listed)".
  if (model.deviations.size() < run.deviations) {
    count += " (the top " + FormatNumber(static_cast<double>(model.deviations.size())) + " listed)";
  }
  item("Deviations", count);
  item("Server", run.location);
  item("Result file", run.resultFile);
  out += "</dl></header>\n";
}

// One select per dimension listing the members of the listed cells and their ancestors, in
// outline order of first appearance, indented by generation.
void appendFilters(std::string& out, const PageModel& model) {
  // std::set sorts the ids ascending and drops duplicates, so each option appears once, in
  // member-id order.
  std::set<int> used;
  for (const PageDeviation& d : model.deviations) {
    for (int m : d.members) {
      // Climbs the parent chain up to the dimension member (parent -1), so each ancestor of a
      // listed cell can be chosen as a filter.
      for (int a = m; a >= 0; a = model.members[a].parent) used.insert(a);
    }
  }
  out += "<form class=\"filters\" id=\"filters\"><span class=\"label\">Show cells within</span>";
  for (size_t d = 0; d < model.dimensions.size(); ++d) {
    out += "<label>" + EscapeHtml(model.dimensions[d].name) + " <select data-dim=\"" +
           std::to_string(d) + "\"><option value=\"\">any</option>";
    for (int m : used) {
      const PageMember& member = model.members[m];
      // Dimension members are left out; the "any" option stands for them.
      if (member.dimension != static_cast<int>(d) || member.parent < 0) continue;
      out += "<option value=\"" + std::to_string(m) + "\">";
      // Adds one pair of non-breaking spaces per generation below 2: generation 3 gets one pair,
      // generation 4 two.
      for (int g = 2; g < member.generation; ++g) out += "&#160;&#160;";
      out += EscapeHtml(member.name) + "</option>";
    }
    out += "</select></label>";
  }
  out +=
      "<label>Direction <select id=\"direction\"><option value=\"\">any</option>"
      "<option value=\"1\">above expected</option><option value=\"-1\">below expected</option>"
      "</select></label><output id=\"shown\"></output></form>\n";
}

void appendMemberCell(std::string& out, const PageModel& model, int member) {
  const PageMember& m = model.members[member];
  // A dimension member means the cell is aggregated over that dimension, so it shows as "All".
  if (m.parent < 0) {
    out += "<td class=\"all\">All</td>";
    return;
  }
  out += "<td>";
  std::vector<std::string> path = AncestorPath(model, member);
  // The first path entry is not shown; the rest go before the name, each followed by a "›"
  // separator.
  if (path.size() > 1) {
    out += "<span class=\"path\">";
    for (size_t k = 1; k < path.size(); ++k) out += EscapeHtml(path[k]) + " \u203a ";
    out += "</span>";
  }
  out += EscapeHtml(m.name) + "</td>";
}

// A cell as one line of text: per dimension its member, "All" where aggregated.
std::string cellText(const PageModel& model, const PageDeviation& d) {
  std::string out;
  for (int m : d.members) {
    if (!out.empty()) out += " \u00b7 ";
    out += model.members[m].parent < 0 ? "All" : EscapeHtml(model.members[m].name);
  }
  return out;
}

std::string directionText(int direction) {
  return direction > 0   ? "<span class=\"up\">\u25b2 above</span>"
         : direction < 0 ? "<span class=\"down\">\u25bc below</span>"
                         : "<span>\u2013</span>";
}

// The findings, ranked by worth (findings/rank.h): one line each (rank, root cell, magnitude,
// direction, how many rows it folds) and its sentence; the folded rows open on demand.
void appendFindings(std::string& out, const PageModel& model) {
  // Findings refer to rows by their index in model.deviations, and grouping.rows follows the same
  // indices.
  const std::vector<findings::Row> rows = FindingRows(model);
  const findings::Grouping grouping = findings::groupFindings(rows);
  out +=
      "<section id=\"findings\"><h2>Findings</h2><p class=\"note\">Each finding is one root "
      "cause: the deviating cell that explains the coarser cells containing it and the "
      "siblings it pushed the other way. " +
      FormatNumber(static_cast<double>(model.deviations.size())) + " rows in " +
      FormatNumber(static_cast<double>(grouping.findings.size())) + " findings.</p>\n<ol>";
  for (size_t f = 0; f < grouping.findings.size(); ++f) {
    const findings::Finding& finding = grouping.findings[f];
    const PageDeviation& root = model.deviations[finding.root];
    const size_t folded = finding.folded.size();
    // The number shown is the finding's position in grouping order; data-root carries the root
    // row's own rank.
    std::string line =
        "<span class=\"rank\">" + std::to_string(f + 1) + "</span> <span class=\"cell\">" +
        cellText(model, root) + "</span> <span class=\"num\">magnitude " +
        FormatNumber(finding.magnitude) + "</span> " + directionText(root.direction) +
        " <span class=\"folded\" data-folded=\"" + std::to_string(folded) + "\">" +
        std::to_string(folded) + (folded == 1 ? " folded row" : " folded rows") + "</span>";
    line += "<span class=\"sentence\">" +
            EscapeHtml(findings::sentence(findings::storyOf(rows, grouping, f))) + "</span>";
    out += "<li class=\"finding\" data-root=\"" + std::to_string(root.rank) + "\">";
    // Without folded rows the finding is a plain line, with no details element to open.
    if (folded == 0) {
      out += "<div class=\"line\">" + line + "</div></li>\n";
      continue;
    }
    out += "<details><summary>" + line + "</summary><ul>";
    for (size_t r : finding.folded) {
      const PageDeviation& d = model.deviations[r];
      out += "<li>rank " + std::to_string(d.rank) + ": " + cellText(model, d) + ", magnitude " +
             FormatNumber(d.magnitude) + ", " + findings::linkName(grouping.rows[r].link) + "</li>";
    }
    out += "</ul></details></li>\n";
  }
  out += "</ol></section>\n";
}

void appendTable(std::string& out, const PageModel& model) {
  // Fixed column widths: the browser lays the table out without measuring every cell first.
  out += "<table id=\"deviations\"><colgroup><col class=\"rank\">";
  for (size_t d = 0; d < model.dimensions.size(); ++d) out += "<col>";
  out +=
      "<col class=\"number\"><col class=\"number\"><col class=\"magnitude\">"
      "<col class=\"direction\"><col class=\"picture\"></colgroup><thead><tr>"
      "<th aria-sort=\"ascending\"><button type=\"button\" data-sort=\"rank\">Rank</button></th>";
  for (size_t d = 0; d < model.dimensions.size(); ++d) {
    out += "<th><button type=\"button\" data-sort=\"d" + std::to_string(d) + "\">" +
           EscapeHtml(model.dimensions[d].name) + "</button></th>";
  }
  out +=
      "<th class=\"num\"><button type=\"button\" data-sort=\"actual\">Actual</button></th>"
      "<th class=\"num\"><button type=\"button\" data-sort=\"expected\">Expected</button></th>"
      "<th class=\"num\"><button type=\"button\" data-sort=\"magnitude\">Magnitude</button></th>"
      "<th><button type=\"button\" data-sort=\"direction\">Direction</button></th>"
      "<th>Neighbourhood</th></tr></thead>\n<tbody>\n";
  for (size_t i = 0; i < model.deviations.size(); ++i) {
    const PageDeviation& d = model.deviations[i];
    // data-magnitude carries the exact value, while the visible cell holds the FormatNumber text.
    out += "<tr data-i=\"" + std::to_string(i) + "\" data-magnitude=\"" + ExactNumber(d.magnitude) +
           "\" data-direction=\"" + std::to_string(d.direction) + "\"><td class=\"num\">" +
           std::to_string(d.rank) + "</td>";
    for (int m : d.members) appendMemberCell(out, model, m);
    out += "<td class=\"num\">" + FormatNumber(d.actual) + "</td><td class=\"num\">" +
           FormatNumber(d.expected) + "</td><td class=\"num\">" + FormatNumber(d.magnitude) +
           "</td>";
    out += d.direction > 0   ? "<td class=\"up\">\u25b2 above</td>"
           : d.direction < 0 ? "<td class=\"down\">\u25bc below</td>"
                             : "<td>\u2013</td>";
    // The Show button appears only when the deviation has series to draw.
    if (!d.neighbourhood.series.empty()) {
      out +=
          "<td><button type=\"button\" class=\"show\" aria-expanded=\"false\">Show</button></td>";
    } else {
      out += "<td class=\"none\">none</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody></table>\n";
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string RenderHtmlPage(const PageModel& model) {
  const std::string cube = model.run.application + "." + model.run.database;
  // default-src 'none' blocks every load. The policy then allows only inline style and script and
  // data: images. The data: icon keeps the browser from requesting a favicon.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<link rel=\"icon\" href=\"data:,\">\n<title>Deviations of " +
      EscapeHtml(model.run.measure) + " in " + EscapeHtml(cube) + "</title>\n<style>";
  out += kPageStyle;
  out += "</style></head>\n<body>\n";
  appendRunHeader(out, model);
  out += "<main>\n";
  appendFindings(out, model);
  out += "<h2>Deviations</h2>\n";
  appendFilters(out, model);
  appendTable(out, model);
  // With type application/json the browser does not run the data; the page script can read it by
  // its id.
  out += "</main>\n<script type=\"application/json\" id=\"page-data\">";
  out += pageData(model);
  out += "</script>\n<script>";
  out += kPageScript;
  out += "</script>\n</body></html>\n";
  return out;
}

}  // namespace varsift::report
