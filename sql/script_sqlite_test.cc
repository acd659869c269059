// The script run on SQLite against siftcore on the same small cubes: the same exception cells,
// levels, measures and expected values, for the default and the robust fit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "input/input_files_testing.h"
#include "script_writer.h"
#include "sql_testing.h"
#include "test_support.h"

namespace {

using siftsql_testing::RandomCube;
using siftsql_testing::ResultRows;

class Db {
 public:
  Db() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~Db() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  // Rows of a query, each field as text ("" for NULL), tab-joined.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        r.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Loads the cube's fact rows into SQLite, runs the script and returns the result rows and
// the keys of the cells whose level turns on float rounding.
std::pair<ResultRows, std::set<std::string>> runOnSqlite(const RandomCube& cube,
                                                         const siftsql::FitSettings& fit) {
  Db db;
  db.exec(cube.createFactTable("TEXT", "REAL") + ";\n" + cube.insertFacts());
  std::ostringstream script;
  siftsql::ScriptOptions options;
  options.boundaryRows = true;
  siftsql::writeScript(cube.desc(), fit, siftsql::Dialect(siftsql::DialectId::kSqlite), options,
                       script);
  db.exec(script.str());
  std::string cols;
  for (const auto& d : cube.desc().dims) cols += "\"" + d.name + "\", ";
  return {ResultRows::fromQuery(
              db.rows("SELECT " + cols + "level, measure, expected FROM sift_result"), cube.dims()),
          ResultRows::keys(db.rows("SELECT " + cols + "x FROM sift_boundary"), cube.dims())};
}

struct Case {
  const char* name;
  std::vector<int> levels;  // per dimension, levels below "All"
  int leavesPerParent;
  double fill;  // share of the leaf cells present
  unsigned seed;
};

const Case kCubes[] = {
    {"two dims, a hierarchy, zeros and gaps", {2, 1}, 4, 0.7, 11},
    {"three dims, deeper hierarchies", {3, 2, 1}, 3, 0.5, 12},
    {"four dims, sparse", {2, 1, 2, 1}, 3, 0.3, 13},
};

struct Fit {
  const char* name;
  siftsql::FitSettings settings;
  std::vector<std::string> kernelArgs;
};

std::vector<Fit> fits() {
  siftsql::FitSettings def, robust, robust3, def2;
  robust.robust = true;
  robust3.robust = true;
  robust3.sweeps = 3;
  def2.sweeps = 2;
  return {{"default", def, {}},
          {"robust", robust, {"-robust"}},
          {"robust, three sweeps", robust3, {"-robust", "-maxIter", "3"}},
          {"default, two sweeps", def2, {"-maxIter", "2"}}};
}

TEST(ScriptSqliteTest, SameExceptionsAsTheKernel) {
  size_t rowsSeen = 0;
  int boundaryCells = 0;
  for (const Case& c : kCubes) {
    RandomCube cube(c.levels, c.leavesPerParent, c.fill, c.seed);
    for (const Fit& f : fits()) {
      SCOPED_TRACE(std::string(c.name) + ", " + f.name);
      ResultRows kernel = cube.runKernel(f.kernelArgs);
      rowsSeen += kernel.size();
      const auto sql = runOnSqlite(cube, f.settings);
      boundaryCells += kernel.expectSame(sql.first, sql.second);
    }
  }
  EXPECT_GT(rowsSeen, 0u) << "the planted cells are exceptions";
  RecordProperty("exception_rows", static_cast<int>(rowsSeen));
  RecordProperty("cells_differing_at_a_boundary", boundaryCells);
}

}  // namespace
