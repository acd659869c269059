/*
 * Tests RunSiftReport in-process, with string streams as standard input, output and error, against
 * a test cube store set up by report_testing, and once more as the built program. Each test works
 * in a scratch directory and compares its listing afterwards, which shows that no temporary file
 * remains beside an output after success or failure. The cases cover the written page and table,
 * an output that is a FIFO, failures that must leave an existing page unchanged, usage errors, and
 * the help, version and --top options.
 */
#include "siftreport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "report_testing.h"
#include "test_support.h"

namespace varsift::report {
namespace {

using varsift::testing::fileExists;
using varsift::testing::listDir;
using varsift::testing::readFile;
using varsift::testing::writeFile;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class SiftReportTest : public ::testing::Test {
 protected:
  // Each test starts from a two-row result file, so the page lists deviations 0 and 1 unless --top
  // narrows it.
  void SetUp() override {
    report_testing::useGroveStore();
    result_ = dir_.file("result.csv");
    writeFile(result_, report_testing::resultText({{"Pear", "Bute", "Aug", "216", "36", "9"},
                                                   {"Fruit", "North", "H2", "900", "800", "3"}}));
  }

  // The input string is what the program reads as standard input, where it looks for the password
  // when no --password-file is given.
  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = RunSiftReport(args, in, out, err);
    return {status, out.str(), err.str()};
  }

  // The log-on options that every case needs; each test appends its own options and the result
  // file.
  std::vector<std::string> logon() {
    return {"--app", "Grove", "--db", "Harvest", "--user", report_testing::kUser};
  }

  varsift::testing::ScratchDir dir_;
  std::string result_;
};

TEST_F(SiftReportTest, WritesPageBesideResultAndTable) {
  // Password on standard input; the page takes the result's name.
  std::vector<std::string> args = logon();
  args.insert(args.end(), {"--csv", dir_.file("table.csv"), result_});
  const Outcome r = run(args, std::string(report_testing::kPassword) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = readFile(dir_.file("result.html"));
  EXPECT_NE(page.find("Deviations of Yield in Grove.Harvest"), std::string::npos);
  // data-i="1" appears only if the second of the two rows is listed.
  EXPECT_NE(page.find("<tr data-i=\"1\""), std::string::npos);
  const std::string table = readFile(dir_.file("table.csv"));
  EXPECT_NE(table.find("Pear,Generation 3,Crop > Fruit,Bute,Generation 3,Region > North,Aug,"
                       "Generation 3,Season > H2,216,36,9,above,"),
            std::string::npos)
      << table;
  // The listing holds only the input and the two outputs, so no temporary file remains beside
  // either target.
  EXPECT_EQ(listDir(dir_.path()),
            (std::vector<std::string>{"result.csv", "result.html", "table.csv"}));
}

// An output that is no regular file (a pipe here, as /dev/null would be) is written, not
// replaced by a file.
TEST_F(SiftReportTest, WritesIntoAPipe) {
  const std::string pipe = dir_.file("page.pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The reading end is open before the program runs, and drained while it writes.
  const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::string page;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      // done is read before each read call. After the program finishes, one more read therefore
      // drains what is left, and only an empty read taken after done was already set ends the
      // loop.
      const bool last = done;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        page.append(buffer, static_cast<size_t>(n));
      } else if (last) {
        break;
      } else {
        ::usleep(1000);
      }
    }
  });
  std::vector<std::string> args = logon();
  args.insert(args.end(), {"--out", pipe, result_});
  const Outcome r = run(args, std::string(report_testing::kPassword) + "\n");
  done = true;
  reader.join();
  ::close(fd);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(page.find("Deviations of Yield in Grove.Harvest"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  // The path is still a FIFO afterwards, so the page was written through it and not renamed over
  // it.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"page.pipe", "result.csv"}));
}

TEST_F(SiftReportTest, FailuresLeaveNothingHalfWritten) {
  // This earlier page must survive every failing case byte for byte.
  writeFile(dir_.file("page.html"), "the previous page");
  writeFile(dir_.file("password"), std::string(report_testing::kPassword) + "\n");
  writeFile(dir_.file("not-a-result.csv"), "month,sales\nJan,10\n");
  writeFile(dir_.file("gone.csv"),
            report_testing::resultText({{"Pear", "Bute", "Aug", "216", "36", "9"},
                                        {"Quince", "Bute", "Aug", "9", "8", "2"}}));
  // An empty regular file that a path below uses as a folder, so writing there must fail.
  writeFile(dir_.file("a-file"), "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string password;
    std::string mention;
  };
  const std::string pw = dir_.file("password");
  const Case cases[] = {
      {"not a result file",
       {"--password-file", pw, dir_.file("not-a-result.csv")},
       "",
       "line 1: the first line is not \"Varsift Version"},
      {"member no longer in the cube",
       {"--password-file", pw, dir_.file("gone.csv")},
       "",
       "\"Quince\" of Crop (line 4)"},
      {"output folder missing",
       {"--password-file", pw, "--csv", dir_.file("no/such/t.csv"), result_},
       "",
       "cannot write " + dir_.file("no/such/t.csv")},
      {"output below a file",
       {"--password-file", pw, "--csv", dir_.file("a-file/t.csv"), result_},
       "",
       "cannot write " + dir_.file("a-file/t.csv")},
      {"wrong password", {result_}, "guess\n", "log-on to \"localhost\" as \"picker\" failed"},
      {"password file missing",
       {"--password-file", dir_.file("nope"), result_},
       "",
       "cannot read the password file"},
      {"no password", {result_}, "", "the password is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = logon();
    // page.html is given as --out in every case, so each failure is checked against the same
    // existing page.
    args.insert(args.end(), {"--out", dir_.file("page.html")});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = run(args, c.password);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("siftreport: "), std::string::npos);
    EXPECT_NE(r.err.find(c.mention), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir_.file("page.html")), "the previous page");
    // The listing stays exactly the prepared files, so no temporary output was left behind.
    EXPECT_EQ(listDir(dir_.path()),
              (std::vector<std::string>{"a-file", "gone.csv", "not-a-result.csv", "page.html",
                                        "password", "result.csv"}));
  }
}

