#include "consolidation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "olap_api.h"
#include "report.h"
#include "servers_config.h"
#include "store.h"
#include "test_support.h"

namespace varsift::server {
namespace {

// Inputs A, B, Zero and Gap (which holds no cell) are combined under the Tests parents through
// shared instances, one operator case each. Price never consolidates. Period has an additive
// quarter and a non-additive Growth (Feb / Jan); Branch is additive.
constexpr const char* kOutline =
    "parent,member,alias,consolidation,storage,type,formula\n"
    ",Measures,,,dense,accounts,\n"
    "Measures,Inputs,,~,label,,\n"
    "Inputs,A,,+,,,\n"
    "Inputs,B,,+,,,\n"
    "Inputs,Zero,,+,,,\n"
    "Inputs,Gap,,+,,,\"A * 2;\"\n"
    "Measures,Price,,^,,,\n"
    "Measures,Tests,,~,label,,\n"
    "Tests,PAdd,,+,,,\n"
    "PAdd,A,,+,shared,,\n"
    "PAdd,B,,+,shared,,\n"
    "Tests,PSub,,+,,,\n"
    "PSub,A,,+,shared,,\n"
    "PSub,B,,-,shared,,\n"
    "Tests,PSubFirst,,+,,,\n"
    "PSubFirst,B,,-,shared,,\n"
    "PSubFirst,A,,+,shared,,\n"
    "Tests,PMul,,+,,,\"A + B;\"\n"
    "PMul,A,,+,shared,,\n"
    "PMul,B,,*,shared,,\n"
    "Tests,PMulFirst,,+,,,\n"
    "PMulFirst,B,,*,shared,,\n"
    "PMulFirst,A,,+,shared,,\n"
    "Tests,PDiv,,+,,,\n"
    "PDiv,A,,+,shared,,\n"
    "PDiv,B,,/,shared,,\n"
    "Tests,PPct,,+,,,\n"
    "PPct,B,,+,shared,,\n"
    "PPct,A,,%,shared,,\n"
    "Tests,PIgnore,,+,,,\n"
    "PIgnore,A,,+,shared,,\n"
    "PIgnore,B,,~,shared,,\n"
    "Tests,PNever,,+,,,\n"
    "PNever,A,,+,shared,,\n"
    "PNever,B,,^,shared,,\n"
    "Tests,PGapAdd,,+,,,\n"
    "PGapAdd,Gap,,+,shared,,\n"
    "PGapAdd,A,,+,shared,,\n"
    "PGapAdd,Gap,,-,shared,,\n"
    "Tests,PGapMul,,+,,,\n"
    "PGapMul,A,,+,shared,,\n"
    "PGapMul,Gap,,*,shared,,\n"
    "Tests,PGapMulAdd,,+,,,\n"
    "PGapMulAdd,A,,+,shared,,\n"
    "PGapMulAdd,Gap,,*,shared,,\n"
    "PGapMulAdd,B,,+,shared,,\n"
    "Tests,PGapDiv,,+,,,\n"
    "PGapDiv,A,,+,shared,,\n"
    "PGapDiv,Gap,,/,shared,,\n"
    "Tests,PDivZero,,+,,,\n"
    "PDivZero,A,,+,shared,,\n"
    "PDivZero,Zero,,/,shared,,\n"
    "Tests,PPctZero,,+,,,\n"
    "PPctZero,A,,+,shared,,\n"
    "PPctZero,Zero,,%,shared,,\n"
    "Tests,PZeroDiv,,+,,,\n"
    "PZeroDiv,Zero,,+,shared,,\n"
    "PZeroDiv,A,,/,shared,,\n"
    "Tests,PAllGap,,+,,,\n"
    "PAllGap,Gap,,*,shared,,\n"
    "Tests,PCancel,,+,,,\n"
    "PCancel,A,,+,shared,,\n"
    "PCancel,A,,-,shared,,\n"
    "Tests,PNested,,+,,,\n"
    "PNested,PSub,,+,shared,,\n"
    "PNested,PMul,,*,shared,,\n"
    "Tests,PAddOfMul,,+,,,\n"
    "PAddOfMul,A,,+,shared,,\n"
    "PAddOfMul,PMul,,+,shared,,\n"
    "Tests,PLabel,,+,label,,\n"
    "PLabel,PMul,,+,shared,,\n"
    "PLabel,A,,+,shared,,\n"
    ",Period,,,dense,time,\n"
    "Period,Q1,,+,,,\n"
    "Q1,Jan,,+,,,\n"
    "Q1,Feb,,+,,,\n"
    "Period,Growth,,~,,,\n"
    "Growth,Feb,,+,shared,,\n"
    "Growth,Jan,,/,shared,,\n"
    ",Branch,,,sparse,,\n"
    "Branch,Eden,,+,,,\n"
    "Eden,ML,,+,,,\n"
    "Eden,FH,,+,,,\n";

// Level-0 values of A and B by month (Jan, Feb) and state (ML, FH).
constexpr double kA[2][2] = {{10, 3}, {6, 2}};
constexpr double kB[2][2] = {{4, 5}, {5, 0}};

std::string Data() {
  std::string d = "Measures,Period,Branch,value\n";
  const char* months[] = {"Jan", "Feb"};
  const char* states[] = {"ML", "FH"};
  for (int t = 0; t < 2; ++t) {
    for (int s = 0; s < 2; ++s) {
      auto cell = [&](const char* m, double v) {
        d += std::string(m) + "," + months[t] + "," + states[s] + "," + FormatValue(v) + "\n";
      };
      cell("A", kA[t][s]);
      cell("B", kB[t][s]);
    }
  }
  return d + "Zero,Jan,ML,0\nPrice,Jan,ML,7\nPrice,Feb,ML,8\n";
}

class ConsolidationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new testing::TempStore();
    store_->Admin({"create-app", "App"});
    store_->Admin({"create-db", "App", "Ops"});
    std::string err;
    ASSERT_EQ(store_->Admin({"load-outline", "App", "Ops", store_->WriteFile("o.csv", kOutline)},
                            "", nullptr, &err),
              0)
        << err;
    ASSERT_EQ(store_->Admin({"load-data", "App", "Ops", store_->WriteFile("d.csv", Data())}, "",
                            nullptr, &err),
              0)
        << err;
    store_->Admin({"add-user", "analyst"}, "pw-analyst\n");
    store_->Admin({"grant", "analyst", "App", "Ops", "read"});
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  void SetUp() override {
    ::setenv(kStoreEnv, store_->path().c_str(), 1);
    EssInitInfo init{ESS_API_VERSION_60, nullptr, nullptr};
    ASSERT_EQ(EssInit(&init, &inst_), 0);
    ASSERT_EQ(EssLogin(inst_, "localhost", "analyst", "pw-analyst", nullptr, nullptr, &ctx_), 0);
    ASSERT_EQ(EssSetActive(ctx_, "App", "Ops", nullptr), 0);
  }
  void TearDown() override {
    EssLogout(ctx_);
    EssTerm(inst_);
  }

