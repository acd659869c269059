/*
 * Checks the siftadmin command layer end to end. It covers outline parsing with exact error
 * positions, data loads that either apply completely or change nothing, and the handling of
 * repeated cells. It also covers the 32-bit float limit on loaded and consolidated values, checks
 * on users and objects, backup, and behaviour on a missing store. Most cases run against a
 * TempStore filled by FillSmallCube in the AdminTest fixture and drive commands through its Admin
 * helper with given input text. They compare the exit status, the text on standard output or
 * error, and the export-data listing before and after.
 */
#include "admin.h"

#include <gtest/gtest.h>

#include <sstream>

#include "olap_api.h"
#include "report.h"
#include "store.h"
#include "test_support.h"

namespace varsift::server {
namespace {

using testing::TempStore;

// Prepends --store so the command acts on any store file, such as a backup copy, rather than the
// fixture's own. Input is empty and standard error is dropped, so only the status and standard
// output can be checked.
int RunAdminOn(const std::string& store, std::vector<std::string> args, std::string* out) {
  args.insert(args.begin(), {"--store", store});
  std::istringstream in;
  std::ostringstream o, e;
  int rc = RunAdmin(args, in, o, e);
  *out = o.str();
  return rc;
}

TEST(OutlineParseTest, BadOutlinesNameLineAndColumn) {
  const std::string head =
      "parent,member,alias,consolidation,storage,type,formula\n,Dim,,,sparse,,\n";
  struct Case {
    std::string text;
    int line;
    int column;
    const char* message;
  } cases[] = {
      {head + "Dim,A,,+,,,\nDim,A,,+,,,\n", 4, 2,
       "duplicate member \"A\" (first defined on line 3)"},
      {head + "Nowhere,A,,+,,,\n", 3, 1, "unknown parent \"Nowhere\""},
      {head + "B,A,,+,,,\nA,B,,+,,,\n", 3, 1, "parents form a cycle"},
      {head + "Dim," + std::string(81, 'x') + ",,+,,,\n", 3, 2, "longer than 80 bytes"},
      {head + "Dim,\"A\"\"B\",,+,,,\n", 3, 2, "double quote"},
      {head + "Dim,A,,&,,,\n", 3, 4, "unknown consolidation operator \"&\""},
      {head + "Dim,A,,+,kept,,\n", 3, 5, "unknown data storage \"kept\""},
      {head + "Dim,A,,+,shared,,\n", 3, 2, "has no base member"},
      {head + "Dim,A,,+,,,\nA,A,,+,shared,,\n", 4, 0, "own subtree"},
      {head + "Dim,A,,+,,time,\n", 3, 6, "only dimensions have a type"},
      {head + "Dim,\"A,,+,,,\n", 3, 2, "quote"},
      {head + "Dim,A,,+,,,,extra\n", 3, 8, "more fields than the header"},
      {"parent,name\n", 1, 2, "unknown column \"name\""},
      {"parent,member\n", 1, 0, "defines no dimension"},
  };
  // Every case must fail with no outline returned and report exactly the expected line and column;
  // the message only has to contain the expected fragment.
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    ParseError error;
    EXPECT_EQ(ParseOutline(in, &error), nullptr) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text << error.ToString();
    EXPECT_EQ(error.column, c.column) << c.text << error.ToString();
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
  }
}

TEST(OutlineParseTest, RowsMayComeInAnyOrderAndExportReadsBack) {
  // Children before their parents, a spreadsheet's byte order mark, Windows line ends, quoted
  // names with commas.
  std::istringstream in(
      "\xEF\xBB\xBFmember,parent,consolidation\r\n"
      "\"Jan, early\",Q1,+\r\n"
      "Q1,Period,\r\n"
      "Period,,\r\n"
      "Feb,Q1,-\r\n");
  ParseError error;
  auto outline = ParseOutline(in, &error);
  ASSERT_NE(outline, nullptr) << error.ToString();
  // Members come out parent first whatever the file order: Period at index 0 with level 2, two
  // steps above its leaves. Index 2 holds "Jan, early" at generation 3, counting Period as 1 and
  // Q1 as 2, and index 3 holds Feb with its minus operator.
  ASSERT_EQ(outline->members.size(), 4u);
  EXPECT_EQ(outline->members[2].name, "Jan, early");
  EXPECT_EQ(outline->members[3].consolidation, ESS_CONSOL_SUB);
  EXPECT_EQ(outline->members[0].level, 2);
  EXPECT_EQ(outline->members[2].generation, 3);
  // Writing, parsing the written text and writing again must give the same bytes, so the written
  // form is stable under a round trip.
  std::ostringstream out;
  outline->Write(out);
  std::istringstream again(out.str());
  auto copy = ParseOutline(again, &error);
  ASSERT_NE(copy, nullptr) << error.ToString();
  std::ostringstream out2;
  copy->Write(out2);
  EXPECT_EQ(out.str(), out2.str());
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.FillSmallCube(); }

