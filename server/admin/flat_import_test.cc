/*
 * Tests the flat-table import: reading CSV, TSV and SQLite sources into a header and rows,
 * building dimension outlines and summed cells from them, refusing bad input with file, line and
 * column, and writing a job file. The text-table tests call OpenTextTable directly through
 * ReadAll. Most import tests drive the admin command line through TempStore::Admin and compare its
 * output, error text and exports. FlatImportTest keeps one TempStore per test, and State snapshots
 * its list, outline and data so a refused import can be shown to have changed nothing. One test
 * calls ImportFlatTable directly to compare a large sort buffer with the smallest one.
 */
#include "flat_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "flat_table.h"
#include "test_support.h"

namespace varsift::server {
namespace {

using testing::TempStore;

// Every row of a text table, fields joined by '|', rows by '\n'.
std::string ReadAll(const std::string& path, const TextTableOptions& options, Status* s) {
  // On an open failure, s carries the error and the empty string is returned, so callers must
  // check s as well as the text.
  auto t = OpenTextTable(path, options, s);
  if (!t) return {};
  std::string out;
  // Each header name and field is followed by '|', so an empty field shows as "||": the row "3,"
  // reads "4:3||".
  for (const std::string& h : t->header()) out += h + "|";
  std::vector<std::string> f;
  while (t->Next(&f, s)) {
    out += "\n" + std::to_string(t->line()) + ":";
    for (const std::string& x : f) out += x + "|";
  }
  return out;
}

TEST(FlatTableTest, ReadsCsvAndTsvForms) {
  TempStore dir;
  // The cases expect the following: last.csv ends without a newline inside a quoted field;
  // sniffed.txt is read as tab-separated although its name has no .tsv ending; the latin1 and
  // windows-1252 cases are converted to UTF-8 by the named encoding.
  struct Case {
    const char* name;
    std::string text;
    std::string encoding;
    std::string rows;  // header, then "line:" and the fields of each row
  } cases[] = {
      {"plain.csv", "a,b\n1,2\n\n3,\n", "", "a|b|\n2:1|2|\n4:3||"},
      // Byte order mark, "\r\n", quoted separators, line ends and doubled quotes; a row that
      // spans lines is counted from its first line.
      {"quoted.csv",
       "\xEF\xBB\xBF"
       "a,b\r\n\"x, y\",\"say \"\"hi\"\"\"\r\n\"two\r\nlines\",z\r\n",
       "", "a|b|\n2:x, y|say \"hi\"|\n3:two\r\nlines|z|"},
      {"last.csv", "a,b\n1,\"2\"", "", "a|b|\n2:1|2|"},
      {"tabs.tsv", "a\tb\nx, y\t2\n", "", "a|b|\n2:x, y|2|"},
      {"sniffed.txt", "a\tb\nx\t2\n", "", "a|b|\n2:x|2|"},
      {"latin1.csv",
       "a,b\nM\xFCnchen,\xA3"
       "5\n",
       "latin1",
       "a|b|\n2:M\xC3\xBCnchen|\xC2\xA3"
       "5|"},
      {"cp1252.csv", "a,b\n\x80 price,\x93q\x94\n", "windows-1252",
       "a|b|\n2:\xE2\x82\xAC price|\xE2\x80\x9Cq\xE2\x80\x9D|"},
  };
  // Each case writes its own file and reads it with fresh options, so only the encoding differs
  // from the defaults.
  for (const Case& c : cases) {
    TextTableOptions options;
    options.encoding = c.encoding;
    Status s;
    EXPECT_EQ(ReadAll(dir.WriteFile(c.name, c.text), options, &s), c.rows) << c.name;
    // The status is checked as well as the text, because a reader that stopped on an error would
    // also yield a shorter string.
    EXPECT_TRUE(s.ok()) << c.name << ": " << s.message;
  }
}

TEST(FlatTableTest, BadTextNamesFileLineAndColumn) {
  TempStore dir;
  struct Case {
    const char* name;
    std::string text;
    std::string encoding;
    const char* message;
  } cases[] = {
      {"open.csv", "a,b\n1,2\n3,\"never\nclosed\n", "", "open.csv: line 3, column 2 (b): a quoted"},
      {"after.csv", "a,b\n\"x\"y,2\n", "",
       "after.csv: line 2, column 1 (a): text after the closing"},
      {"latin.csv", "a,b\nx,M\xFCnchen\n", "",
       "latin.csv: line 2, column 2 (b): text that is not UTF-8"},
      {"empty.csv", "", "", "empty.csv: line 1: the file is empty"},
      {"enc.csv", "a\n", "no-such-encoding", "unknown or unsupported encoding"},
      {"stray.csv", "a,b\n1,\"2\n" + std::string(70000, 'x') + "\n", "",
       "stray.csv: line 2, column 2 (b): a quoted field longer than 65536 bytes"},
      {"wide.csv", "a\n" + std::string(5000, ','), "", "wide.csv: line 2: more than 4096 fields"},
  };
  for (const Case& c : cases) {
    TextTableOptions options;
    options.encoding = c.encoding;
    Status s;
    // The returned text is ignored; only the status message is matched, as a substring.
    ReadAll(dir.WriteFile(c.name, c.text), options, &s);
    EXPECT_NE(s.message.find(c.message), std::string::npos) << c.name << ": " << s.message;
  }
}

// A flat table of three dimensions (two or three levels each) and two measures.
constexpr const char* kFlat =
    "Year,Quarter,Month,Region,City,Category,Item,Revenue,Units\n"
    "2024,2024-Q1,2024-01,North,Oslo,Tools,Saw,100,4\n"
    "2024,2024-Q1,2024-01,North,Oslo,Tools,Saw,20,1\n"  // repeats the cell above
    "2024,2024-Q1,2024-02,North,Bergen,Tools,Drill,50,\n"
    "2024,2024-Q2,2024-04,South,Rome,Books,Atlas,30,3\n";

class FlatImportTest : public ::testing::Test {
 protected:
  // The command line imports `file` into App.`db` with three hierarchical dimensions and two
  // measures matching kFlat's header. The first level named is the top of each hierarchy, as the
  // expected outline below shows.
  std::vector<std::string> ImportArgs(const std::string& file, const std::string& db = "Db") {
    return {"import",
            "App",
            db,
            file,
            "--dimension",
            "Time=Year,Quarter,Month",
            "--dimension",
            "Place=Region,City",
            "--dimension",
            "Goods=Category,Item",
            "--measure",
            "Revenue",
            "--measure",
            "Units"};
  }
  // The whole visible state of the store.
  std::string State() {
    // The listing, outline export and data export are concatenated, so comparing two snapshots
    // also covers grants shown by list.
    std::string list, outline, data;
    store_.Admin({"list"}, "", &list);
    store_.Admin({"export-outline", "App", "Db"}, "", &outline);
    store_.Admin({"export-data", "App", "Db"}, "", &data);
    return list + outline + data;
  }
  // The temporary store, which also writes the input files each test imports.
  TempStore store_;
};

TEST_F(FlatImportTest, BuildsOutlineAndSumsRepeatedRows) {
  std::string out, err;
  ASSERT_EQ(store_.Admin(ImportArgs(store_.WriteFile("flat.csv", kFlat)), "", &out, &err), 0)
      << err;
  // kFlat's rows 2 and 3 name the same cell (2024-01, Oslo, Saw), so four rows give three cells
  // times two measures, less the empty Units of Drill: 5 cells. The repeated row adds two values,
  // Revenue 20 and Units 1.
  EXPECT_NE(out.find("4 rows, 5 cells"), std::string::npos) << out;
  // Six members are counted below the dimension itself: 2024, 2024-Q1, 2024-01, 2024-02, 2024-Q2
  // and 2024-04.
  EXPECT_NE(out.find("dimension Time (Year, Quarter, Month): 6 members"), std::string::npos);
  EXPECT_NE(out.find("2 values of repeated rows were added"), std::string::npos) << out;
  EXPECT_NE(out.find("1 empty measure fields left missing"), std::string::npos) << out;
  std::string outline, data;
  store_.Admin({"export-outline", "App", "Db"}, "", &outline);
  // Members are listed in order of first appearance under their parents. The measures form an
  // extra dense dimension named Measures, placed last.
  EXPECT_EQ(
      outline,
      "parent,member,alias,consolidation,storage,type,formula\n"
      ",Time,,,sparse,none,\nTime,2024,,+,store,,\n2024,2024-Q1,,+,store,,\n"
      "2024-Q1,2024-01,,+,store,,\n2024-Q1,2024-02,,+,store,,\n2024,2024-Q2,,+,store,,\n"
      "2024-Q2,2024-04,,+,store,,\n"
      ",Place,,,sparse,none,\nPlace,North,,+,store,,\nNorth,Oslo,,+,store,,\n"
      "North,Bergen,,+,store,,\nPlace,South,,+,store,,\nSouth,Rome,,+,store,,\n"
      ",Goods,,,sparse,none,\nGoods,Tools,,+,store,,\nTools,Saw,,+,store,,\n"
      "Tools,Drill,,+,store,,\nGoods,Books,,+,store,,\nBooks,Atlas,,+,store,,\n"
      ",Measures,,,dense,accounts,\nMeasures,Revenue,,~,store,,\nMeasures,Units,,~,store,,\n");
  store_.Admin({"export-data", "App", "Db"}, "", &data);
  // The repeated cell is summed: Revenue 100+20=120 and Units 4+1=5. Drill has no Units line
  // because its empty field was left missing.
  EXPECT_EQ(data,
            "Time,Place,Goods,Measures,value\n"
            "2024-01,Oslo,Saw,Revenue,120\n2024-01,Oslo,Saw,Units,5\n"
            "2024-02,Bergen,Drill,Revenue,50\n"
            "2024-04,Rome,Atlas,Revenue,30\n2024-04,Rome,Atlas,Units,3\n");
}

TEST_F(FlatImportTest, SpilledSortGivesTheSameCells) {
  // 3000 rows over 8 x 5 x 6 cells, in scrambled order, every cell given several times.
  std::string text = "Year,Month,Region,City,Kind,Revenue\n";
  // 7919 shares no factor with 240, so i*7919 mod 240 visits all 240 values in scrambled order
  // within every 240 rows. 3000 rows give each cell 12 or 13 values.
  for (int i = 0; i < 3000; ++i) {
    const int k = (i * 7919) % 240;
    // k splits into month 0..7, city 0..4 and kind 0..5, which is 240 cells. Year is month/4 and
    // region is city%2, so every member keeps one parent. For example, k=137 gives month 1, city
    // 2, kind 3, which becomes Y0, M1, R0, C2, K3.
    const int month = k % 8, city = (k / 8) % 5, kind = k / 40;
    text += "Y" + std::to_string(month / 4) + ",M" + std::to_string(month) + ",R" +
            std::to_string(city % 2) + ",C" + std::to_string(city) + ",K" + std::to_string(kind) +
            "," + std::to_string(i % 13) + "\n";
  }
  const std::string file = store_.WriteFile("many.csv", text);
  std::string data[2];
  // Both runs import the same file into the same database with replace set. One uses a 32 MiB sort
  // buffer and the other the smallest buffer, and their exports must match.
  for (int run = 0; run < 2; ++run) {
    Status s;
    auto store = Store::Open(store_.path(), Store::Mode::kCreateIfMissing, &s);
    ASSERT_TRUE(store) << s.message;
    auto source = OpenTextTable(file, {}, &s);
    ASSERT_TRUE(source) << s.message;
    FlatImportRequest request;
    request.dimensions = {
        {"Time", {"Year", "Month"}}, {"Place", {"Region", "City"}}, {"Kind", {"Kind"}}};
    request.measures = {"Revenue"};
    request.replace = true;
    request.sort_buffer_bytes = run == 0 ? size_t{32} << 20 : 0;  // 0: the smallest buffer
    FlatImportStats stats;
    ASSERT_TRUE(ImportFlatTable(*store, "App", "Db", *source, request, &stats).ok());
    EXPECT_EQ(stats.cells, 240);
    // summed counts values folded into a cell that already had one: 3000 values into 240 cells
    // leaves 2760, less any missing.
    EXPECT_EQ(stats.summed, 3000 - 240 - stats.missing);
    // Releases this handle before Admin reads the same store path.
    store.reset();
    store_.Admin({"export-data", "App", "Db"}, "", &data[run]);
  }
  EXPECT_EQ(data[0], data[1]);
  // The export is a header line plus one line per cell.
  EXPECT_EQ(std::count(data[0].begin(), data[0].end(), '\n'), 241);
}

TEST_F(FlatImportTest, BadInputNamesFileLineAndColumnAndChangesNothing) {
  // A good import comes first, so that every refused case meets an existing App.Db and needs
  // --replace to reach the row checks.
  ASSERT_EQ(store_.Admin(ImportArgs(store_.WriteFile("good.csv", kFlat))), 0);
  const std::string before = State();
  const std::string head = "Year,Quarter,Month,Region,City,Category,Item,Revenue,Units\n";
  const std::string ok = "2024,2024-Q1,2024-01,North,Oslo,Tools,Saw,1,1\n";
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      // Repeated names are refused as before with --qualify never.
      {ok + "2024,2024-Q2,2024-01,North,Oslo,Tools,Saw,1,1\n",
       "line 3, column 3 (Month): member \"2024-01\" appears under two parents: \"2024-Q1\" (line "
       "2) and \"2024-Q2\" (this row)"},
      {ok + "2024,2024-Q1,2024-01,South,Oslo,Tools,Saw,1,1\n",
       "line 3, column 5 (City): member \"Oslo\" appears under two parents"},
      {ok + "2024,2024-Q1,2024-01,North,Oslo,Oslo,Saw,1,1\n",
       "line 3, column 6 (Category): \"Oslo\" is already a member of dimension \"Place\" (line 2)"},
      {ok + "2024,,2024-01,North,Oslo,Tools,Saw,1,1\n",
       "line 3, column 2 (Quarter): empty level in the middle"},
      {ok + "2024,2024-Q1,2024-01,North,Oslo,Tools,Saw,1.5e,1\n",
       "line 3, column 8 (Revenue): \"1.5e\" is not a number"},
      {ok + "2024,2024-Q1,2024-01,North,Oslo,Tools,Saw,1e39,1\n",
       "line 3, column 8 (Revenue): \"1e39\" lies beyond the 32-bit float range"},
      {ok + "2024,2024-Q1,2024-01,North,Oslo,Tools,Saw,1,-3e300\n",
       "line 3, column 9 (Units): \"-3e300\" lies beyond the 32-bit float range"},
      // Repeated rows whose sum leaves the float range.
      {ok + "2024,2024-Q1,2024-01,North,Oslo,Tools,Hammer,3e38,1\n"
            "2024,2024-Q1,2024-01,North,Oslo,Tools,Hammer,3e38,1\n",
       "the sum of the repeated rows of the cell"},
      {ok + "2024,2024-Q1,2024-01,North,Oslo,Tools,Saw,1\n",
       "line 3: the row has 8 fields, the header 9"},
      {ok + "2024,2024-Q1,2024-01,North,,Tools,Saw,1,1\n",
       "line 3, column 5 (City): empty level: the path ends at \"North\", which has children"},
      {"", "the table has no rows"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = ImportArgs(store_.WriteFile("bad.csv", head + c.body));
    args.insert(args.end(), {"--replace", "--qualify", "never"});
    std::string err;
    // Status 1 means the import was refused; standard output is not collected.
    EXPECT_EQ(store_.Admin(args, "", nullptr, &err), 1) << c.body;
    EXPECT_NE(err.find("bad.csv: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // After every refusal the store must equal the snapshot, so no row, member or replacement was
    // written.
    EXPECT_EQ(State(), before) << c.body;
  }
  // An existing database needs --replace.
  std::string err;
  // Without --replace the existing database is refused before anything changes.
  EXPECT_EQ(store_.Admin(ImportArgs(store_.WriteFile("again.csv", kFlat)), "", nullptr, &err), 1);
  EXPECT_NE(err.find("App.Db already exists (--replace"), std::string::npos) << err;
  EXPECT_EQ(State(), before);
}

TEST_F(FlatImportTest, ReplaceKeepsGrantsAndInferenceTakesTextAndNumbers) {
  ASSERT_EQ(store_.Admin(ImportArgs(store_.WriteFile("flat.csv", kFlat))), 0);
  ASSERT_EQ(store_.Admin({"add-user", "ann"}, "pw\n"), 0);
  ASSERT_EQ(store_.Admin({"grant", "ann", "App", "Db", "read"}), 0);
  // No --dimension: text columns become one-level dimensions, numeric ones measures.
  std::string out, err;
  // B,Tue has an empty Sales and stays missing. A,Mon appears twice, so its values are summed.
  ASSERT_EQ(store_.Admin({"import", "App", "Db",
                          store_.WriteFile("small.csv",
                                           "Shop,Day,Sales\n"
                                           "A,Mon,1.5\nB,Tue,\nA,Mon,2\n"),
                          "--replace"},
                         "", &out, &err),
            0)
      << err;
  EXPECT_NE(out.find("(replaced)"), std::string::npos) << out;
  EXPECT_NE(out.find("dimension Shop (Shop): 2 members"), std::string::npos) << out;
  EXPECT_NE(out.find("measures: Sales"), std::string::npos) << out;
  std::string list, data;
  store_.Admin({"list"}, "", &list);
  // The read grant given before the replace survives it.
  EXPECT_NE(list.find("read App.Db"), std::string::npos) << list;
  store_.Admin({"export-data", "App", "Db"}, "", &data);
  // B/Tue has no value and so no export line; A/Mon holds 1.5 + 2 = 3.5.
  EXPECT_EQ(data, "Shop,Day,Measures,value\nA,Mon,Sales,3.5\n");
}

// Writes a table into a new SQLite file with the given statements.
void MakeSqlite(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  // An ASSERT in a void helper returns only from the helper, and the calling test goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(FlatImportTest, SqliteTableOrQueryIsReadOnly) {
  const std::string src = store_.dir() + "/facts.sqlite";
  MakeSqlite(src,
             "CREATE TABLE facts(region TEXT, city TEXT, amount REAL, qty INTEGER);"
             "INSERT INTO facts VALUES ('North','Oslo',1.25,2),('North','Oslo',1,NULL),"
             "('South','Rome',NULL,7);");
  // --table sums the two Oslo rows: amount 1.25+1 = 2.25, while qty is 2 with the NULL left
  // missing. Rome's NULL amount gives no line. In the query case the aliases feed qty into amount
  // (7) and a constant 0 into qty, and that 0 is stored. Only the leaf city appears in the export.
  struct Case {
    std::vector<std::string> source;
    int status;
    const char* expect;  // export-data, or the message
  } cases[] = {
      {{"--table", "facts"}, 0, "Place,Measures,value\nOslo,amount,2.25\nOslo,qty,2\nRome,qty,7\n"},
      {{"--query", "SELECT region, city, qty AS amount, 0 AS qty FROM facts WHERE city = 'Rome'"},
       0,
       "Place,Measures,value\nRome,amount,7\nRome,qty,0\n"},
      {{"--query", "DELETE FROM facts"}, 1, "--query may only read"},
      {{"--query", "SELECT * FROM facts; DELETE FROM facts"}, 1, "one SELECT statement"},
      {{"--table", "nothing"}, 1, "no such table"},
      {{"--query", "SELECT region, city, 'lots' AS amount, qty FROM facts"},
       1,
       "facts.sqlite: row 1, column 3 (amount): \"lots\" is not a number"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"import",
                                     "App",
                                     "Db",
                                     "--sqlite",
                                     src,
                                     "--dimension",
                                     "Place=region,city",
                                     "--measure",
                                     "amount",
                                     "--measure",
                                     "qty",
                                     "--replace"};
    args.insert(args.end(), c.source.begin(), c.source.end());
    std::string out, err, data;
    // Every case passes --replace, so each accepted case rebuilds App.Db from its own source.
    ASSERT_EQ(store_.Admin(args, "", &out, &err), c.status) << c.source.back() << err;
    if (c.status == 0) {
      store_.Admin({"export-data", "App", "Db"}, "", &data);
      EXPECT_EQ(data, c.expect);
    } else {
      EXPECT_NE(err.find(c.expect), std::string::npos) << err;
    }
  }
  // The source is untouched.
  Status s;
  // Reopening facts and counting 3 rows shows that the refused DELETE statements removed nothing.
  auto t = OpenSqliteTable(src, "facts", "", &s);
  ASSERT_TRUE(t) << s.message;
  std::vector<std::string> f;
  int rows = 0;
  while (t->Next(&f, &s)) ++rows;
  EXPECT_EQ(rows, 3);
}

TEST_F(FlatImportTest, JobFileNamesEveryDimensionAndTheMeasure) {
  ASSERT_EQ(store_.Admin(ImportArgs(store_.WriteFile("flat.csv", kFlat))), 0);
  std::string xml, err;
  // --limit 7 becomes target-limit. Four dimensions are counted, including Measures, which is
  // expected at position 3, with Place at position 1.
  ASSERT_EQ(store_.Admin({"job", "App", "Db", "--measure", "Units", "--limit", "7"}, "", &xml), 0);
  EXPECT_NE(xml.find("subject-application=\"App\" subject-database=\"Db\""), std::string::npos);
  EXPECT_NE(xml.find("target-limit=\"7\""), std::string::npos);
  EXPECT_NE(xml.find("<dimension-table number-dimensions=\"4\">"), std::string::npos);
  EXPECT_NE(xml.find("<dimension name=\"Place\" type=\"include\" storage-type=\"sparse\" "
                     "position=\"1\"><member member-name=\"Place\"/></dimension>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<dimension name=\"Measures\" type=\"measure\" storage-type=\"dense\" "
                     "position=\"3\"><member member-name=\"Units\"/></dimension>"),
            std::string::npos)
      << xml;
  // Without --measure the first measure; written atomically to --out.
  const std::string job = store_.dir() + "/job.xml";
  ASSERT_EQ(store_.Admin({"job", "App", "Db", "--out", job}), 0);
  std::ifstream in(job);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("member-name=\"Revenue\""), std::string::npos) << text;
  // An output that is no regular file is written into, not replaced.
  const std::string pipe = store_.dir() + "/job.pipe";
  // Opening a FIFO for reading with O_NONBLOCK succeeds without a writer, and with this reader
  // open the writer's open does not block.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(store_.Admin({"job", "App", "Db", "--out", pipe}), 0);
  char head[64] = {};
  // Reads at most 63 bytes, keeping the last byte of head as the terminating zero for the string
  // comparison below.
  EXPECT_GT(::read(reader, head, sizeof head - 1), 0);
  ::close(reader);
  EXPECT_EQ(std::string(head).rfind("<?xml", 0), 0u) << head;
  struct stat st;
  // lstat after the write shows the path is still a FIFO, so the output was written into it and
  // not renamed over it.
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A measure the database lacks is refused with status 1.
  EXPECT_EQ(store_.Admin({"job", "App", "Db", "--measure", "Gain"}, "", nullptr, &err), 1);
  EXPECT_NE(err.find("has no member Gain"), std::string::npos) << err;
}

}  // namespace
}  // namespace varsift::server
