// A whole mining run: cubesift on a small cube of the server stand-in, checked against siftcore
// run on kernel files written by hand for the same cube.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "exchange_testing.h"
#include "test_support.h"

namespace {

using varsift::testing::readFile;
using varsift::testing::writeFile;

// Member names as the server holds them (ISO-8859-1) and as the CSV shows them (UTF-8).
struct Name {
  // latin1 is what goes into the outline, the data file and the kernel's numbering keys; utf8 is
  // what expectedRows shows for a member, so it must match the bytes cubesift writes to the CSV.
  std::string latin1, utf8;
};
const std::vector<Name> kProducts = {{"Coop", "Coop"},
                                     {"Duck Coop", "Duck Coop"},
                                     {"Row Cover", "Row Cover"},
                                     {"Garden Hoe", "Garden Hoe"}};
// Only the third name differs between its two forms. "O'Lorn, ST" holds a comma and needs
// csvField, and "Carlto" is a prefix of "Carlton", so name matching must take the whole quoted
// field. An even index goes under North and an odd one under South.
const std::vector<Name> kBranches = {
    {"Bexley", "Bexley"},   {"O'Lorn, ST", "O'Lorn, ST"}, {"M\xfcnchen", "M\xc3\xbcnchen"},
    {"Carlton", "Carlton"}, {"Carlto", "Carlto"},         {"Carlton 2", "Carlton 2"}};
const std::vector<Name> kMonths = {{"Jan", "Jan"}, {"Feb", "Feb"}, {"Mar", "Mar"},
                                   {"Apr", "Apr"}, {"May", "May"}, {"Jun", "Jun"}};

// p, m and t index kProducts, kBranches and kMonths. For example, p=2, m=2, t=3 gives
// (20+20)*(1+1)*(1+0.3)=104, times 9 is 936. That is Row Cover in the third branch in Apr. The
// result is rounded to two decimals.
double cellValue(size_t p, size_t m, size_t t) {
  double v = (20.0 + 10 * p) * (1.0 + 0.5 * m) * (1.0 + 0.1 * t);
  if (p == 2 && m == 2 && t == 3) v *= 9;  // planted deviations
  if (p == 0 && m == 4 && t == 1) v /= 7;
  if (p == 1 && m == 1 && t == 4) v *= 6;
  return std::round(v * 100) / 100;
}

// This quotes a field only when it holds a comma. Inner quotes are not doubled, which none of the
// names here need.
std::string csvField(const std::string& s) {
  return s.find(',') == std::string::npos ? s : "\"" + s + "\"";
}

class EndToEnd : public ::testing::Test {
 protected:
  // The first call to CubeStore::path() builds the store with application Yard and user tester. It
  // must come before the create-db commands below. Shop and Gaps get the same outline.
  static void SetUpTestSuite() {
    const std::string& store = exchange_testing::CubeStore::path();
    std::string outline =
        "parent,member,alias,consolidation,storage,type\n"
        ",Measures,,,dense,accounts\nMeasures,Sales,,+,store,\n"
        ",Month,,,dense,time\n,Branch,,,sparse,\n,Product,,,sparse,\n";
    outline += "Month,H1,,+,store,\n";
    for (const Name& n : kMonths) outline += "H1," + n.latin1 + ",,+,store,\n";
    outline += "Branch,North,,+,store,\nBranch,South,,+,store,\n";
    // The North/South choice by parity must agree with dims[1].parents in expectedRows.
    for (size_t i = 0; i < kBranches.size(); ++i) {
      outline +=
          std::string(i % 2 ? "South," : "North,") + csvField(kBranches[i].latin1) + ",,+,store,\n";
    }
    outline += "Product,Soft,,+,store,\n";
    for (const Name& n : kProducts) outline += "Soft," + n.latin1 + ",,+,store,\n";
    // "Gaps": the same cube with whole zero slices: products never sold in a branch.
    auto data = [](bool gaps) {
      std::string d = "Measures,Month,Branch,Product,value\n";
      for (size_t p = 0; p < kProducts.size(); ++p)
        for (size_t m = 0; m < kBranches.size(); ++m)
          for (size_t t = 0; t < kMonths.size(); ++t) {
            // In Gaps, every month of Garden Hoe in Bexley (p=3, m=0) and of Coop in Carlton 2
            // (p=0, m=5) is zero. Neither touches a planted cell.
            const bool zero = gaps && ((p == 3 && m == 0) || (p == 0 && m == 5));
            // std::to_string writes fixed notation with six decimals, for example 936.000000.
            d += "Sales," + kMonths[t].latin1 + "," + csvField(kBranches[m].latin1) + "," +
                 kProducts[p].latin1 + "," + (zero ? "0" : std::to_string(cellValue(p, m, t))) +
                 "\n";
          }
      return d;
    };
    varsift::testing::ScratchDir dir;
    writeFile(dir.file("o.csv"), outline);
    for (const char* db : {"Shop", "Gaps"}) {
      // d.csv is rewritten before each database's load-data, so each load must finish before the
      // next loop pass overwrites it.
      writeFile(dir.file("d.csv"), data(std::string(db) == "Gaps"));
      exchange_testing::admin(store, {"create-db", "Yard", db});
      exchange_testing::admin(store, {"load-outline", "Yard", db, dir.file("o.csv")});
      exchange_testing::admin(store, {"load-data", "Yard", db, dir.file("d.csv")});
    }
  }