  // Lists every stored cell of App.Db as CSV; comparing this text before and after a command shows
  // whether the command changed any cell.
  std::string Export() {
    std::string out;
    EXPECT_EQ(store_.Admin({"export-data", "App", "Db"}, "", &out), 0);
    return out;
  }

  TempStore store_;
};

TEST_F(AdminTest, BadDataLinesChangeNothing) {
  const std::string before = Export();
  EXPECT_EQ(before,
            "Period,Measures,Branch,value\n"
            "Jan,Sales,ML,100\nJan,Sales,DL,200\nJan,Cost,ML,40\nJan,Units,ML,7\nFeb,Sales,ML,110\n"
            "Apr,Sales,FH,50\n");
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {"Jan,Sales,ML,1\nFeb,Sales,Atlantis,2\n", "line 3, column 3: unknown member \"Atlantis\""},
      {"Jan,Sales,ML,1\nJan,Sales,ML,2\n", "line 3: the same cell as line 2"},
      {"Jan,Sales,Eden,1\n", "line 2, column 3: member \"Eden\" is not a level-0 member"},
      {"Jan,ML,Sales,1\n", "line 2, column 2: member \"ML\" belongs to dimension \"Branch\""},
      {"Jan,Sales,ML,12x\n", "line 2, column 4: \"12x\" is not a number"},
      {"Jan,Sales,ML\n", "line 2, column 3: expected 4 fields, found 3"},
      {"Jan,Sales,Top,1\n", "line 2, column 3: member \"Top\" is not a level-0 member"},
      // Values the kernel could not hold as 32-bit floats.
      {"Jan,Sales,ML,1\nFeb,Sales,ML,1e39\n",
       "line 3, column 4: \"1e39\" lies beyond the 32-bit float range"},
      {"Jan,Sales,ML, -1e39\n", "line 2, column 4: \"-1e39\" lies beyond the 32-bit float range"},
      {"Jan,Sales,ML,1e300\n", "line 2, column 4: \"1e300\" lies beyond the 32-bit float range"},
      {"Jan,Sales,ML,3.4028236e38\n",
       "line 2, column 4: \"3.4028236e38\" lies beyond the 32-bit float range"},
      {"Jan,Sales,ML,nan\n", "line 2, column 4: \"nan\" is not a number"},
      {"Jan,Sales,ML,-inf\n", "line 2, column 4: \"-inf\" is not a number"},
      // Control bytes are shown escaped: a NUL would hide the difference from "ML".
      {std::string("Jan,Sales,ML\0,1\n", 16), "line 2, column 3: unknown member \"ML\\x00\""},
      {"Jan,Sales,N\x1b[2JY\\,1\n", "line 2, column 3: unknown member \"N\\x1b[2JY\\\\\""},
      {"Jan,Sales,ML,1\x7f\n", "line 2, column 4: \"1\\x7f\" is not a number"},
  };
  for (const Case& c : cases) {
    std::string err;
    std::string file = store_.WriteFile("bad.csv", "Period,Measures,Branch,value\n" + c.body);
    EXPECT_EQ(store_.Admin({"load-data", "App", "Db", file}, "", nullptr, &err), 1) << c.body;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(Export(), before);
  }
  std::string err;
  std::string file = store_.WriteFile("hdr.csv", "Period,Branch,value\nJan,ML,1\n");
  EXPECT_EQ(store_.Admin({"load-data", "App", "Db", file}, "", nullptr, &err), 1);
  EXPECT_NE(err.find("line 1: the header must name the 3 dimensions"), std::string::npos) << err;
  // An empty file is named.
  file = store_.WriteFile("empty.csv", "");
  EXPECT_EQ(store_.Admin({"load-data", "App", "Db", file}, "", nullptr, &err), 1);
  EXPECT_NE(err.find(file + ": the data file has no header line"), std::string::npos) << err;
}

