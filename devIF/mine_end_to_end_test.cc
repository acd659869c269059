// A flat table from file to ranked CSV through the documented commands: siftflat writes an
// example table, scripts/mine.sh imports it, writes the job and runs cubesift.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using varsift::testing::builtProgram;
using varsift::testing::readFile;
using varsift::testing::runProgram;
using varsift::testing::ScratchDir;

// Splits text at newlines. A last line without a newline is kept, and no empty entry is added at
// the end.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(MineEndToEnd, FlatCsvBecomesRankedDeviations) {
  ScratchDir dir;
  const std::string table = dir.file("shops.csv");
  // Only the table path is given here; the second test passes options for another kind of rows.
  ASSERT_EQ(runProgram(builtProgram("server/siftflat"), {table}).status, 0);
  // HOME, the store and the build directory are set for every run, so the script's files and the
  // store stay inside the scratch directory.
  const std::vector<std::string> env = {"HOME=" + dir.path(),
                                        "VARSIFT_SERVER_STORE=" + dir.file("store.db"),
                                        "VARSIFT_BUILD_DIR=" VARSIFT_BINARY_DIR};
  // Runs the script in the scratch directory with three dimensions of two or three levels each and
  // two measures. It writes to the given output directory with --limit 20.
  auto mine = [&](const std::string& out) {
    return runProgram(
        "/bin/bash",
        {VARSIFT_SOURCE_DIR "/scripts/mine.sh", table, "--dimension", "Time=Year,Quarter,Month",
         "--dimension", "Shop=Region,Town", "--dimension", "Product=Category,Item", "--measure",
         "Revenue", "--measure", "Units", "--out", out, "--limit", "20"},
        dir.path(), env);
  };
  auto r = mine(dir.file("out"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Repeated rows of the table are summed, and the script says so on standard output.
  EXPECT_NE(r.out.find("values of repeated rows were added"), std::string::npos) << r.out;
  const std::vector<std::string> csv = lines(readFile(dir.file("out/deviations.csv")));
  // Two header lines come first, the version and the column names, followed by the ranked rows.
  ASSERT_GE(csv.size(), 12u);
  EXPECT_EQ(csv[0], "\"Varsift Version 7.1\"");
  EXPECT_EQ(csv[1],
            "\"Time\" ,\"Shop\" ,\"Product\" ,\"Revenue\" ,\"@Expected\" ,\"@Magnitude\" ,"
            "\"@Bitmap\"");
  // The three planted cells are the top rows, at their most detailed members.
  std::vector<std::string> top(csv.begin() + 2, csv.begin() + 5);
  // Keeps the text before the third " ," separator, which holds the Time, Shop and Product
  // members. A row starting "\"2024-10\" ,\"Holbrook\" ,\"Rain jacket\" ," is cut to those three
  // fields.
  for (std::string& row : top)
    row = row.substr(0, row.find(" ,", row.find(" ,", row.find(" ,") + 2) + 2));
  // The rows are sorted because the test fixes which three rows lead, but not their order.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"\"2024-10\" ,\"Holbrook\" ,\"Rain jacket\"",
                                           "\"2025-03\" ,\"Ashby\" ,\"Cargo bike\"",
                                           "\"2025-06\" ,\"Wexham\" ,\"Tandem\""}))
      << readFile(dir.file("out/deviations.csv"));
  // A second run replaces the database and gives the same ranking.
  auto again = mine(dir.file("out2"));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // The same table written to a new output directory must give a byte-identical CSV.
  EXPECT_EQ(readFile(dir.file("out2/deviations.csv")), readFile(dir.file("out/deviations.csv")));
}

