// Reports whose sorts spill to temporary files: the same lines as with the default buffer and as a
// direct computation over the loaded cells, and a clear failure when the spill cannot be written.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "olap_api.h"
#include "report.h"
#include "servers_config.h"
#include "test_support.h"

namespace varsift::server {
namespace {

constexpr int kMonths = 12, kRegions = 4, kStates = 6, kFamilies = 5, kItems = 12;
constexpr int kBranches = kRegions * kStates, kProducts = kFamilies * kItems;
constexpr const char* kMonthNames[kMonths] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMeasureNames[2] = {"Sales", "Units"};

std::string State(int s) {
  return "S" + std::to_string(s / kStates) + "_" + std::to_string(s);
}
std::string Item(int p) {
  return "P" + std::to_string(p / kItems) + "_" + std::to_string(p);
}

// Period (time): quarters of months, and Growth = Dec / Jan. Measures (accounts): Sales, Units and
// AvgPrice = Sales / Units. Branch and Product (sparse) are additive.
std::string Outline() {
  std::string o = "parent,member,consolidation,storage,type\n,Period,,dense,time\n";
  for (int q = 0; q < 4; ++q) {
    o += "Period,Q" + std::to_string(q + 1) + ",+,,\n";
    for (int m = 3 * q; m < 3 * q + 3; ++m)
      o += "Q" + std::to_string(q + 1) + "," + kMonthNames[m] + ",+,,\n";
  }
  o += "Period,Growth,~,,\nGrowth,Dec,+,shared,\nGrowth,Jan,/,shared,\n";
  o += ",Measures,,dense,accounts\nMeasures,Sales,+,,\nMeasures,Units,~,,\n";
  o += "Measures,AvgPrice,~,,\nAvgPrice,Sales,+,shared,\nAvgPrice,Units,/,shared,\n";
  o += ",Branch,,sparse,\n";
  for (int r = 0; r < kRegions; ++r) o += "Branch,R" + std::to_string(r) + ",+,,\n";
  for (int s = 0; s < kBranches; ++s)
    o += "R" + std::to_string(s / kStates) + "," + State(s) + ",+,,\n";
  o += ",Product,,sparse,\n";
  for (int f = 0; f < kFamilies; ++f) o += "Product,F" + std::to_string(f) + ",+,,\n";
  for (int p = 0; p < kProducts; ++p)
    o += "F" + std::to_string(p / kItems) + "," + Item(p) + ",+,,\n";
  return o;
}

// The level-0 cells: whole numbers, so that every sum is exact whatever order it is taken in.
// About one cell in seven is missing; some Units are 0.
struct Cube {
  struct Cell {
    bool present = false;
    double value = 0;
  };
  // [month][measure][state][item]
  std::vector<Cell> cells = std::vector<Cell>(kMonths * 2 * kBranches * kProducts);
  Cell& at(int t, int x, int s, int p) {
    return cells[((t * 2 + x) * kBranches + s) * kProducts + p];
  }
  size_t count = 0;

  Cube() {
    std::mt19937 rng(2026);
    for (int t = 0; t < kMonths; ++t)
      for (int x = 0; x < 2; ++x)
        for (int s = 0; s < kBranches; ++s)
          for (int p = 0; p < kProducts; ++p) {
            uint32_t r = rng();
            if (r % 7 == 0) continue;
            at(t, x, s, p) = {true, x == 0 ? static_cast<double>(static_cast<int>(r % 1051) - 50)
                                           : static_cast<double>((r >> 11) % 21)};
            ++count;
          }
  }