  // Runs cubesift on the job; returns the CSV text.
  static std::string mine(const varsift::testing::ScratchDir& dir, const std::string& job) {
    writeFile(dir.file("job.xml"), job);
    // The password "secret" and the store path match what CubeStore set up.
    auto run = varsift::testing::runProgram(
        varsift::testing::builtProgram("devIF/cubesift"), {"-userid",      "tester",
                                                           "-password",    "secret",
                                                           "-parmfile",    dir.file("job.xml"),
                                                           "-resultfile",  dir.file("out.csv"),
                                                           "-cleanupfile", dir.file("cleanup"),
                                                           "-errfile",     dir.file("err.xml"),
                                                           "-logfile",     dir.file("log"),
                                                           "-progfile",    dir.file("progress"),
                                                           "-tmpdir",      dir.path(),
                                                           "-encoding",    "ISO-8859-1"},
        dir.path(), {"VARSIFT_SERVER_STORE=" + exchange_testing::CubeStore::path()});
    // Only EXPECT is used here, so the CSV is still read and returned after a failed run.
    EXPECT_EQ(run.status, 0) << readFile(dir.file("log")) << run.out << run.err;
    return readFile(dir.file("out.csv"));
  }
};

const char* kJob =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<deviation-detection-interface subject-application=\"Yard\" subject-database=\"Shop\" "
    "target-limit=\"100000\" version=\"7.1\" description=\"end to end\">\n"
    " <dimension-table number-dimensions=\"4\">\n"
    "  <dimension name=\"Measures\" type=\"measure\" storage-type=\"dense\" position=\"0\">"
    "<member member-name=\"Sales\"/></dimension>\n"
    "  <dimension name=\"Month\" type=\"include\" storage-type=\"dense\" position=\"1\">"
    "<member member-name=\"Month\"/></dimension>\n"
    "  <dimension name=\"Branch\" type=\"include\" storage-type=\"sparse\" position=\"2\">"
    "<member member-name=\"Branch\"/></dimension>\n"
    "  <dimension name=\"Product\" type=\"include\" storage-type=\"sparse\" position=\"3\">"
    "<member member-name=\"Product\"/></dimension>\n"
    " </dimension-table>\n"
    "</deviation-detection-interface>\n";

// This right-aligns to six columns, so 101 becomes "   101".
std::string field6(int n) {
  std::string s = std::to_string(n);
  return std::string(6 - s.size(), ' ') + s;
}

// This reprints a number with at most 10 significant digits, so "936.000000" becomes "936",
// matching how the driver writes numbers. The texts inf, -inf and nan pass through unchanged.
std::string number10(const std::string& text) {
  double v = 0;
  if (text == "inf" || text == "-inf" || text == "nan") return text;
  std::from_chars(text.data(), text.data() + text.size(), v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 10);
  return std::string(buf, r.ptr);
}

// Empty fields are kept, and there is always at least one element: "a,,b" gives {"a","","b"}, and
// "" gives {""}.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  while (true) {
    size_t e = line.find(sep, b);
    out.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) return out;
    b = e + 1;
  }
}

