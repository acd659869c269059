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
       "Size path", "Actual", "Expected", "Magnitude", "Direction"},
      {"Red \"deep\"", "Generation 3", "Colour, shade > Warm", "All", "All", "", "1234.5", "0.1",
       "7", "above"},
      {"Warm", "Generation 2", "Colour, shade", "Line\nbreak", "Generation 2", "Size", "-3", "",
       "2.25", "below"},
  };
  EXPECT_EQ(records, expected);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

}  // namespace
}  // namespace varsift::report
