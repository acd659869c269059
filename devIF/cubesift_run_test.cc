// The cubesift program as a process against a server store: complete runs, the kernel started
// without a shell, kernel failures and interrupts, and the side files each failure leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cubesift_testing.h"
#include "kavf_exception.h"
#include "message_ids.h"

namespace {

using namespace cubesift_testing;  // the helpers and fixture of these tests

// ---- Runs against a server store --------------------------------------------------------------

const char* const kRunRoot =
    "subject-application=\"Supply\" subject-database=\"Batch\" target-limit=\"0\" "
    "version=\"7.1\" description=\"run\"";
const char* const kRunDims =
    "<dimension-table number-dimensions=\"3\">\n"
    "<dimension name=\"Measures\" type=\"measure\" storage-type=\"dense\" position=\"1\">"
    "<member member-name=\"Sales\"/></dimension>\n"
    "<dimension name=\"Branch\" type=\"include\" storage-type=\"sparse\" position=\"2\"/>\n"
    "<dimension name=\"Product\" type=\"include\" storage-type=\"sparse\" position=\"3\"/>\n"
    "</dimension-table>\n";

class CubesiftRunTest : public CubesiftTest {
 protected:
  void SetUp() override {
    CubesiftTest::SetUp();
    storePath_ = driver_testing::sharedStorePath();
  }