// The CSV rows that siftcore's result on hand-written files gives, sorted. Columns in the
// driver's order: Product, Branch (sparse, latest first), then Month (dense).
std::vector<std::string> expectedRows(const varsift::testing::ScratchDir& dir) {
  struct Dim {
    const char* name;
    std::vector<Name> leaves;
    std::vector<std::string> parents;
  };
  // This order (Product, Branch, Month) fixes the kernel's column order and the CSV column order.
  std::vector<Dim> dims = {
      {"Product", kProducts, std::vector<std::string>(kProducts.size(), "Soft")},
      {"Branch", kBranches, {}},
      {"Month", kMonths, std::vector<std::string>(kMonths.size(), "H1")}};
  for (size_t i = 0; i < kBranches.size(); ++i)
    dims[1].parents.push_back(i % 2 ? "South" : "North");
  // Numbering of our own: 101, 102, ... in a different order than the driver's.
  std::map<std::string, int> number;
  std::map<int, std::string> shown;
  int next = 101;
  // Numbers are handed out on first sight. Product leaves go in reverse, so Garden Hoe gets 101,
  // Soft 102, Row Cover 103, Duck Coop 104 and Coop 105. Branch then starts with Carlton 2 at 106
  // and South at 107.
  auto num = [&](const std::string& key, const std::string& show) {
    if (!number.count(key)) number[key] = next, shown[next++] = show;
    return number[key];
  };
  // Measures is left out of the kernel's schema, so there are three dimensions.
  std::string par = "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims 3\r\n\r\n";
  for (size_t d = 0; d < dims.size(); ++d) {
    std::string hier;
    for (size_t i = dims[d].leaves.size(); i-- > 0;) {
      // Each hierarchy record is a leaf number in columns 1–6 and its parent in columns 7–12. The
      // two-byte line end makes RecLen 14.
      hier += field6(num(dims[d].leaves[i].latin1, dims[d].leaves[i].utf8)) +
              field6(num(dims[d].parents[i], dims[d].parents[i])) + "\r\n";
    }
    std::string path = dir.file(std::string("hier_") + dims[d].name);
    writeFile(path, hier);
    par += std::to_string(d + 1) + " 1\r\nDefault -1\r\n" + path +
           "\r\nRecLen 14\r\nNumFields 2\r\n0 1 1 6\r\n1 1 7 12\r\n\r\n";
  }
  std::string data;
  // The data comes from cellValue without gaps, so these expected rows hold only for Shop.
  for (size_t t = 0; t < kMonths.size(); ++t)
    for (size_t m = 0; m < kBranches.size(); ++m)
      for (size_t p = 0; p < kProducts.size(); ++p) {
        std::string v = std::to_string(cellValue(p, m, t));
        // The value is capped at 15 characters so the padding count below cannot go negative.
        v = v.substr(0, 15);
        // The record is 6+1+6+1+6+1+15 = 36 characters plus "\r\n", which is RecLen 38. Its fields
        // sit at columns 1–6, 8–13, 15–20 and 22–36.
        data += field6(number[kProducts[p].latin1]) + " " + field6(number[kBranches[m].latin1]) +
                " " + field6(number[kMonths[t].latin1]) + " " + std::string(15 - v.size(), ' ') +
                v + "\r\n";
      }
  writeFile(dir.file("data"), data);
  par += "\r\nData-Parameters\r\nMaxTrans -1\r\nasciiData\r\nNumFiles 1\r\n" + dir.file("data") +
         "\r\nRecLen 38\r\nNumFields 4\r\n1 1 1 6\r\n2 1 8 13\r\n3 1 15 20\r\n4 1 22 36\r\n";
  writeFile(dir.file("par"), par);
  auto run = varsift::testing::runProgram(
      varsift::testing::builtProgram("kernel/siftcore"),
      {"-par", dir.file("par"), "-resFile", dir.file("res"), "-space", dir.path() + "/"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;

  std::vector<std::string> rows;
  std::istringstream res(readFile(dir.file("res")));
  std::string line;
  // This skips the result's first line.
  std::getline(res, line);
  while (std::getline(res, line)) {
    std::vector<std::string> cols = split(line, '\t');
    if (cols.size() < 6) continue;
    std::string row, bits;
    for (size_t d = 0; d < 3; ++d) {
      std::string token = cols[d];
      // An all-blank token becomes empty, because find_first_not_of gives npos. That marks the
      // cell as aggregated over the dimension, so its name and a 0 bit are used.
      token.erase(0, token.find_first_not_of(' '));
      bool named = !token.empty();
      row += "\"" + (named ? shown[std::stoi(token)] : std::string(dims[d].name)) + "\" ,";
      bits += named ? '1' : '0';
    }
    // This reorders the kernel's columns into the CSV's order: value (cols[4]), expected (cols[5])
    // and magnitude (cols[3]).
    rows.push_back(row + number10(cols[4]) + " ," + number10(cols[5]) + " ," + number10(cols[3]) +
                   " ," + bits);
  }
  // The ranked order is checked only for the first CSV row. Both sides are sorted so the full
  // comparison ignores order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_F(EndToEnd, CsvMatchesTheKernelOnHandWrittenFiles) {
  varsift::testing::ScratchDir dir;
  mine(dir, kJob);
  // Only the side files stay; the run's temporary directory is gone.
  EXPECT_EQ(varsift::testing::listDir(dir.path()),
            (std::vector<std::string>{"cleanup", "err.xml", "job.xml", "log", "out.csv",
                                      "out.findings.csv", "progress"}));

  std::istringstream csv(readFile(dir.file("out.csv")));
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line, "\"Varsift Version 7.1\"");
  std::getline(csv, line);
  EXPECT_EQ(line,
            "\"Product\" ,\"Branch\" ,\"Month\" ,\"Sales\" ,\"@Expected\" ,\"@Magnitude\" ,"
            "\"@Bitmap\"");
  std::vector<std::string> rows;
  while (std::getline(csv, line)) rows.push_back(line);
  ASSERT_FALSE(rows.empty());
  // The planted deviation comes first; its names come back as the server holds them.
  EXPECT_EQ(rows[0].rfind("\"Row Cover\" ,\"M\xc3\xbcnchen\" ,\"Apr\" ,", 0), 0u) << rows[0];
  std::sort(rows.begin(), rows.end());
  varsift::testing::ScratchDir hand;
  EXPECT_EQ(rows, expectedRows(hand));
  std::string all = readFile(dir.file("out.csv"));
  EXPECT_NE(all.find("\"O'Lorn, ST\" ,"), std::string::npos);
  // The closing quote keeps "Carlto" from matching inside "Carlton".
  EXPECT_NE(all.find("\"Carlto\" ,"), std::string::npos);
}

// Whole zero slices run from job to CSV: no row holds a value that is not a number, no cell
// was left out for want of a score, and the planted deviations are still found.
TEST_F(EndToEnd, ZeroSlicesGiveFiniteRowsAndKeepTheDeviations) {
  varsift::testing::ScratchDir dir;
  std::string job = kJob;
  // 23 is the length of subject-database="Shop".
  job.replace(job.find("subject-database=\"Shop\""), 23, "subject-database=\"Gaps\"");
  const std::string csv = mine(dir, job);
  // Lowercasing catches NaN, Inf and other spellings. No member or header name here holds "nan" or
  // "inf".
  std::string lower = csv;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(lower.find("nan"), std::string::npos) << csv;
  EXPECT_EQ(lower.find("inf"), std::string::npos) << csv;
  EXPECT_EQ(readFile(dir.file("log")).find("Warning: "), std::string::npos);
  // Every value column is a finite number.
  std::istringstream in(csv);
  std::string line;
  // This skips the version line and the header line.
  std::getline(in, line);
  std::getline(in, line);
  int rows = 0;
  while (std::getline(in, line)) {
    // The last four columns: measure, expected value, magnitude and bitmap (a member name may
    // hold a comma).
    auto cols = split(line, ',');
    ASSERT_GE(cols.size(), 7u) << line;
    // These are the last four columns except the bitmap.
    for (size_t c = cols.size() - 4; c < cols.size() - 1; ++c) {
      double v = NAN;
      // A value field ends with a space before the next comma, so only the text up to it is
      // parsed.
      const std::string t = cols[c].substr(0, cols[c].find(' '));
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      EXPECT_TRUE(r.ec == std::errc() && std::isfinite(v)) << line;
    }
    ++rows;
  }
  EXPECT_GT(rows, 0) << readFile(dir.file("log"));
  EXPECT_NE(csv.find("\"Row Cover\" ,\"M\xc3\xbcnchen\" ,\"Apr\" ,"), std::string::npos) << csv;
  // Duck Coop in O'Lorn, ST in May is the planted factor-6 cell (p=1, m=1, t=4).
  EXPECT_NE(csv.find("\"Duck Coop\" ,\"O'Lorn, ST\" ,\"May\" ,"), std::string::npos) << csv;
}

}  // namespace