  // The whole output of a script, or "status N".
  std::string Report(const std::string& script) {
    EssStatus s = EssReport(ctx_, 1, 0, script.c_str());
    if (s != 0) return "status " + std::to_string(s);
    std::string out;
    char* piece = nullptr;
    while ((s = EssGetString(ctx_, &piece)) == 0 && piece) {
      out += piece;
      EssFree(inst_, piece);
    }
    EXPECT_EQ(s, 0);
    return out;
  }

  static testing::TempStore* store_;
  EssInstance inst_ = 0;
  EssContext ctx_ = 0;
};
testing::TempStore* ConsolidationTest::store_ = nullptr;

// "" stands for missing: the report writes no line.
std::string Line(double v) {
  return FormatValue(v) + "\n";
}

TEST_F(ConsolidationTest, EachOperatorFoldsChildrenInOutlineOrder) {
  // A = 10, B = 4, Zero = 0, Gap missing (Jan, ML).
  struct Case {
    const char* member;
    std::string value;
  } cases[] = {
      {"PAdd", Line(10 + 4)},
      {"PSub", Line(10 - 4)},
      {"PSubFirst", Line(-4 + 10)},  // missing - B is -B
      {"PMul", Line(10 * 4)},        // the stored formula is not computed
      {"PMulFirst", Line(10)},       // missing * B stays missing, then + A
      {"PDiv", Line(10.0 / 4)},
      {"PPct", Line(4.0 / 10 * 100)},
      {"PIgnore", Line(10)},
      {"PNever", Line(10)},
      {"PGapAdd", Line(10)},    // + and - skip a missing child
      {"PGapMul", ""},          // A * missing
      {"PGapMulAdd", Line(4)},  // (A * missing) + B
      {"PGapDiv", ""},
      {"PDivZero", ""},  // division by zero gives missing
      {"PPctZero", ""},
      {"PZeroDiv", Line(0)},  // 0 / A is a value
      {"PAllGap", ""},        // only missing children
      {"PCancel", Line(0)},   // A - A is a value
      {"PNested", Line((10 - 4) * (10 * 4))},
      {"PAddOfMul", Line(10 + 10 * 4)},
      {"PLabel", Line(10 * 4)},  // a label-only parent shows its first child
      {"Gap", ""},               // a formula without stored data: missing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Report(std::string("\"Jan\" \"ML\" \"") + c.member + "\" !"), c.value) << c.member;
  }
}

// A sum of A or B over months (2: Q1) and states (2: Eden).
double Sum(const double (&v)[2][2], int month, int state) {
  double r = 0;
  for (int t = 0; t < 2; ++t) {
    for (int s = 0; s < 2; ++s) {
      if ((month == 2 || month == t) && (state == 2 || state == s)) r += v[t][s];
    }
  }
  return r;
}

TEST_F(ConsolidationTest, DimensionsConsolidateInTurnAccountsLast) {
  // Branch sums first, then Period (Growth = Feb / Jan) folds, then Measures folds over those.
  auto a = [](int t, int s) { return Sum(kA, t, s); };
  auto b = [](int t, int s) { return Sum(kB, t, s); };
  auto growth = [](const double(&v)[2][2], int s) { return Sum(v, 1, s) / Sum(v, 0, s); };
  const int kML = 0, kFH = 1, kEden = 2;
  std::string expected;
  const std::pair<const char*, int> months[] = {{"Q1", 2}, {"Jan", 0}, {"Feb", 1}};
  const std::pair<const char*, int> states[] = {{"Eden", kEden}, {"ML", kML}, {"FH", kFH}};
  for (const auto& [month, t] : months) {
    for (const auto& [state, s] : states) {
      expected += std::string(month) + "\t" + state + "\t" + Line(a(t, s) * b(t, s));
    }
  }
  EXPECT_EQ(
      Report("\"PMul\" <ROW (\"Period\", \"Branch\") <ICHILDREN \"Q1\" <ICHILDREN \"Eden\" !"),
      expected);  // Feb, FH: 2 * 0 is a value
  struct Case {
    const char* cell;
    std::string value;
  } cases[] = {
      {"\"PMul\" \"Growth\" \"ML\"", Line(growth(kA, kML) * growth(kB, kML))},
      {"\"PMul\" \"Growth\" \"Eden\"", Line(growth(kA, kEden) * growth(kB, kEden))},
      {"\"PAdd\" \"Growth\" \"Eden\"", Line(growth(kA, kEden) + growth(kB, kEden))},
      {"\"A\" \"Growth\" \"ML\"", Line(growth(kA, kML))},
      {"\"PPct\" \"Growth\" \"ML\"", Line(growth(kB, kML) / growth(kA, kML) * 100)},
      {"\"PDiv\" \"Feb\" \"FH\"", ""},  // B is 0 there
      {"\"PDiv\" \"Feb\" \"Eden\"", Line(a(1, kEden) / b(1, kEden))},
      {"\"PDiv\" \"Q1\" \"FH\"", Line(a(2, kFH) / b(2, kFH))},
      // Price never consolidates: a value only where every other member is level 0.
      {"\"Price\" \"Jan\" \"ML\"", Line(7)},
      {"\"Price\" \"Q1\" \"ML\"", ""},
      {"\"Price\" \"Jan\" \"Eden\"", ""},
      {"\"Measures\" \"Jan\" \"ML\"", ""},  // every child is ~ or ^
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Report(std::string(c.cell) + " !"), c.value) << c.cell;
  }
  // The rule for Price holds in rows as well.
  EXPECT_EQ(Report("\"ML\" <ROW (\"Period\", \"Measures\") <ICHILDREN \"Q1\" \"Price\" \"PAdd\" !"),
            "Q1\tPAdd\t" + Line(a(2, kML) + b(2, kML)) + "Jan\tPrice\t7\n" + "Jan\tPAdd\t" +
                Line(a(0, kML) + b(0, kML)) + "Feb\tPrice\t8\n" + "Feb\tPAdd\t" +
                Line(a(1, kML) + b(1, kML)));
}