// The largest floats load, written as the README names them (3.4028235e38, which lies a little
// above the largest float and rounds to it); a consolidated value beyond the float range is never
// handed out: the report fails with the row named.
TEST_F(AdminTest, ReportRefusesSumsBeyondTheFloatRange) {
  // The merge load replaces Jan/Sales/ML (100) with 3e38 and adds FH at the float maximum, so each
  // stored cell fits while their sum under Eden does not.
  std::string err;
  ASSERT_EQ(store_.Admin({"load-data", "App", "Db",
                          store_.WriteFile("big.csv",
                                           "Period,Measures,Branch,value\n"
                                           "Jan,Sales,ML,3e38\nJan,Sales,FH,3.4028235e38\n"
                                           "Jan,Cost,FH,-3.4028235e38\n"),
                          "--merge"},
                         "", nullptr, &err),
            0)
      << err;
  // Repeated cells summed beyond the range are refused as well.
  EXPECT_EQ(store_.Admin({"load-data", "App", "Db",
                          store_.WriteFile("twice.csv",
                                           "Period,Measures,Branch,value\n"
                                           "Feb,Sales,DL,3e38\nFeb,Sales,DL,3e38\n"),
                          "--merge", "--repeated", "sum"},
                         "", nullptr, &err),
            1);
  EXPECT_NE(err.find("line 3, column 4: the sum of the repeated cell lies beyond the 32-bit float "
                     "range"),
            std::string::npos)
      << err;
  // Runs a report script on its own store connection: it parses the script against the outline and
  // runs it inside a read transaction. It then drains the output in pieces of up to 65536 bytes
  // until an empty piece, returning the first failing status.
  auto report = [&](const char* script, std::string* text) {
    Status s;
    auto st = Store::Open(store_.path(), Store::Mode::kOpenExisting, &s);
    auto db = st->FindDb("App", "Db", &s);
    auto o = st->LoadOutline(*db, &s);
    std::vector<ReportQuery> reports;
    s = ParseReport(script, *o, &reports);
    EXPECT_TRUE(s.ok()) << s.message;
    EXPECT_TRUE(st->BeginRead().ok());
    auto output = ReportOutput::Run(*st, *db, o, reports, &s);
    st->Rollback();
    EXPECT_TRUE(output) << s.message;
    std::string piece;
    text->clear();
    do {
      s = output->NextPiece(1 << 16, &piece);
      if (!s.ok()) return s;
      *text += piece;
    } while (!piece.empty());
    return s;
  };
  std::string text;
  // Each child of Eden fits a float, so both rows print as stored.
  Status s = report("\"Jan\" \"Sales\" <ROW (\"Branch\") <CHILDREN \"Eden\" !", &text);
  EXPECT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(text, "ML\t3e+38\nFH\t3.4028235e+38\n");
  // Eden itself consolidates 3e38 + 3.4028235e38 = 6.4028235e38, shown as 6.402824e+38, which a
  // float cannot hold. The report therefore fails as unsupported instead of returning the row.
  s = report("\"Jan\" \"Sales\" <ROW (\"Branch\") \"Eden\" !", &text);
  EXPECT_EQ(s.code, ESS_STS_UNSUPPORTED);
  EXPECT_EQ(s.message,
            "the value of the row Eden (6.402824e+38) lies beyond the 32-bit float range");
}

