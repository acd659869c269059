// siftsql as a process: the script it writes is the library's for the same description, and a
// defective command line is refused with a message and status 2.
#include <gtest/gtest.h>

#include <sstream>

#include "script_writer.h"
#include "test_support.h"

namespace {

using varsift::testing::readFile;
using varsift::testing::runProgram;

// Runs the built siftsql program with a full command line and checks that the script file it
// writes matches, byte for byte, what writeScript produces for the same cube, fit settings and
// PostgreSQL dialect. It then runs defective argument lists and expects status 2 with the named
// message on standard error.
std::string siftsql() {
  return varsift::testing::builtProgram("sql/siftsql");
}

TEST(SiftsqlProcessTest, WritesTheLibrarysScriptAndRefusesDefects) {
  varsift::testing::ScratchDir dir;
  const std::string out = dir.file("script.sql");
  auto r = runProgram(siftsql(), {"--dialect", "postgresql", "--table", "sales.facts", "--measure",
                                  "amount", "--dim", "Shop=region,city,shop", "--dim", "Item=item",
                                  "--robust", "--sweeps", "3", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  siftsql::CubeDesc cube{
      "sales.facts", "amount", {{"Shop", {"region", "city", "shop"}}, {"Item", {"item"}}}};
  siftsql::FitSettings fit;
  fit.robust = true;
  fit.sweeps = 3;
  std::ostringstream expected;
  // The {} gives default ScriptOptions (prefix sift_, no boundary table), since the command line
  // above sets neither.
  siftsql::writeScript(cube, fit, siftsql::Dialect(siftsql::DialectId::kPostgres), {}, expected);
  EXPECT_EQ(readFile(out), expected.str());
  // No file named as the output plus ".tmp" may remain after a successful run.
  EXPECT_FALSE(varsift::testing::fileExists(out + ".tmp"));

  const std::vector<std::string> base = {"--table", "f", "--measure", "m"};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--dim", "A=a1"}, "--table, --measure and at least one --dim"},
      {{"--dim", "A"}, "NAME=COLUMN"},
      {{"--dim", "A=a1,,a3"}, "empty level column"},
      {{"--dim", "A=a1", "--dialect", "oracle"}, "unknown dialect oracle"},
      {{"--dim", "A=a1", "--sweeps", "0"}, "--sweeps: 1 to 50"},
      {{"--dim", "A=a1", "--frobnicate"}, "unknown option --frobnicate"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Only the first case, whose message starts with "--table", runs without the base --table and
    // --measure words. Every other case gets them in front, so that its one defect is the error
    // reported.
    if (c.message.rfind("--table", 0) != 0) args.insert(args.begin(), base.begin(), base.end());
    r = runProgram(siftsql(), args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