  // Copies cubesift into a directory of its own beside a stand-in kernel script, which the
  // driver must find there.
  void useKernelScript(const std::string& script) {
    fs::create_directory(dir("bin"));
    fs::copy_file(program_, dir("bin/cubesift"));
    writeFile(dir("bin/siftcore"), "#!/bin/sh\n" + script);
    fs::permissions(dir("bin/siftcore"), fs::perms::owner_all);
    program_ = dir("bin/cubesift");
  }
};

// The job's fit reaches the kernel, which runs it.
TEST_F(CubesiftRunTest, RobustFitFromTheJob) {
  std::string root = std::string(kRunRoot) + " fit=\"robust\" sweeps=\"2\"";
  writeFile(dir("job.xml"), jobFile(root, kRunDims));
  Result r = runCubesift(options());
  ASSERT_EQ(r.status, 0) << readFile(dir("log.txt"));
  std::string log = readFile(dir("log.txt"));
  EXPECT_NE(log.find("\"  -robust  -maxIter 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("-robust -maxIter 2"), std::string::npos) << log;  // the kernel's echo
  EXPECT_EQ(readFile(dir("out.csv")).rfind("\"Varsift Version 7.1\"\n", 0), 0u);
}

TEST_F(CubesiftRunTest, CompleteRun) {
  writeFile(dir("job.xml"), jobFile(kRunRoot, kRunDims));
  Result r = runCubesift(options());
  ASSERT_EQ(r.status, 0) << readFile(dir("log.txt"));
  EXPECT_EQ(readFile(dir("err.xml")), "");
  EXPECT_EQ(readFile(dir("out.csv")).rfind("\"Varsift Version 7.1\"\n", 0), 0u);
  // Beside the CSV, its rows grouped into findings: one line per deviation line (none here).
  const std::string csv = readFile(dir("out.csv")), findings = readFile(dir("out.findings.csv"));
  EXPECT_EQ(findings.rfind("finding,rows,link,rank,via,\"Product\",\"Branch\",\"Sales\"", 0), 0u)
      << findings;
  EXPECT_EQ(std::count(findings.begin(), findings.end(), '\n'),
            std::count(csv.begin(), csv.end(), '\n') - 1);
  std::string progress = readFile(dir("progress.txt"));
  EXPECT_EQ(progress.rfind("8102\n8100\n", 0), 0u) << progress;
  EXPECT_EQ(progress.substr(progress.size() - 10), "8112\n8116\n") << progress;
  EXPECT_EQ(progress.find("8114"), std::string::npos);
  expectCleanedUp();

  // The kernel command as traced, and the kernel's own lines after it in the same log.
  std::string log = readFile(dir("log.txt"));
  std::string t = dir("tmp") + "/[0-9]+";
  std::regex command("  siftcore  -par \"" + t + "/par_[0-9]+\"  -resFile  \"" + t +
                     "/res_[0-9]+\"  -logfile  \"" + dir("log.txt") + "\"  -space \"" + t +
                     "\"  -cleanupfile  \"" + dir("cleanup.txt") + "\"  -errfile  \"" +
                     dir("err.xml") + "\"  -progfile  \"" + dir("progress.txt") + "\"\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, command)) << log;
  EXPECT_NE(log.find("Command Line: -par", m.position()), std::string::npos);
  EXPECT_EQ(log.find("Retrieval Buffer Size: 2048 byte\n") != std::string::npos, true);
}

// The findings file adds to a complete result: when it cannot be written (a directory stands
// in its place here) the run warns, on standard error and in the log, and succeeds.
TEST_F(CubesiftRunTest, FindingsFileThatCannotBeWrittenOnlyWarns) {
  writeFile(dir("job.xml"), jobFile(kRunRoot, kRunDims));
  fs::create_directory(dir("out.findings.csv"));
  Result r = runCubesift(options());
  ASSERT_EQ(r.status, 0) << r.out << readFile(dir("log.txt"));
  const std::string warning =
      "Warning: the findings file " + dir("out.findings.csv") + " could not be written";
  EXPECT_NE(r.out.find("cubesift: " + warning), std::string::npos) << r.out;
  EXPECT_NE(readFile(dir("log.txt")).find(warning), std::string::npos);
  EXPECT_EQ(readFile(dir("out.csv")).rfind("\"Varsift Version 7.1\"\n", 0), 0u);
  EXPECT_TRUE(fs::is_directory(dir("out.findings.csv")));
  EXPECT_EQ(readFile(dir("err.xml")), "");
  const std::string progress = readFile(dir("progress.txt"));
  EXPECT_EQ(progress.find("8114"), std::string::npos) << progress;
  EXPECT_EQ(progress.substr(progress.size() - 10), "8112\n8116\n") << progress;
  expectCleanedUp();
}

TEST_F(CubesiftRunTest, DebugRunKeepsKernelFilesInTheCurrentDirectory) {
  writeFile(dir("job.xml"), jobFile(std::string(kRunRoot) + " debug=\"On\"", kRunDims));
  Result r = runCubesift(options());
  ASSERT_EQ(r.status, 0) << readFile(dir("log.txt"));
  int dat = 0, par = 0, res = 0;
  for (const std::string& name : listDir(scratch_.path())) {
    dat += name.rfind("dat_", 0) == 0;
    par += name.rfind("par_", 0) == 0;
    res += name.rfind("res_", 0) == 0;
  }
  EXPECT_EQ(dat, 1);
  EXPECT_EQ(par, 1);
  EXPECT_EQ(res, 1);
  std::regex space("  -space \"" + dir("tmp") + "/[0-9]+\"");
  EXPECT_TRUE(std::regex_search(readFile(dir("log.txt")), space));
  expectCleanedUp();
}

TEST_F(CubesiftRunTest, BufferSizeAndHierarchiesOffAreAnnounced) {
  useKernelScript("exit 0\n");
  std::string root = kRunRoot;
  root.replace(root.find("Batch"), 5, "Big");
  writeFile(dir("job.xml"), jobFile(root + " hierarchy=\"Off\"", kRunDims));
  Result r = runCubesift(options());
  ASSERT_EQ(r.status, 0) << readFile(dir("log.txt"));
  EXPECT_EQ(readFile(dir("progress.txt")).rfind("8150\n8160\n8102\n8100\n", 0), 0u);
  std::string log = readFile(dir("log.txt"));
  EXPECT_NE(log.find("Retrieval Buffer Size: 4096 byte\n"), std::string::npos);
  EXPECT_NE(log.find("The recommended Retrieval Buffer Size is 2 KB\n"), std::string::npos);
  EXPECT_NE(log.find("Warning: Hierarchies are not used\n"), std::string::npos);
}

TEST_F(CubesiftRunTest, OlapFailuresEndTheRunCleanly) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string root, dims;
    std::string expected;  // the start of the error document
    const char* trace;     // a line the log must hold, or nullptr
  };
  std::string noDb = kRunRoot;
  noDb.replace(noDb.find("Batch"), 5, "Nope");
  auto head = [](int id, std::vector<std::string> params) {
    std::string doc = errorDocument(id, params);
    // Up to the opening of the last parameter's text.
    return doc.substr(0, doc.rfind("name=\"") + 6);
  };
  const Case cases[] = {
      {"wrong password",
       {"-password", "Xq9-guess"},
       kRunRoot,
       kRunDims,
       head(msg::kOlapLoginFailed, {"localhost", "tester", " (1007) "}),
       nullptr},
      {"unknown host",
       {"-location", "elsewhere"},
       kRunRoot,
       kRunDims,
       head(msg::kOlapLoginFailed, {"elsewhere", "tester", " (1008) "}),
       nullptr},
      {"no such database",
       {},
       noDb,
       kRunDims,
       head(msg::kOlapSetActiveFailed, {"Nope", "Supply", "localhost", ""}),
       "Retrieval Buffer Size could not be read"},
      {"no measure dimension",
       {},
       kRunRoot,
       "<dimension-table number-dimensions=\"1\"><dimension name=\"Branch\" type=\"include\" "
       "storage-type=\"sparse\" position=\"2\"/></dimension-table>",
       "<?xml",
       "Abortion of kernel interface due to error in KAVFOlapWriteReport::setReport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir("job.xml"), jobFile(c.root, c.dims));
    Result r = runCubesift(options(c.extra));
    EXPECT_EQ(r.status, 1);
    std::string err = readFile(dir("err.xml"));
    EXPECT_EQ(err.rfind(c.expected, 0), 0u) << err;
    if (c.trace) {
      EXPECT_NE(readFile(dir("log.txt")).find(c.trace), std::string::npos);
    }
    EXPECT_NE(readFile(dir("progress.txt")).find("8114\n"), std::string::npos);
    expectCleanedUp();
  }
}

// The kernel gets its file names as arguments, never through a shell: quotes, "$(...)" and
// ";" in a name change nothing of what runs.
TEST_F(CubesiftRunTest, KernelStartedWithoutShell) {
  useKernelScript("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\nexit 0\n");
  std::string odd = dir("p\"; touch injected; \"$(touch injected2)`touch injected3`.txt");
  std::vector<std::string> args = options();
  args[13] = odd;  // the progress file
  writeFile(dir("job.xml"), jobFile(kRunRoot, kRunDims));
  Result r = runCubesift(args);
  ASSERT_EQ(r.status, 0) << readFile(dir("log.txt"));
  for (const char* name : {"injected", "injected2", "injected3"}) {
    EXPECT_FALSE(fileExists(dir(name))) << name;
    EXPECT_FALSE(fileExists(dir("bin/") + name)) << name;
  }
  std::string got = readFile(dir("bin/siftcore.args"));
  std::regex expected("-par\n" + dir("tmp") + "/[0-9]+/par_[0-9]+\n-resFile\n" + dir("tmp") +
                      "/[0-9]+/res_[0-9]+\n-logfile\n" + dir("log.txt") + "\n-space\n" +
                      dir("tmp") + "/[0-9]+\n-cleanupfile\n" + dir("cleanup.txt") + "\n-errfile\n" +
                      dir("err.xml") + "\n-progfile\n");
  EXPECT_TRUE(std::regex_search(got, expected)) << got;
  EXPECT_EQ(got.substr(got.size() - odd.size() - 1), odd + "\n");
}

// A kernel that fails without writing an error record (it ended with a status or was killed)
// is reported by the driver, with progress code 8114; one that wrote its record is not
// reported twice.
TEST_F(CubesiftRunTest, KernelFailureEndsTheRun) {
  const std::string ownRecord =
      "while [ $# -gt 0 ]; do case \"$1\" in -errfile) e=\"$2\";; -progfile) p=\"$2\";; esac; "
      "shift; done\nprintf 'record of the kernel' >> \"$e\"\necho 8114 >> \"$p\"\nexit 255\n";
  struct Case {
    std::string script;
    std::string error;  // the error file afterwards
  };
  const Case cases[] = {
      {"exit 3\n", errorDocument(msg::kKernelEndedWithoutRecord, {"siftcore", "with status 3"})},
      {"kill -9 $$\n",
       errorDocument(msg::kKernelEndedWithoutRecord, {"siftcore", "by signal 9 (Killed)"})},
      {"kill -SEGV $$\n", errorDocument(msg::kKernelEndedWithoutRecord,
                                        {"siftcore", "by signal 11 (Segmentation fault)"})},
      {ownRecord, "record of the kernel"},
  };
  useKernelScript("");
  writeFile(dir("job.xml"), jobFile(kRunRoot, kRunDims));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    writeFile(dir("bin/siftcore"), "#!/bin/sh\n" + c.script);
    Result r = runCubesift(options());
    EXPECT_EQ(r.status, 1);
    std::string log = readFile(dir("log.txt"));
    EXPECT_NE(log.find("Error during kernel execution:siftcore  -par \""), std::string::npos)
        << log;
    EXPECT_FALSE(fileExists(dir("out.csv")));
    EXPECT_EQ(readFile(dir("err.xml")), c.error);
    EXPECT_EQ(readFile(dir("progress.txt")), "8102\n8100\n8114\n");
    expectCleanedUp();
  }
}

// SIGTERM or SIGINT to the driver while the kernel runs: the kernel is ended, the temporary
// directory removed, the interrupt reported, and the driver ends with 128 + the signal.
TEST_F(CubesiftRunTest, InterruptEndsKernelAndRun) {
  useKernelScript("echo $$ > \"$0.pid\"\nexec sleep 30\n");
  writeFile(dir("job.xml"), jobFile(kRunRoot, kRunDims));
  for (auto [signal, name, status] :
       {std::tuple{SIGTERM, "SIGTERM", 143}, {SIGINT, "SIGINT", 130}}) {
    SCOPED_TRACE(name);
    fs::remove(dir("bin/siftcore.pid"));
    Started driver = start(program_, options(), scratch_.path(), env());
    ASSERT_GT(driver.pid, 0);
    for (int i = 0; i < 3000 && readFile(dir("bin/siftcore.pid")).empty(); ++i) usleep(10000);
    std::string kernelPid = readFile(dir("bin/siftcore.pid"));
    ASSERT_FALSE(kernelPid.empty()) << readFile(dir("log.txt"));
    ASSERT_EQ(::kill(driver.pid, signal), 0);
    Result r = finish(driver);
    EXPECT_EQ(r.status, status) << r.out;
    EXPECT_NE(::kill(std::stoi(kernelPid), 0), 0) << "the kernel still runs";
    EXPECT_EQ(readFile(dir("err.xml")), errorDocument(msg::kRunInterrupted, {name}));
    std::string progress = readFile(dir("progress.txt"));
    EXPECT_EQ(progress.substr(progress.size() - 5), "8114\n") << progress;
    expectCleanedUp();
  }
}

// A signal at any moment of the run's start (as the handler is set up, while the temporary
// directory is made and recorded, while the kernel files are written, as the kernel starts):
// the driver ends with 128 + the signal (or, when the signal came before the program ran at
// all, by the signal, having made nothing), reports the interrupt last, and leaves no directory,
// no file in the system's temporary directory, no unfinished copy of the cleanup file, and no
// cleanup file that names a directory that exists.
TEST_F(CubesiftRunTest, EarlyInterruptsLeaveNothingBehind) {
  useKernelScript("exec sleep 30\n");
  writeFile(dir("job.xml"), jobFile(kRunRoot, kRunDims));
  const std::string interrupted = errorDocument(msg::kRunInterrupted, {"SIGTERM"});
  for (int delay = 0; delay <= 120; delay += 4) {
    SCOPED_TRACE("signal after " + std::to_string(delay) + " ms");
    for (const char* name : {"err.xml", "cleanup.txt", "progress.txt", "log.txt"}) {
      fs::remove(dir(name));
    }
    Started driver = start(program_, options(), scratch_.path(), env());
    ASSERT_GT(driver.pid, 0);
    usleep(delay * 1000);
    ASSERT_EQ(::kill(driver.pid, SIGTERM), 0);
    Result r = finish(driver);
    const std::string err = readFile(dir("err.xml"));
    if (r.status == -1) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(r.status, 143) << r.out;
    }
    if (err.find(interrupted) != std::string::npos) {
      EXPECT_EQ(err.substr(err.size() - interrupted.size()), interrupted) << err;
    }
    EXPECT_TRUE(listDir(dir("tmp")).empty());
    EXPECT_TRUE(listDir(dir("systmp")).empty());
    std::istringstream record(readFile(dir("cleanup.txt")));
    std::string line;
    for (int i = 0; i < 3 && std::getline(record, line); ++i) {
      if (i == 2 && !line.empty()) {
        EXPECT_FALSE(fs::exists(line)) << line;
      }
    }
    for (const std::string& name : listDir(scratch_.path())) {
      EXPECT_EQ(name.find(".new"), std::string::npos) << name;
    }
  }
}

}  // namespace