// The order lines bring what real tables bring: two columns of ISO dates, fiscal month numbers
// under years, a town under two regions, a channel named like a dimension, names with quotes and
// over 80 bytes, a Discount column with "N/A". One command takes them in as they are.
TEST(MineEndToEnd, OrderLinesAsTheyComeNeedNoPreparation) {
  ScratchDir dir;
  const std::string table = dir.file("orders.csv");
  // The orders kind, here with 15 months and 12 towns, gives the rows that the comment above
  // lists.
  ASSERT_EQ(runProgram(builtProgram("server/siftflat"),
                       {table, "--kind", "orders", "--months", "15", "--towns", "12"})
                .status,
            0);
  const std::vector<std::string> env = {"HOME=" + dir.path(),
                                        "VARSIFT_SERVER_STORE=" + dir.file("store.db"),
                                        "VARSIFT_BUILD_DIR=" VARSIFT_BINARY_DIR};
  // With no --out, the results land under varsift-out/orders in the working directory, as checked
  // below.
  auto r = runProgram("/bin/bash",
                      {VARSIFT_SOURCE_DIR "/scripts/mine.sh",
                       table,
                       "--date",
                       "Ordered",
                       "--date",
                       "Shipped",
                       "--dimension",
                       "Fiscal=FiscalYear,FiscalMonth",
                       "--dimension",
                       "Shop=Region,Town",
                       "--dimension",
                       "Product=Category,Item",
                       "--dimension",
                       "Channel=Channel",
                       "--measure",
                       "Sales",
                       "--measure",
                       "Profit",
                       "--limit",
                       "20"},
                      dir.path(), env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("were qualified"), std::string::npos) << r.out;
  // Four names are changed to fit the store. They are listed in a side file named after the
  // database, Mine.orders.
  EXPECT_NE(r.out.find("4 names the store cannot hold"), std::string::npos) << r.out;
  const std::string names_file = dir.file("Mine.orders.names.csv");
  EXPECT_NE(r.out.find("listed in " + names_file), std::string::npos) << r.out;
  ASSERT_GE(lines(readFile(dir.file("varsift-out/orders/deviations.csv"))).size(), 3u);
  // An HTML report is written next to the CSV.
  EXPECT_EQ(access(dir.file("varsift-out/orders/deviations.html").c_str(), R_OK), 0);

  // The side file lists each changed name with its dimension, input name and parent.
  const std::vector<std::string> names = lines(readFile(names_file));
  // Qualified rows keep the input name and add its parent in parentheses, as for Newport under
  // North and under West. Mapped rows give a new stored name, as for the input name holding a
  // doubled quote.
  for (const char* row : {
           R"x("Shop","Newport (North)","Newport","North",qualified)x",
           R"x("Shop","Newport (West)","Newport","West",qualified)x",
           R"x("Channel","Shop (Channel)","Shop","Channel",qualified)x",
           R"x("Fiscal","10 (2023)","10","2023",qualified)x",
           R"x("Ordered","2024 (Ordered)","2024","Ordered",qualified)x",
           R"x("Shipped","2024-Q1 (Shipped)","2024-Q1","2024",qualified)x",
           R"x("Product","Wheel 28'' alloy","Wheel 28"" alloy","Parts",mapped)x",
       })
    EXPECT_NE(std::find(names.begin(), names.end(), row), names.end()) << row;
  // The two panniers share their first 80 bytes and stay two members.
  std::vector<std::string> panniers;
  // The search for "," starts at position 12, past the separator that follows "Product" at 8. The
  // cut therefore keeps the dimension and the stored name, and the two panniers must have
  // different stored names.
  for (const std::string& row : names)
    if (row.find("Touring pannier") != std::string::npos && row.ends_with(",mapped"))
      panniers.push_back(row.substr(0, row.find("\",\"", 12)));
  ASSERT_EQ(panniers.size(), 2u);
  EXPECT_NE(panniers[0], panniers[1]);

  // The order dates became Year > Quarter > Month, in time order.
  const auto outline =
      runProgram(builtProgram("server/siftadmin"),
                 {"--store", dir.file("store.db"), "export-outline", "Mine", "orders"});
  ASSERT_EQ(outline.status, 0) << outline.err;
  std::vector<std::string> ordered;
  // Keeps the root row, which starts with an empty parent and Ordered, and each row naming a
  // member qualified with " (Ordered)". The cut at ",," leaves parent,member.
  for (const std::string& row : lines(outline.out))
    if (row.find(" (Ordered),") != std::string::npos || row.starts_with(",Ordered,"))
      ordered.push_back(row.substr(0, row.find(",,")));
  std::vector<std::string> expected = {",Ordered"};
  // Months 0..14 start in January 2024. For example, m = 12 gives year 2025 and month 1, which
  // adds the 2025 year row, its Q1 row and the 2025-01 month row, in that order.
  for (int m = 0; m < 15; ++m) {
    const int year = 2024 + m / 12, month = m % 12 + 1;
    char y[32], q[32], mo[32];
    std::snprintf(y, sizeof y, "%d (Ordered)", year);
    // The quarter is (month - 1) / 3 + 1, so month 10 falls in Q4.
    std::snprintf(q, sizeof q, "%d-Q%d (Ordered)", year, (month - 1) / 3 + 1);
    std::snprintf(mo, sizeof mo, "%d-%02d (Ordered)", year, month);
    if (month == 1) expected.push_back(std::string("Ordered,") + y);
    if (month % 3 == 1) expected.push_back(std::string(y) + "," + q);
    expected.push_back(std::string(q) + "," + mo);
  }
  EXPECT_EQ(ordered, expected) << outline.out;

  // Two tables of one SQLite file are two databases.
  ASSERT_EQ(runProgram("/usr/bin/sqlite3",
                       {dir.file("shop.sqlite"), ".import --csv " + table + " orders",
                        "CREATE TABLE online AS SELECT * FROM orders WHERE Channel = 'Online'"})
                .status,
            0);
  // Table orders holds the imported CSV and table online holds its Online rows; each table is
  // mined on its own.
  std::vector<std::string> databases;
  for (const char* sqlite_table : {"orders", "online"}) {
    auto s = runProgram("/bin/bash",
                        {VARSIFT_SOURCE_DIR "/scripts/mine.sh", "--sqlite", "shop.sqlite",
                         "--table", sqlite_table, "--date", "Ordered", "--dimension",
                         "Shop=Region,Town", "--measure", "Sales", "--limit", "5"},
                        dir.path(), env);
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    // Keeps the first output line of each run; the two tables must give different ones.
    databases.push_back(lines(s.out).at(0));
  }
  EXPECT_NE(databases[0], databases[1]);
}

}  // namespace