  std::string Csv() {
    std::string d = "Period,Measures,Branch,Product,value\n";
    for (int t = 0; t < kMonths; ++t)
      for (int x = 0; x < 2; ++x)
        for (int s = 0; s < kBranches; ++s)
          for (int p = 0; p < kProducts; ++p) {
            const Cell& c = at(t, x, s, p);
            if (c.present) {
              d += std::string(kMonthNames[t]) + "," + kMeasureNames[x] + "," + State(s) + "," +
                   Item(p) + "," + FormatValue(c.value) + "\n";
            }
          }
    return d;
  }
};

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// Lowers the limit of open files for the life of the object.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t files) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = std::min(old_.rlim_cur, files);
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_;
};

// Limits the size of files the process writes; writing beyond it fails (EFBIG) instead of
// raising SIGXFSZ.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    lower.rlim_cur = std::min(old_.rlim_cur, bytes);
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_;
  void (*old_handler_)(int);
};

int32_t OnMessage(void* user, int32_t, int16_t level, const char*, const char* text) {
  if (level >= ESS_LEVEL_ERROR) *static_cast<std::string*>(user) = text;
  return 0;
}

// The driver's form of the level-0 report, with the rows across the order the cells are stored in.
constexpr const char* kLevel0Script =
    "{TABDELIMIT}{SUPALL}{ROWREPEAT}{DECIMAL VARIABLE}\n"
    "<ROW (\"Branch\", \"Product\", \"Period\", \"Measures\")\n"
    "<LINK ( <IDESCENDANTS ( \"Branch\" ) AND <DIMBOTTOM ( \"Branch\" ))\n"
    "<LINK ( <IDESCENDANTS ( \"Product\" ) AND <DIMBOTTOM ( \"Product\" ))\n"
    "<LINK ( <IDESCENDANTS ( \"Period\" ) AND <DIMBOTTOM ( \"Period\" ))\n"
    "<LINK ( <IDESCENDANTS ( \"Measures\" ) AND <DIMBOTTOM ( \"Measures\" ))\n"
    "!";

// Every market and period over all products: the Period fold (Growth), then the Measures fold
// (AvgPrice) over the totals, each through its own sort.
constexpr const char* kRatioScript =
    "<ROW (\"Branch\", \"Period\", \"Measures\")\n"
    "<IDESCENDANTS \"Branch\" <IDESCENDANTS \"Period\" \"Sales\" \"Units\" \"AvgPrice\" !";

// Small enough that every sort of either report writes many runs.
constexpr const char* kSmallBuffer = "4K";

class ReportSpillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cube_ = new Cube();
    store_ = new testing::TempStore();
    store_->Admin({"create-app", "App"});
    store_->Admin({"create-db", "App", "Big"});
    std::string err;
    ASSERT_EQ(store_->Admin({"load-outline", "App", "Big", store_->WriteFile("o.csv", Outline())},
                            "", nullptr, &err),
              0)
        << err;
    ASSERT_EQ(store_->Admin({"load-data", "App", "Big", store_->WriteFile("d.csv", cube_->Csv())},
                            "", nullptr, &err),
              0)
        << err;
    store_->Admin({"add-user", "analyst"}, "pw-analyst\n");
    store_->Admin({"grant", "analyst", "App", "Big", "read"});
  }
  static void TearDownTestSuite() {
    delete store_;
    delete cube_;
  }

  void SetUp() override {
    ::setenv(kStoreEnv, store_->path().c_str(), 1);
    EssInitInfo init{ESS_API_VERSION_60, &message_, OnMessage};
    ASSERT_EQ(EssInit(&init, &inst_), 0);
    ASSERT_EQ(EssLogin(inst_, "localhost", "analyst", "pw-analyst", nullptr, nullptr, &ctx_), 0)
        << message_;
    ASSERT_EQ(EssSetActive(ctx_, "App", "Big", nullptr), 0) << message_;
  }
  void TearDown() override {
    EssLogout(ctx_);
    EssTerm(inst_);
  }

  // The whole output of a script with the given sort buffer setting (null: the default), or
  // "status N: message".
  std::string Report(const char* script, const char* sort_buffer) {
    ScopedEnv env(kSortBufferEnv, sort_buffer);
    message_.clear();
    EssStatus s = EssReport(ctx_, 1, 0, script);
    if (s != 0) return "status " + std::to_string(s) + ": " + message_;
    std::string out;
    char* piece = nullptr;
    while ((s = EssGetString(ctx_, &piece)) == 0 && piece) {
      out += piece;
      EssFree(inst_, piece);
    }
    EXPECT_EQ(s, 0) << message_;
    return out;
  }

  static Cube* cube_;
  static testing::TempStore* store_;
  std::string message_;
  EssInstance inst_ = 0;
  EssContext ctx_ = 0;
};
Cube* ReportSpillTest::cube_ = nullptr;
testing::TempStore* ReportSpillTest::store_ = nullptr;