TEST_F(ConsolidationTest, LevelZeroReportIsUnchangedByNonAdditiveParents) {
  EXPECT_EQ(Report("{tabdelimit}\"A\"\n<ROW (\"Branch\", \"Period\")\n"
                   "<LINK ( <IDESCENDANTS ( \"Branch\" ) AND  <DIMBOTTOM ( \"Branch\" ))\n"
                   "<LINK ( <IDESCENDANTS ( \"Period\" ) AND  <DIMBOTTOM ( \"Period\" ))\n!"),
            "ML\tJan\t10\nML\tFeb\t6\nFH\tJan\t3\nFH\tFeb\t2\n");
}

// A cell's value straight from the definition: the last dimension of ConsolidationOrder that
// stands at an upper-level member folds its children, each computed the same way.
class Reference {
 public:
  Reference(const Outline& o, const std::map<std::vector<int32_t>, double>& cells)
      : o_(o), cells_(cells), order_(ConsolidationOrder(o)) {}

  CellValue Value(std::vector<int32_t> cell) const {
    int consolidated = 0;
    for (int32_t m : cell) consolidated += o_.members[m].first_child >= 0;
    for (int32_t m : cell) {
      if (o_.members[m].consolidation == ESS_CONSOL_NEVER &&
          consolidated - (o_.members[m].first_child >= 0) > 0) {
        return {};
      }
    }
    return Fold(cell);
  }

