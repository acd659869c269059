#include "html_page.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace varsift::report {
namespace {

// A page of two deviations whose names try to break out of the HTML and the script data.
PageModel hostileModel() {
  PageModel m;
  m.run = {"localhost", "App", "Db", "Sales </script>", "r.csv", "2026-01-02 03:04 UTC", 1234};
  m.dimensions = {{"Month", true}, {"Shop", false}};
  m.members = {{"Month", -1, 0, 1},
               {"Jan", 0, 0, 2},
               {"Feb", 0, 0, 2},
               {"Shop", -1, 1, 1},
               {"<b>Bold</b> & \"co\"", 3, 1, 2},
               {"</script><script>alert(1)</script>", 3, 1, 2}};
  PageDeviation a;
  a.rank = 1;
  a.members = {2, 4};
  a.actual = 27914.6;
  a.expected = 16387.5;
  a.magnitude = 34;
  a.direction = 1;
  a.neighbourhood.series = {{0, 1}};
  a.neighbourhood.heatMap = 0;
  a.neighbourhood.focusColumn = 1;
  PageDeviation b;
  b.rank = 2;
  b.members = {0, 5};
  b.actual = std::nan("");
  b.expected = 5;
  b.magnitude = 3;
  b.direction = 0;
  m.deviations = {a, b};
  m.series = {{0, {1, 2}, {100, std::nan("")}}};
  m.heatMaps = {{1, 0, {4, 5}, {1, 2}, {1, 2, 3, 4}, {1, 1, 1, 1}}};
  return m;
}

TEST(HtmlPageTest, EverythingInlineAndEscaped) {
  const std::string page = RenderHtmlPage(hostileModel());
  // Offline: nothing is loaded from anywhere; the policy forbids it as well.
  for (const char* outside : {"http:", "https:", "src=", "url(", "@import", "<link rel=\"style",
                              "//cdn", "fetch(", "XMLHttpRequest"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  EXPECT_NE(page.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos);
  // Names never end the data script early or open elements.
  EXPECT_EQ(page.find("<b>Bold"), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;Bold&lt;/b&gt; &amp; &quot;co&quot;"), std::string::npos);
  EXPECT_NE(page.find("\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"), std::string::npos);
  size_t scripts = 0;
  for (size_t at = page.find("</script>"); at != std::string::npos;
       at = page.find("</script>", at + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 2u);  // the data and the script, nothing else
}

TEST(HtmlPageTest, RunAndRankedRows) {
  const std::string page = RenderHtmlPage(hostileModel());
  for (const char* shown : {"<dt>Application</dt><dd>App</dd>", "<dt>Database</dt><dd>Db</dd>",
                            "<dt>Mined</dt><dd>2026-01-02 03:04 UTC</dd>",
                            "<dt>Deviations</dt><dd>1,234 (the top 2 listed)</dd>",
                            "<td class=\"num\">27,914.60</td><td class=\"num\">16,387.50</td>"
                            "<td class=\"num\">34</td><td class=\"up\">\u25b2 above</td>",
                            "<td class=\"all\">All</td>", "<td class=\"num\">n/a</td>"}) {
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  }
  // Rows in rank order, a picture button only where there is a neighbourhood.
  const size_t first = page.find("<tr data-i=\"0\"");
  const size_t second = page.find("<tr data-i=\"1\"");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(page.substr(first, second - first).find("class=\"show\""), std::string::npos);
  EXPECT_NE(page.substr(second).find("<td class=\"none\">none</td>"), std::string::npos);
  // Missing numbers are null in the data, which the script draws as gaps.
  EXPECT_NE(page.find("[0,[1,2],[100,null]]"), std::string::npos);
}

// One real deviation (Jul at shop A) shows again in its quarter and pushes its sibling month the
// other way; an unrelated cell stands alone. The page lists two findings, the first folding two
// rows, before the deviations table, each with its sentence.
TEST(HtmlPageTest, FindingsFirstWithTheirFoldedRows) {
  PageModel m;
  m.run = {"localhost", "App", "Db", "Sales", "r.csv", "", 4};
  m.dimensions = {{"Month", true}, {"Shop", false}};
  m.members = {{"Month", -1, 0, 1}, {"Q3", 0, 0, 2}, {"Jul", 1, 0, 3}, {"Aug", 1, 0, 3},
               {"Shop", -1, 1, 1},  {"A", 4, 1, 2},  {"B", 4, 1, 2}};
  struct Case {
    std::vector<int> members;
    double actual, expected, magnitude;
  };
  const std::vector<Case> rows = {{{2, 5}, 500, 100, 10},  // the root cause
                                  {{1, 5}, 700, 300, 6},   // its quarter
                                  {{3, 6}, 10, 100, 5},    // unrelated
                                  {{3, 5}, 80, 100, 1}};   // the sibling month pushed down
  for (const Case& c : rows) {
    PageDeviation d;
    d.rank = static_cast<int>(m.deviations.size() + 1);
    d.members = c.members;
    d.actual = c.actual;
    d.expected = c.expected;
    d.magnitude = c.magnitude;
    d.direction = c.actual > c.expected ? 1 : -1;
    m.deviations.push_back(d);
  }
  const std::string page = RenderHtmlPage(m);
  const size_t section = page.find("<section id=\"findings\">");
  const size_t table = page.find("<table id=\"deviations\">");
  ASSERT_NE(section, std::string::npos);
  ASSERT_NE(table, std::string::npos);
  EXPECT_LT(section, table);
  const std::string findings = page.substr(section, table - section);
  std::vector<std::string> items;
  for (size_t at = findings.find("<li class=\"finding\""); at != std::string::npos;) {
    const size_t next = findings.find("<li class=\"finding\"", at + 1);
    items.push_back(findings.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  ASSERT_EQ(items.size(), 2u) << findings;
  for (const char* part :
       {"data-root=\"1\"", "Jul \u00b7 A", "magnitude 10", "\u25b2 above",
        "data-folded=\"2\">2 folded rows", "<details>", "rank 2: Q3 \u00b7 A, magnitude 6, coarser",
        "rank 4: Aug \u00b7 A, magnitude 1, sibling",
        "<span class=\"sentence\">Jul, A: 500 against 100 expected (x5).</span>"}) {
    EXPECT_NE(items[0].find(part), std::string::npos) << part << "\n" << items[0];
  }
  for (const char* part :
       {"data-root=\"3\"", "Aug \u00b7 B", "\u25bc below", "data-folded=\"0\">0 folded rows",
        "<span class=\"sentence\">Aug, B: 10 against 100 expected (x0.1).</span>"}) {
    EXPECT_NE(items[1].find(part), std::string::npos) << part << "\n" << items[1];
  }
  EXPECT_EQ(items[1].find("<details>"), std::string::npos);
}

}  // namespace
}  // namespace varsift::report