// Compares two outputs line by line and names the first line that differs.
void ExpectSameLines(const std::string& got, const std::string& want, const char* what) {
  size_t pos = 0, line = 1;
  while (pos < got.size() && pos < want.size()) {
    size_t g = got.find('\n', pos), w = want.find('\n', pos);
    if (g != w || got.compare(pos, g - pos, want, pos, w - pos) != 0) {
      ADD_FAILURE() << what << ", line " << line << ": \"" << got.substr(pos, g - pos)
                    << "\" instead of \"" << want.substr(pos, w - pos) << "\"";
      return;
    }
    pos = g + 1;
    ++line;
  }
  EXPECT_EQ(got.size(), want.size()) << what << ": outputs differ in length after line " << line;
}

std::string Level0Expected(Cube& cube) {
  std::string out;
  for (int s = 0; s < kBranches; ++s)
    for (int p = 0; p < kProducts; ++p)
      for (int t = 0; t < kMonths; ++t)
        for (int x = 0; x < 2; ++x) {
          const Cube::Cell& c = cube.at(t, x, s, p);
          if (!c.present) continue;
          out += State(s) + "\t" + Item(p) + "\t" + kMonthNames[t] + "\t" + kMeasureNames[x] +
                 "\t" + FormatValue(c.value) + "\n";
        }
  return out;
}

std::string RatioExpected(Cube& cube) {
  using Value = Cube::Cell;
  auto ratio = [](Value a, Value b) {
    return a.present && b.present && b.value != 0 ? Value{true, a.value / b.value} : Value{};
  };
  // Sales or Units over a range of states and months, all products.
  auto total = [&](int x, int s0, int s1, int t0, int t1) {
    Value v;
    for (int s = s0; s < s1; ++s)
      for (int t = t0; t < t1; ++t)
        for (int p = 0; p < kProducts; ++p) {
          const Value& c = cube.at(t, x, s, p);
          if (c.present) v = {true, v.value + c.value};
        }
    return v;
  };
  struct Range {
    std::string name;
    int first, end;
  };
  std::vector<Range> markets = {{"Branch", 0, kBranches}};
  for (int r = 0; r < kRegions; ++r) {
    markets.push_back({"R" + std::to_string(r), r * kStates, (r + 1) * kStates});
    for (int s = r * kStates; s < (r + 1) * kStates; ++s) markets.push_back({State(s), s, s + 1});
  }
  std::vector<Range> periods = {{"Period", 0, kMonths}};
  for (int q = 0; q < 4; ++q) {
    periods.push_back({"Q" + std::to_string(q + 1), 3 * q, 3 * q + 3});
    for (int t = 3 * q; t < 3 * q + 3; ++t) periods.push_back({kMonthNames[t], t, t + 1});
  }
  periods.push_back({"Growth", -1, -1});
  std::string out;
  for (const Range& m : markets) {
    for (const Range& y : periods) {
      std::array<Value, 2> v;  // Sales, Units at this market and period
      for (int x = 0; x < 2; ++x) {
        v[x] = y.first >= 0
                   ? total(x, m.first, m.end, y.first, y.end)
                   : ratio(total(x, m.first, m.end, 11, 12), total(x, m.first, m.end, 0, 1));
      }
      const std::pair<const char*, Value> lines[] = {
          {"Sales", v[0]}, {"Units", v[1]}, {"AvgPrice", ratio(v[0], v[1])}};
      for (const auto& [measure, value] : lines) {
        if (value.present)
          out += m.name + "\t" + y.name + "\t" + measure + "\t" + FormatValue(value.value) + "\n";
      }
    }
  }
  return out;
}