TEST_F(AdminTest, MergeLoadOverwritesAndRemovesCells) {
  // A byte order mark, columns in another order; #Missing removes a cell.
  std::string file =
      store_.WriteFile("merge.csv",
                       "\xEF\xBB\xBF"
                       "Branch,Period,Measures,value\nML,Jan,Sales,101.5\nFH,Apr,Sales,#Missing\n");
  // The file's columns come in another order, yet the export still lists Period, Measures, Branch,
  // since columns are mapped by the header's names. ML/Jan/Sales becomes 101.5 and the
  // FH/Apr/Sales row disappears, while the other cells stay.
  ASSERT_EQ(store_.Admin({"load-data", "App", "Db", file, "--merge"}), 0);
  EXPECT_EQ(
      Export(),
      "Period,Measures,Branch,value\n"
      "Jan,Sales,ML,101.5\nJan,Sales,DL,200\nJan,Cost,ML,40\nJan,Units,ML,7\nFeb,Sales,ML,110\n");
}

TEST_F(AdminTest, RepeatedCellsAreRefusedOrSummedAsTheOptionSays) {
  const std::string before = Export();
  // ML/Jan/Sales is given on lines 2 and 4; FH/Apr/Sales is new.
  const std::string file = store_.WriteFile(
      "repeat.csv",
      "Period,Measures,Branch,value\nJan,Sales,ML,1\nApr,Sales,FH,2\nJan,Sales,ML,4\n");
  struct Case {
    std::vector<std::string> options;
    int status;
    const char* text;  // on standard error for a failure, else on standard output
    const char* ny_sales;
  } cases[] = {
      {{"--merge"}, 1, "line 4: the same cell as line 2", nullptr},
      {{"--merge", "--repeated", "refuse"}, 1, "--repeated sum adds the values up", nullptr},
      {{}, 1, "line 4: the same cell as line 2", nullptr},
      {{"--merge", "--repeated", "sum"}, 0, "1 lines repeated a cell", "Jan,Sales,ML,5\n"},
      {{"--repeated", "sum"}, 0, "1 lines repeated a cell", "Jan,Sales,ML,5\n"},
      {{"--repeated", "twice"}, 2, "--repeated takes refuse or sum", nullptr},
  };
  // Failing cases must leave the cells untouched. Successes must show the summed value 1 + 4 = 5.
  // An explicit refuse still fails, with the message pointing to --repeated sum, and a misspelt
  // mode is a usage error with status 2.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"load-data", "App", "Db", file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string out, err;
    ASSERT_EQ(store_.Admin(args, "", &out, &err), c.status) << args.back() << err;
    EXPECT_NE((c.status ? err : out).find(c.text), std::string::npos) << out << err;
    if (c.status) {
      EXPECT_EQ(Export(), before);
      continue;
    }
    const std::string after = Export();
    EXPECT_NE(after.find(c.ny_sales), std::string::npos) << after;
    // A merge keeps the other cells; a full load leaves only the file's.
    EXPECT_EQ(after.find("Jan,Sales,DL,200") != std::string::npos, c.options[0] == "--merge");
    // Restores the fixture's cells with a full load of the earlier export, which has the header a
    // data file needs.
    store_.Admin({"load-data", "App", "Db", store_.WriteFile("back.csv", before)});
  }
}

// A new outline is refused while cells exist, and the cells stay. With --clear-data it replaces
// the outline and drops all cells, so the export shows only the header naming the new dimension
// Only.
TEST_F(AdminTest, OutlineReloadNeedsClearData) {
  std::string outline = store_.WriteFile("o2.csv", "parent,member\n,Only\nOnly,One\n");
  std::string err;
  EXPECT_EQ(store_.Admin({"load-outline", "App", "Db", outline}, "", nullptr, &err), 1);
  EXPECT_NE(err.find("needs --clear-data"), std::string::npos) << err;
  EXPECT_NE(Export().find("Jan,Sales,ML,100"), std::string::npos);
  EXPECT_EQ(store_.Admin({"load-outline", "App", "Db", outline, "--clear-data"}), 0);
  EXPECT_EQ(Export(), "Only,value\n");
}

