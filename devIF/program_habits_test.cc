// What every program answers to --help and --version, and the one line cubesift and siftcore
// write on standard error when they fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using varsift::testing::builtProgram;
using varsift::testing::runProgram;
using varsift::testing::ScratchDir;

// Each program must exit 0 on both flags and write only to standard output. Its help must hold the
// listed phrase, and its version line must be exactly its name, "(Varsift)" and 7.1.
TEST(ProgramHabits, HelpAndVersionAnswerOnStandardOutput) {
  const struct {
    const char* path;
    const char* help;  // a word the help text holds
  } programs[] = {
      {"devIF/cubesift", "-parmfile XML_FILE"},
      {"kernel/siftcore", "-par <parameter-file>"},
      {"cleanup/cleanup", "CLEANUP_FILE"},
      {"server/siftadmin", "import APP DB"},
      {"server/siftdemo", "OUTDIR"},
      {"server/siftflat", "--rows-per-cell"},
      {"report/siftreport", "--password-file FILE"},
  };
  for (const auto& p : programs) {
    // The name is the text after the first slash, so "devIF/cubesift" gives "cubesift", which is
    // how the version line must start.
    const std::string name = std::string(p.path).substr(std::string(p.path).find('/') + 1);
    auto help = runProgram(builtProgram(p.path), {"--help"});
    EXPECT_EQ(help.status, 0) << p.path;
    EXPECT_NE(help.out.find(p.help), std::string::npos) << p.path << ": " << help.out;
    EXPECT_EQ(help.err, "") << p.path;
    auto version = runProgram(builtProgram(p.path), {"--version"});
    EXPECT_EQ(version.status, 0) << p.path;
    EXPECT_EQ(version.out, name + " (Varsift) 7.1\n") << p.path;
    EXPECT_EQ(version.err, "") << p.path;
  }
}

// A failing cubesift exits 1 and writes one stderr line. The line gives its name, the message
// number and text, the file concerned, and then where the full record and the log went.
TEST(ProgramHabits, FailuresGiveOneLineNamingIdFileAndRecord) {
  ScratchDir dir;
  const std::string job = dir.file("no-such-job.xml");
  auto driver =
      runProgram(builtProgram("devIF/cubesift"),
                 {"-userid", "u", "-password", "p", "-parmfile", job, "-resultfile",
                  dir.file("r.csv"), "-cleanupfile", dir.file("cleanup"), "-errfile",
                  dir.file("errors.xml"), "-logfile", dir.file("run.log"), "-tmpdir", dir.path()});
  EXPECT_EQ(driver.status, 1);
  EXPECT_EQ(driver.err, "cubesift: error 8336: the job file cannot be opened: " + job +
                            "; full record in " + dir.file("errors.xml") + ", log in " +
                            dir.file("run.log") + "\n");
  const std::string par = dir.file("no-such.par");
  auto kernel = runProgram(builtProgram("kernel/siftcore"),
                           {"-par", par, "-errfile", dir.file("kernel.xml")});
  // For the kernel only a nonzero status is fixed, and its line names the record file with no log
  // part.
  EXPECT_NE(kernel.status, 0);
  EXPECT_EQ(kernel.err, "siftcore: error 8220: the kernel parameter file cannot be read: " + par +
                            "; full record in " + dir.file("kernel.xml") + "\n");
  // A missing argument names what is required.
  auto bare = runProgram(builtProgram("devIF/cubesift"), {"-userid", "u"});
  // The rest of this line is not fixed here, so the test only searches for the message.
  EXPECT_EQ(bare.status, 1);
  EXPECT_NE(bare.err.find("error 8311: a required argument is missing"), std::string::npos)
      << bare.err;
}

}  // namespace