TEST_F(ReportSpillTest, SpilledReportsMatchTheDefaultBufferAndADirectComputation) {
  ASSERT_GT(cube_->count, 25000u);
  struct Case {
    const char* name;
    const char* script;
    std::string (*expected)(Cube&);
  } cases[] = {
      {"level-0 report", kLevel0Script, Level0Expected},
      {"report over non-additive parents", kRatioScript, RatioExpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.expected(*cube_);
    const std::string whole = Report(c.script, nullptr);
    ExpectSameLines(whole, expected, "default buffer against the direct computation");
    // The smallest buffer writes thousands of runs; a sort keeps only a few of them open at once.
    ScopedFileLimit files(256);
    for (const char* buffer : {"512", kSmallBuffer, "64K"}) {
      ExpectSameLines(Report(c.script, buffer), whole,
                      (std::string("buffer ") + buffer + " against the default").c_str());
    }
  }
}

TEST_F(ReportSpillTest, UnwritableTemporaryFilesFailTheSpillingReportOnly) {
  const std::string missing = store_->dir() + "/no-such-folder";
  const std::string file = store_->WriteFile("plain-file", "x");
  struct Case {
    std::string tmpdir;
    rlim_t file_size;  // limit on the size of a file written, standing in for a full disk
    std::string message;
  } cases[] = {
      {missing, RLIM_INFINITY, "cannot create a temporary sort file in " + missing + ": "},
      {file, RLIM_INFINITY, "cannot create a temporary sort file in " + file + ": "},
      // Runs of the small buffer (4 KiB) fit; merged runs do not.
      {store_->dir(), 8 << 10, "cannot write a temporary sort file in " + store_->dir() + ": "},
  };
  for (const char* script : {kLevel0Script, kRatioScript}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message);
      ScopedEnv tmp("TMPDIR", c.tmpdir.c_str());
      ScopedEnv small(kSortBufferEnv, kSmallBuffer);
      message_.clear();
      {
        ScopedFileSizeLimit limit(c.file_size);
        EXPECT_EQ(EssReport(ctx_, 1, 0, script), ESS_STS_INTERNAL);
      }
      EXPECT_EQ(message_.rfind(c.message, 0), 0u) << message_;
      // Nothing of the report is handed out.
      char* piece = reinterpret_cast<char*>(1);
      EXPECT_EQ(EssGetString(ctx_, &piece), 0);
      EXPECT_EQ(piece, nullptr);
    }
    // Within the default buffer nothing is written, so the folder does not matter.
    ScopedEnv tmp("TMPDIR", missing.c_str());
    EXPECT_NE(Report(script, nullptr).rfind("status", 0), 0u) << message_;
  }
}

TEST_F(ReportSpillTest, BadSortBufferSettingsAreRefused) {
  for (const char* setting : {"0", "abc", "12Q", "-5", "4 K", "99999999999999999999G"}) {
    EXPECT_EQ(
        Report(kRatioScript, setting)
            .rfind("status 1002: " + std::string(kSortBufferEnv) + " is \"" + setting + "\"", 0),
        0u)
        << setting;
  }
  // A buffer larger than the memory there is fails the report instead of the process.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(Report(kRatioScript, "1000000G").rfind("status 1010: out of memory", 0), 0u);
#endif
  EXPECT_EQ(Report(kRatioScript, "1m"), Report(kRatioScript, "1048576"));
}

}  // namespace
}  // namespace varsift::server