TEST_F(SiftReportTest, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char* mention;
  } cases[] = {
      {{"--app", "Grove", "--db", "Harvest", "--user", "picker", "--password", "x", "r.csv"},
       "a password is never given on the command line"},
      {{"--app", "Grove", "--db", "Harvest", "--user", "picker"}, "no result file given"},
      {{"--db", "Harvest", "--user", "picker", "r.csv"}, "--app is required"},
      {{"--app", "Grove", "--db", "Harvest", "--user", "picker", "--top", "0", "r.csv"},
       "--top needs a whole number above 0, not \"0\""},
      {{"--app", "Grove", "--db", "Harvest", "--user", "picker", "--top"},
       "option --top needs a value"},
      {{"--colour", "red", "r.csv"}, "unknown option --colour"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    // Every usage error returns 2 and prints the usage text after the message.
    EXPECT_EQ(r.status, 2) << c.mention;
    EXPECT_NE(r.err.find(c.mention), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: siftreport"), std::string::npos);
  }
}

TEST_F(SiftReportTest, ProgramHelpVersionAndRun) {
  const std::string program = varsift::testing::builtProgram("report/siftreport");
  const auto help = varsift::testing::runProgram(program, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--password-file FILE"), std::string::npos);
  const auto version = varsift::testing::runProgram(program, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("siftreport ", 0), 0u) << version.out;

  writeFile(dir_.file("password"), std::string(report_testing::kPassword) + "\n");
  std::vector<std::string> args = logon();
  args.insert(args.end(), {"--password-file", dir_.file("password"), "--top", "1", "-o",
                           dir_.file("one.html"), result_});
  // The built program gets the test store through the VARSIFT_SERVER_STORE environment variable,
  // set from useGroveStore's return value.
  const auto done = varsift::testing::runProgram(
      program, args, "", {"VARSIFT_SERVER_STORE=" + report_testing::useGroveStore()});
  ASSERT_EQ(done.status, 0) << done.err;
  const std::string page = readFile(dir_.file("one.html"));
  EXPECT_NE(page.find("<tr data-i=\"0\""), std::string::npos);
  EXPECT_EQ(page.find("<tr data-i=\"1\""), std::string::npos);
  // With --top 1, the two-row result lists only row 0, while the page still counts both rows.
  EXPECT_NE(page.find("2 (the top 1 listed)"), std::string::npos);
}

}  // namespace
}  // namespace varsift::report