TEST_F(AdminTest, UsersAndObjectsAreChecked) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* message;
  } cases[] = {
      {{"add-user", "reader"}, "x\n", 1, "already exists"},
      {{"add-user", "empty"}, "\n", 1, "password is empty"},
      {{"add-user", "fromfile", "--password-file", "/nonexistent/pw"},
       "",
       1,
       "cannot read password file"},
      {{"grant", "reader", "App", "Db", "admin"}, "", 2, "access level must be"},
      {{"grant", "ghost", "App", "Db", "read"}, "", 1, "user ghost does not exist"},
      {{"create-app", "TooLongName"}, "", 1, "1 to 8 characters"},
      {{"create-app", "app"}, "", 1, "already exists"},
      {{"create-db", "App", "Db"}, "", 1, "already exists"},
      {{"create-db", "Nope", "Db"}, "", 1, "application Nope does not exist"},
      {{"delete-db", "App", "Nope"}, "", 1, "does not exist"},
      {{"load-data", "App", "Db", "/nonexistent.csv"}, "", 1, "cannot read data file"},
      {{"frobnicate"}, "", 2, "unknown command"},
  };
  // Each bad command must return its status, 1 for a refused action and 2 for a usage error, and
  // name the reason on standard error. add-user reads the password from the input text, so "\n"
  // gives an empty one. "TooLongName" has 11 characters against the limit of 8.
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(store_.Admin(c.args, c.input, nullptr, &err), c.status) << c.args[0];
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  std::string out;
  // After the failures the fixture is intact: the listing still shows 6 cells in Db, the
  // supervisor boss and a write grant on App.Db.
  ASSERT_EQ(store_.Admin({"list"}, "", &out), 0);
  EXPECT_NE(out.find("database Db  cells 6"), std::string::npos) << out;
  EXPECT_NE(out.find("user boss  supervisor"), std::string::npos);
  EXPECT_NE(out.find("  write App.Db"), std::string::npos);
  EXPECT_EQ(out.find("pw-"), std::string::npos);  // no password is shown

  // Deleting the application removes its database, cells and grants.
  ASSERT_EQ(store_.Admin({"delete-app", "App"}), 0);
  ASSERT_EQ(store_.Admin({"list"}, "", &out), 0);
  EXPECT_EQ(out.find("App"), std::string::npos) << out;
}

// The copy is read through RunAdminOn and must export the same cells; a second backup to the
// existing path is refused rather than overwriting it.
TEST_F(AdminTest, BackupCopiesTheWholeStore) {
  const std::string copy = store_.dir() + "/copy.db";
  ASSERT_EQ(store_.Admin({"backup", copy}), 0);
  std::string out, err;
  ASSERT_EQ(RunAdminOn(copy, {"export-data", "App", "Db"}, &out), 0);
  EXPECT_EQ(out, Export());
  EXPECT_EQ(store_.Admin({"backup", copy}, "", nullptr, &err), 1);
  EXPECT_NE(err.find("already exists"), std::string::npos);
}

// This store is never filled, so its file does not exist and list fails. create-app then creates
// the store, after which list succeeds.
TEST(AdminStoreTest, CommandsOnAMissingStoreFailWithoutCreatingIt) {
  TempStore store;
  std::string err;
  EXPECT_EQ(store.Admin({"list"}, "", nullptr, &err), 1);
  EXPECT_NE(err.find("does not exist"), std::string::npos);
  EXPECT_EQ(store.Admin({"create-app", "A1"}), 0);
  EXPECT_EQ(store.Admin({"list"}), 0);
}

}  // namespace
}  // namespace varsift::server