 private:
  CellValue Fold(std::vector<int32_t>& cell) const {
    for (auto p = order_.rbegin(); p != order_.rend(); ++p) {
      const int32_t m = cell[*p];
      if (o_.members[m].first_child < 0) continue;
      CellValue r;
      for (int32_t c = o_.members[m].first_child; c >= 0; c = o_.members[c].next_sibling) {
        cell[*p] = o_.members[c].is_shared() ? o_.members[c].base : c;
        r = ConsolidateChild(o_.members[c].consolidation, r, Fold(cell));
      }
      cell[*p] = m;
      return r;
    }
    auto it = cells_.find(cell);
    return it == cells_.end() ? CellValue{} : CellValue{true, it->second};
  }

  const Outline& o_;
  const std::map<std::vector<int32_t>, double>& cells_;
  std::vector<int> order_;
};

// A random cube: outline and data files, and the cells loaded (member names and value).
struct RandomCube {
  std::string outline = "parent,member,consolidation,storage,type\n";
  std::string data;
  std::vector<std::pair<std::vector<std::string>, double>> loaded;
};

// Every operator and shared level-0 members in four dimensions (sparse, dense, time, accounts);
// the dimensions in the seed's bit mask only add and subtract.
RandomCube MakeRandomCube(unsigned seed) {
  const char* kOps[] = {"+", "-", "-", "~", "*", "/", "%", "*", "/", "%", "^"};
  const char* kDims[][2] = {
      {"sparse", ""}, {"dense", ""}, {"dense", "time"}, {"dense", "accounts"}};
  std::mt19937 rng(seed);
  RandomCube cube;
  std::string& outline = cube.outline;
  std::vector<std::vector<std::string>> leaves(4);
  for (int d = 0; d < 4; ++d) {
    const std::string dim = "D" + std::to_string(d);
    outline += "," + dim + ",," + kDims[d][0] + "," + kDims[d][1] + "\n";
    int count = 0;
    std::vector<std::pair<std::string, std::vector<std::string>>> parents;  // and their children
    // Members below `parent`, up to three levels down.
    auto grow = [&](auto&& self, const std::string& parent, int depth) -> void {
      int children = depth == 0 ? 3 : rng() % 2 ? 0 : 2 + static_cast<int>(rng() % 2);
      if (depth >= 3) children = 0;
      if (children == 0 && depth > 0) leaves[d].push_back(parent);
      const size_t me = parents.size();
      if (children > 0) parents.push_back({parent, {}});
      for (int c = 0; c < children; ++c) {
        std::string name = dim + "m" + std::to_string(++count);
        // A first child that adds, so that most folds have a value. Dimensions in the seed's
        // mask only add and subtract.
        const char* op = kOps[rng() % ((seed >> d) & 1 ? 4 : std::size(kOps))];
        outline += parent + "," + name + "," + (c == 0 ? "+" : op) + ",,\n";
        parents[me].second.push_back(name);
        self(self, name, depth + 1);
      }
    };
    grow(grow, dim, 0);
    // Shared instances of level-0 members as further children of some parents.
    for (const auto& [parent, children] : parents) {
      const std::string& leaf = leaves[d][rng() % leaves[d].size()];
      if (rng() % 3 || std::find(children.begin(), children.end(), leaf) != children.end()) {
        continue;
      }
      const char* op = kOps[rng() % ((seed >> d) & 1 ? 4 : std::size(kOps))];
      outline += parent + "," + leaf + "," + op + ",shared,\n";
    }
  }
  std::string& data = cube.data;
  data = "D0,D1,D2,D3,value\n";
  for (const auto& a : leaves[0])
    for (const auto& b : leaves[1])
      for (const auto& c : leaves[2])
        for (const auto& e : leaves[3]) {
          if (rng() % 2) continue;
          double v = static_cast<double>(static_cast<int>(rng() % 8) - 2);
          data += a + "," + b + "," + c + "," + e + "," + FormatValue(v) + "\n";
          cube.loaded.push_back({{a, b, c, e}, v});
        }
  return cube;
}

