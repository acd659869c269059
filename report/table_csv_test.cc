#include "table_csv.h"

#include <gtest/gtest.h>

#include <cmath>

namespace varsift::report {
namespace {

// Fields of an RFC 4180 text, read strictly: CRLF line ends, quotes only around whole fields.
std::vector<std::vector<std::string>> readRfc4180(const std::string& text) {
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  size_t i = 0;
  bool atFieldStart = true;
  while (i < text.size()) {
    char c = text[i];
    if (atFieldStart && c == '"') {
      ++i;
      while (true) {
        EXPECT_LT(i, text.size()) << "unclosed quote";
        if (i >= text.size()) return records;
        if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
          records.back().back() += '"';
          i += 2;
        } else if (text[i] == '"') {
          ++i;
          break;
        } else {
          records.back().back() += text[i++];
        }
      }
      atFieldStart = false;
      continue;
    }
    if (c == ',') {
      records.back().emplace_back();
      atFieldStart = true;
    } else if (c == '\r') {
      EXPECT_EQ(text.substr(i, 2), "\r\n");
      ++i;
      if (i + 1 < text.size()) records.emplace_back(1);
      atFieldStart = true;
    } else {
      EXPECT_NE(c, '"') << "quote inside a bare field";
      EXPECT_NE(c, '\n') << "bare line feed";
      records.back().back() += c;
      atFieldStart = false;
    }
    ++i;
  }
  return records;
}

TEST(TableCsvTest, StandardCsvWithLevelsAndPaths) {
  PageModel m;
  m.dimensions = {{"Colour, shade", false}, {"Size", false}};
  m.members = {{"Colour, shade", -1, 0, 1},  // 0
               {"Warm", 0, 0, 2},            // 1
               {"Red \"deep\"", 1, 0, 3},    // 2
               {"Size", -1, 1, 1},           // 3
               {"Line\nbreak", 3, 1, 2}};    // 4
  PageDeviation a;
  a.members = {2, 3};
  a.actual = 1234.5;
  a.expected = 0.1;
  a.magnitude = 7;
  a.direction = 1;
  PageDeviation b;
  b.members = {1, 4};
  b.actual = -3;
  b.expected = std::nan("");
  b.magnitude = 2.25;
  b.direction = -1;
  m.deviations = {a, b};

  const std::string text = RenderCsvTable(m);
  EXPECT_EQ(text.rfind("\"Colour, shade\",", 0), 0u);  // no byte order mark, no preamble
  const auto records = readRfc4180(text);
  const std::vector<std::vector<std::string>> expected = {
      {"Colour, shade", "Colour, shade level", "Colour, shade path", "Size", "Size level",
       "Size path", "Actual", "Expected", "Magnitude", "Direction", "Finding", "Finding link"},
      {"Red \"deep\"", "Generation 3", "Colour, shade > Warm", "All", "All", "", "1234.5", "0.1",
       "7", "above", "1", "root"},
      {"Warm", "Generation 2", "Colour, shade", "Line\nbreak", "Generation 2", "Size", "-3", "",
       "2.25", "below", "2", "root"},
  };
  EXPECT_EQ(records, expected);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

// Member and dimension names that a spreadsheet would run as formulas get a leading single
// quote; names that are numbers, and the number columns, stay as they are.
TEST(TableCsvTest, FormulaLikeTextIsGuarded) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
      {"+1+cmd|x", "'+1+cmd|x"},
      {"-2+3", "'-2+3"},
      {"-Net", "'-Net"},
      {"\tTab", "'\tTab"},
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"-3", "-3"},
      {"+2.5", "+2.5"},
      {"-1e5", "-1e5"},
      {"-inf", "'-inf"},
      {"+-3", "'+-3"},
      {"North-East", "North-East"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvField(c.text), c.field) << c.text;

  PageModel m;
  m.dimensions = {{"=Region", false}};
  m.members = {{"=Region", -1, 0, 1}, {"-Returns", 0, 0, 2}, {"=cmd|' /C calc'!A0", 1, 0, 3}};
  PageDeviation d;
  d.members = {2};
  d.actual = -40;
  d.expected = -2.5;
  d.magnitude = 3;
  d.direction = -1;
  m.deviations = {d};
  const auto records = readRfc4180(RenderCsvTable(m));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][0], "'=Region");
  EXPECT_EQ(records[1],
            (std::vector<std::string>{"'=cmd|' /C calc'!A0", "Generation 3", "'=Region > -Returns",
                                      "-40", "-2.5", "3", "below", "1", "root"}));
}

// The finding column groups the rows by root cause with the page's member paths: the coarser
// cell (Warm, Size) folds into the deviating cell it contains, (Red, M), and the sibling
// (Pink, M) pushed the other way folds in too; (Red, L) deviates on its own, in the same
// direction as (Red, M) and by too little to explain (Warm, Size).
TEST(TableCsvTest, FindingColumnGroupsByRootCause) {
  PageModel m;
  m.dimensions = {{"Colour", false}, {"Size", false}};
  m.members = {{"Colour", -1, 0, 1}, {"Warm", 0, 0, 2}, {"Red", 1, 0, 3}, {"Pink", 1, 0, 3},
               {"Size", -1, 1, 1},   {"M", 4, 1, 2},    {"L", 4, 1, 2}};
  auto dev = [](std::vector<int> members, double actual, double expected, double magnitude) {
    PageDeviation d;
    d.members = members;
    d.actual = actual;
    d.expected = expected;
    d.magnitude = magnitude;
    return d;
  };
  m.deviations = {dev({2, 5}, 900, 100, 9), dev({1, 4}, 5000, 4100, 6), dev({3, 5}, 60, 100, 3),
                  dev({2, 6}, 300, 100, 2)};
  const auto records = readRfc4180(RenderCsvTable(m));
  ASSERT_EQ(records.size(), 5u);
  std::vector<std::vector<std::string>> findings;
  for (size_t i = 1; i < records.size(); ++i) {
    findings.push_back({records[i][10], records[i][11]});
  }
  EXPECT_EQ(findings, (std::vector<std::vector<std::string>>{
                          {"1", "root"}, {"1", "coarser"}, {"1", "sibling"}, {"2", "root"}}));
}

}  // namespace
}  // namespace varsift::report
