// Tables as they come: input that changes between the two readings, every problem at once,
// look-alike names, dates, repeated and awkward names, and what auto mode decides.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "flat_import.h"
#include "flat_table.h"
#include "test_support.h"

namespace varsift::server {
namespace {

using testing::TempStore;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A source whose second reading hands out other rows than its first, as a file appended to or
// a query over changing data would.
class ChangingSource : public FlatSource {
 public:
  using Rows = std::vector<std::vector<std::string>>;
  ChangingSource(std::vector<std::string> header, Rows first, Rows second)
      : first_(std::move(first)), second_(std::move(second)) {
    name_ = "moving.csv";
    header_ = std::move(header);
  }
  const char* unit() const override { return "line"; }
  int64_t line() const override { return static_cast<int64_t>(next_) + 1; }
  bool Next(std::vector<std::string>* fields, Status*) override {
    const Rows& rows = readings_ == 0 ? first_ : second_;
    if (next_ >= rows.size()) return false;
    *fields = rows[next_++];
    return true;
  }
  Status Rewind() override {
    ++readings_;
    next_ = 0;
    return Status::Ok();
  }

 private:
  Rows first_, second_;
  int readings_ = 0;
  size_t next_ = 0;
};

class FlatTablesTest : public ::testing::Test {
 protected:
  std::string State() const {
    std::string list, outline, data;
    store_.Admin({"list"}, "", &list);
    store_.Admin({"export-outline", "App", "Db"}, "", &outline);
    store_.Admin({"export-data", "App", "Db"}, "", &data);
    return list + outline + data;
  }
  Status Import(FlatSource& source, FlatImportStats* stats) const {
    Status s;
    auto store = Store::Open(store_.path(), Store::Mode::kCreateIfMissing, &s);
    if (!store) return s;
    FlatImportRequest request;
    request.dimensions = {{"Place", {"Region", "City"}}, {"Kind", {"Kind"}}};
    request.measures = {"Sales"};
    request.replace = true;
    return ImportFlatTable(*store, "App", "Db", source, request, stats);
  }
  TempStore store_;
};

// Property: whatever changes between the readings (a member, a value, a row more or less), the
// import fails naming the input and the store stays as it was; an unchanged input imports.
TEST_F(FlatTablesTest, InputThatChangesBetweenReadingsIsRefused) {
  const std::vector<std::string> header = {"Region", "City", "Kind", "Sales"};
  std::mt19937 rng(2024);
  const char* regions[] = {"East", "West"};
  const char* cities[] = {"Ashby", "Brill", "Crewe", "Dunmow"};  // two per region
  const char* kinds[] = {"Tea", "Rye", "Oat"};
  int changed = 0;
  for (int trial = 0; trial < 120; ++trial) {
    ChangingSource::Rows rows;
    const int n = 3 + static_cast<int>(rng() % 20);
    for (int r = 0; r < n; ++r) {
      const int c = static_cast<int>(rng() % 4);
      rows.push_back({regions[c / 2], cities[c], kinds[rng() % 3], std::to_string(rng() % 500)});
    }
    ChangingSource::Rows second = rows;
    const int mutation = trial % 7;
    const size_t at = rng() % second.size();
    switch (mutation) {
      case 0:  // a member the first reading did not see
        second[at][1] = "Zennor";
        break;
      case 1:  // another value
        second[at][3] = std::to_string(std::stoi(second[at][3]) + 1);
        break;
      case 2:  // a row less
        second.erase(second.begin() + static_cast<long>(at));
        break;
      case 3:  // a row more, of known members
        second.push_back(second[at]);
        break;
      case 4:  // a known city moved under the other region
        second[at][0] = second[at][0] == "East" ? "West" : "East";
        break;
      case 5:  // a row with a field missing
        second[at].pop_back();
        break;
      case 6:  // unchanged
        break;
    }
    ASSERT_EQ(store_.Admin({"create-app", "Seed"}), trial == 0 ? 0 : 1);
    const std::string before = State();
    ChangingSource source(header, rows, second);
    FlatImportStats stats;
    Status s = Import(source, &stats);
    if (mutation == 6) {
      EXPECT_TRUE(s.ok()) << s.message;
      continue;
    }
    ++changed;
    EXPECT_FALSE(s.ok()) << "mutation " << mutation;
    EXPECT_NE(s.message.find("moving.csv: "), std::string::npos) << s.message;
    EXPECT_NE(s.message.find("the input changed while it was read"), std::string::npos)
        << s.message;
    EXPECT_EQ(State(), before) << "mutation " << mutation;
  }
  EXPECT_GT(changed, 100);
}

TEST_F(FlatTablesTest, PipeOrDeviceIsRefusedWithAHint) {
  const std::string fifo = store_.dir() + "/table.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    std::string err;
    EXPECT_EQ(store_.Admin({"import", "App", "Db", path}, "", nullptr, &err), 1);
    EXPECT_NE(err.find(path + ": not a regular file"), std::string::npos) << err;
    EXPECT_NE(err.find("save the table to a file"), std::string::npos) << err;
  }
}

// Every problem of the table in one message: grouped by kind with a hint, each with line and
// column, a few listed per kind and the rest counted; nothing stored.
TEST_F(FlatTablesTest, EveryProblemIsReportedAtOnce) {
  std::string text = "Region,City,Day,Sales\n";
  text += "East,Ashby,2024-01-05,1\n";
  text += "East,Ashby,2024-13-01,2\n";    // no such month
  text += "East,,2024-01-06,3\n";         // a level left empty
  text += "East,Brill,2024-01-07,n/a\n";  // not a number
  text += "East,Brill,2024-01-07\n";      // a field missing
  for (int i = 0; i < 14; ++i) text += "West,Crewe,2024-02-" + std::to_string(10 + i) + ",x\n";
  const std::string path = store_.WriteFile("many.csv", text);
  std::string err;
  ASSERT_EQ(store_.Admin({"import", "App", "Db", path, "--dimension", "Place=Region,City", "--date",
                          "Day", "--measure", "Sales"},
                         "", nullptr, &err),
            1);
  const struct {
    const char* text;
  } expected[] = {
      {"many.csv: 18 problems, nothing was imported"},
      {"dates that do not read (1; --date-format"},
      {"many.csv: line 3, column 3 (Day): \"2024-13-01\" is not a date"},
      {"empty or missing levels (1; "},
      {"many.csv: line 4, column 2 (City): empty level: the path ends at \"East\""},
      {"measure fields that are not numbers (15; "},
      {"many.csv: line 5, column 4 (Sales): \"n/a\" is not a number"},
      {"... and 5 more of this kind"},
      {"rows with another number of fields than the header (1; "},
      {"many.csv: line 6: the row has 3 fields, the header 4"},
  };
  for (const auto& e : expected)
    EXPECT_NE(err.find(e.text), std::string::npos) << e.text << "\n" << err;
  std::string list;
  store_.Admin({"list"}, "", &list);
  EXPECT_EQ(list.find("App"), std::string::npos) << list;
}

// With --qualify never the repeated names are refused in the order of the input, the first ten
// listed, whatever order the names take in memory.
TEST_F(FlatTablesTest, RepeatedNamesAreRefusedInTheOrderOfTheInput) {
  std::string text = "Region,Town,Sales\n";
  for (const char* region : {"North", "South"})
    for (int i = 0; i < 14; ++i)
      text += std::string(region) + ",Town " + std::to_string(i) + ",1\n";
  std::string err;
  ASSERT_EQ(store_.Admin({"import", "App", "Db", store_.WriteFile("twice.csv", text), "--dimension",
                          "Place=Region,Town", "--measure", "Sales", "--qualify", "never"},
                         "", nullptr, &err),
            1);
  std::vector<int> lines;
  for (size_t at = err.find("twice.csv: line "); at != std::string::npos;
       at = err.find("twice.csv: line ", at + 1))
    lines.push_back(std::stoi(err.substr(at + 16)));
  EXPECT_EQ(lines, (std::vector<int>{16, 17, 18, 19, 20, 21, 22, 23, 24, 25})) << err;
  EXPECT_NE(err.find("... and 4 more of this kind"), std::string::npos) << err;
}

// Text from the input is quoted in messages: control bytes escaped, invalid UTF-8 shown as
// bytes, long text cut.
TEST_F(FlatTablesTest, MessagesQuoteAndCapEchoedText) {
  const std::string bad = "\x1b[2J\r" + std::string(5000, 'z');
  std::string err;
  store_.Admin(
      {"import", "App", "Db", store_.WriteFile("ctl.csv", "City,Sales\nAshby,\"" + bad + "\"\n"),
       "--dimension", "City", "--measure", "Sales"},
      "", nullptr, &err);
  EXPECT_NE(err.find("\"\\x1b[2J\\rzzz"), std::string::npos) << err;
  EXPECT_LT(err.size(), 1000u);
  for (char c : err) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << err;
  // A column named with control bytes.
  store_.Admin({"import", "App", "Db", store_.WriteFile("col.csv", "City,\"S\x07\"\nAshby,1\n"),
                "--dimension", "City", "--measure", "Sales"},
               "", nullptr, &err);
  EXPECT_NE(err.find("\"S\\x07\""), std::string::npos) << err;
  for (char c : err) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << err;
}

// Names that print alike are one member: a byte order mark in the middle of the file, a
// zero-width space, a no-break space at the end, decomposed accents.
TEST_F(FlatTablesTest, LookAlikeNamesAreOneMember) {
  const std::string text =
      "City,Sales\n"
      "Malm\xC3\xB6,1\n"                // o with diaeresis, composed
      "Malmo\xCC\x88,2\n"               // o + combining diaeresis
      "\xEF\xBB\xBFMalm\xC3\xB6,4\n"    // byte order mark in the middle of the file
      "Malm\xC3\xB6\xC2\xA0,8\n"        // trailing no-break space
      "Mal\xE2\x80\x8Bm\xC3\xB6,16\n";  // zero-width space
  ASSERT_EQ(store_.Admin({"import", "App", "Db", store_.WriteFile("alike.csv", text), "--dimension",
                          "City", "--measure", "Sales"}),
            0);
  std::string data;
  store_.Admin({"export-data", "App", "Db"}, "", &data);
  EXPECT_EQ(data, "City,Measures,value\nMalm\xC3\xB6,Sales,31\n");
}

// Two date columns become two time dimensions: chronological names, children in time order
// whatever the row order, the second dimension's equal names qualified by its name.
TEST_F(FlatTablesTest, DateColumnsBecomeTimeDimensions) {
  const std::string text =
      "Ordered,Shipped,City,Sales\n"
      "2024-11-08,2024-11-12 10:30,Ashby,5\n"
      "2023-02-01,2023-02-03,Ashby,7\n"
      "2024-02-29 08:00:00,2024-03-04,Brill,9\n";
  std::string out, err, outline;
  ASSERT_EQ(
      store_.Admin({"import", "App", "Db", store_.WriteFile("dates.csv", text), "--date", "Ordered",
                    "--date", "Shipped=Year,Week,Day", "--dimension", "City", "--measure", "Sales"},
                   "", &out, &err),
      0)
      << err;
  EXPECT_NE(out.find("dimension Ordered (dates of Ordered: Year, Quarter, Month): 8 members"),
            std::string::npos)
      << out;
  store_.Admin({"export-outline", "App", "Db"}, "", &outline);
  EXPECT_NE(outline.find(",Ordered,,,sparse,time,\n"
                         "Ordered,2023 (Ordered),,+,store,,\n"
                         "2023 (Ordered),2023-Q1,,+,store,,\n"
                         "2023-Q1,2023-02,,+,store,,\n"
                         "Ordered,2024 (Ordered),,+,store,,\n"
                         "2024 (Ordered),2024-Q1,,+,store,,\n"
                         "2024-Q1,2024-02,,+,store,,\n"
                         "2024 (Ordered),2024-Q4,,+,store,,\n"
                         "2024-Q4,2024-11,,+,store,,\n"),
            std::string::npos)
      << outline;
  EXPECT_NE(outline.find(",Shipped,,,sparse,time,\n"
                         "Shipped,2023 (Shipped),,+,store,,\n"
                         "2023 (Shipped),2023-W05,,+,store,,\n"
                         "2023-W05,2023-02-03,,+,store,,\n"
                         "Shipped,2024 (Shipped),,+,store,,\n"
                         "2024 (Shipped),2024-W10,,+,store,,\n"
                         "2024-W10,2024-03-04,,+,store,,\n"
                         "2024 (Shipped),2024-W46,,+,store,,\n"
                         "2024-W46,2024-11-12,,+,store,,\n"),
            std::string::npos)
      << outline;
  // Other layouts with --date-format; a date that does not read names its place.
  ASSERT_EQ(store_.Admin({"import", "App", "Db2",
                          store_.WriteFile("dmy.csv", "Day,City,Sales\n08/11/2024,Ashby,1\n"),
                          "--date", "Day=Year,Month,Day", "--date-format", "%d/%m/%Y",
                          "--dimension", "City", "--measure", "Sales"},
                         "", &out, &err),
            0)
      << err;
  store_.Admin({"export-data", "App", "Db2"}, "", &out);
  EXPECT_EQ(out, "Day,City,Measures,value\n2024-11-08,Ashby,Sales,1\n");
  EXPECT_EQ(store_.Admin({"import", "App", "Db3",
                          store_.WriteFile("bad.csv", "Day,City,Sales\n2024-02-30,Ashby,1\n"),
                          "--date", "Day", "--dimension", "City", "--measure", "Sales"},
                         "", nullptr, &err),
            1);
  EXPECT_NE(err.find("bad.csv: line 2, column 1 (Day): \"2024-02-30\" is not a date"),
            std::string::npos)
      << err;
  // The job names the first date dimension as the time dimension, with the fit asked for.
  std::string xml;
  ASSERT_EQ(store_.Admin({"job", "App", "Db", "--fit", "robust", "--sweeps", "3"}, "", &xml), 0);
  EXPECT_NE(xml.find("fit=\"robust\" sweeps=\"3\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<dimension-table number-dimensions=\"4\" time-dimension=\"Ordered\">"),
            std::string::npos)
      << xml;
  EXPECT_EQ(store_.Admin({"job", "App", "Db", "--sweeps", "51"}, "", nullptr, &err), 2);
  EXPECT_EQ(store_.Admin({"job", "App", "Db", "--fit", "tight"}, "", nullptr, &err), 2);
}

// Repeated names are qualified by their parent, names the store cannot hold are mapped, and
// both are listed in the side file.
TEST_F(FlatTablesTest, RepeatedAndAwkwardNamesAreQualifiedMappedAndListed) {
  const std::string long_name = "Shelf " + std::string(90, 'x');
  const std::string text =
      "State,City,Year,Month,Item,Sales\n"
      "Alabama,Decatur,2023,1,Desk 72\"H,1\n"
      "Illinois,Decatur,2023,2,Desk 72\"H,2\n"
      "Illinois,Item,2024,1," +
      long_name + "A,3\n" + "Illinois,Peoria,2024,2," + long_name + "B,4\n";
  std::string out, err, outline;
  ASSERT_EQ(store_.Admin({"import", "App", "Db", store_.WriteFile("names.csv", text), "--dimension",
                          "Geo=State,City", "--dimension", "Time=Year,Month", "--dimension", "Item",
                          "--measure", "Sales"},
                         "", &out, &err),
            0)
      << err;
  store_.Admin({"export-outline", "App", "Db"}, "", &outline);
  const std::string cut = "Shelf " + std::string(65, 'x');
  for (const std::string& want :
       {std::string("Alabama,Decatur (Alabama),"), std::string("Illinois,Decatur (Illinois),"),
        std::string("Illinois,Item (Illinois),"), std::string("2023,1 (2023),"),
        std::string("2024,1 (2024),"), std::string("Item,Desk 72''H,"), "Item," + cut + "~"}) {
    EXPECT_NE(outline.find(want), std::string::npos) << want << "\n" << outline;
  }
  // The two long names share their first 80 bytes but stay apart.
  const size_t first = outline.find("Item," + cut + "~");
  EXPECT_NE(outline.find("Item," + cut + "~", first + 1), std::string::npos);
  // The summary counts them and shows the first of each kind from the table itself.
  EXPECT_NE(out.find("7 member names were not unique and were qualified: by their parent (like "
                     "\"Decatur (Alabama)\")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("3 names the store cannot hold"), std::string::npos) << out;
  EXPECT_NE(out.find("were mapped (like \"Desk 72''H\")"), std::string::npos) << out;
  const std::string list_path = store_.dir() + "/App.Db.names.csv";
  EXPECT_NE(out.find("the changed names are listed in " + list_path), std::string::npos) << out;
  const std::string list = ReadFile(list_path);
  EXPECT_NE(list.find("\"Geo\",\"Decatur (Alabama)\",\"Decatur\",\"Alabama\",qualified\n"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("\"Item\",\"Desk 72''H\",\"Desk 72\"\"H\",\"Item\",mapped\n"),
            std::string::npos)
      << list;
}

// Without --dimension: a column of numbers with a few other values is refused with their
// lines; whole numbers in a column named like a period are members; the summary says why.
TEST_F(FlatTablesTest, AutoModeNeverGuessesSilently) {
  std::string text = "Shop,Year,Sales\n";
  for (int i = 0; i < 30; ++i) {
    text += std::string(i % 2 ? "Ashby" : "Brill") + "," + std::to_string(2020 + i % 3) + "," +
            (i == 7 || i == 20 ? "N/A" : std::to_string(i * 3)) + "\n";
  }
  std::string out, err;
  EXPECT_EQ(
      store_.Admin({"import", "App", "Db", store_.WriteFile("auto.csv", text)}, "", &out, &err), 1);
  EXPECT_NE(err.find("columns of numbers with a few other values (2; --measure COLUMN"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("auto.csv: line 9, column 3 (Sales): \"N/A\" is not a number, but 28 of"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("line 22, column 3 (Sales)"), std::string::npos) << err;
  // Given as the measure, the other values are refused as such; emptied, the table imports.
  for (size_t p; (p = text.find("N/A")) != std::string::npos;) text.replace(p, 3, "");
  ASSERT_EQ(
      store_.Admin({"import", "App", "Db", store_.WriteFile("auto2.csv", text)}, "", &out, &err), 0)
      << err;
  EXPECT_NE(out.find("column Shop: dimension (text)"), std::string::npos) << out;
  EXPECT_NE(out.find("column Year: dimension (whole numbers in a column named like a period)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("column Sales: measure (numbers)"), std::string::npos) << out;
}

}  // namespace
}  // namespace varsift::server