// The lines a report of every member of the cross product shows, in row order, as the
// reference computes them: (member names each followed by a tab, value).
std::vector<std::pair<std::string, double>> ExpectedLines(const Outline& o, const ReportQuery& q,
                                                          const Reference& ref) {
  std::vector<std::pair<std::string, double>> expected;
  std::vector<size_t> at(4, 0);
  while (true) {
    std::vector<int32_t> cell(4);
    std::string names;
    for (int d = 0; d < 4; ++d) {
      cell[d] = q.rows[d][at[d]];
      names += o.members[cell[d]].name + "\t";
    }
    CellValue v = ref.Value(cell);
    if (v.present) expected.push_back({names, v.value});
    int d = 3;
    while (d >= 0 && ++at[d] == q.rows[d].size()) at[d--] = 0;
    if (d < 0) break;
  }
  return expected;
}

// Random outlines in which additive and non-additive dimensions alternate in the consolidation
// order: every member of the cross product, as a report computes it, against the reference.
TEST(ConsolidationRandomTest, ReportsMatchTheDefinitionOnRandomCubes) {
  for (unsigned seed = 0; seed < 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomCube cube = MakeRandomCube(seed);
    const std::string& outline = cube.outline;
    const std::string& data = cube.data;
    testing::TempStore store;
    std::string err;
    store.Admin({"create-app", "App"});
    store.Admin({"create-db", "App", "Rnd"});
    ASSERT_EQ(store.Admin({"load-outline", "App", "Rnd", store.WriteFile("o.csv", outline)}, "",
                          nullptr, &err),
              0)
        << err << outline;
    ASSERT_EQ(
        store.Admin({"load-data", "App", "Rnd", store.WriteFile("d.csv", data)}, "", nullptr, &err),
        0)
        << err;
    Status s;
    auto st = Store::Open(store.path(), Store::Mode::kOpenExisting, &s);
    ASSERT_TRUE(st) << s.message;
    auto db = st->FindDb("App", "Rnd", &s);
    ASSERT_TRUE(db) << s.message;
    auto o = st->LoadOutline(*db, &s);
    ASSERT_TRUE(o) << s.message;
    std::map<std::vector<int32_t>, double> cells;
    for (const auto& [names, v] : cube.loaded) {
      std::vector<int32_t> cell;
      for (const auto& n : names) cell.push_back(o->Find(n));
      cells[cell] = v;
    }
    std::vector<ReportQuery> reports;
    s = ParseReport(
        "<ROW (D0, D1, D2, D3) <IDESCENDANTS D0 <IDESCENDANTS D1 <IDESCENDANTS D2 "
        "<IDESCENDANTS D3 !",
        *o, &reports);
    ASSERT_TRUE(s.ok()) << s.message;
    ASSERT_TRUE(st->BeginRead().ok());
    auto output = ReportOutput::Run(*st, *db, o, reports, &s);
    st->Rollback();
    ASSERT_TRUE(output) << s.message;

    // Expected lines in row order, each value as a number.
    const std::vector<std::pair<std::string, double>> expected =
        ExpectedLines(*o, reports[0], Reference(*o, cells));
    std::string text, piece;
    do {
      ASSERT_TRUE(output->NextPiece(1 << 16, &piece).ok());
      text += piece;
    } while (!piece.empty());
    // Up to the first line that differs.
    size_t line = 0, pos = 0;
    for (; pos < text.size(); ++line) {
      size_t end = text.find('\n', pos);
      size_t tab = text.rfind('\t', end);
      ASSERT_LT(line, expected.size()) << "extra line " << text.substr(pos, end - pos);
      const auto& [names, value] = expected[line];
      double got = std::strtod(text.c_str() + tab + 1, nullptr);
      if (text.compare(pos, tab + 1 - pos, names) != 0 ||
          std::abs(got - value) > 1e-6 * std::max(1.0, std::abs(value))) {
        ADD_FAILURE() << "line " << line + 1 << ": " << text.substr(pos, end - pos) << " expected "
                      << names << value;
        break;
      }
      pos = end + 1;
    }
    if (pos >= text.size()) {
      EXPECT_EQ(line, expected.size());
    }
  }
}

}  // namespace
}  // namespace varsift::server
