// The cubesift program as a process: command line, standard-input mode, encoding, job-file
// defects and the side files each failure leaves.
#include "cubesift.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "driver_testing.h"
#include "kavf_exception.h"
#include "message_ids.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using varsift::testing::fileExists;
using varsift::testing::listDir;
using varsift::testing::readFile;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

using driver_testing::kPassword;

struct Result {
  int status = -1;
  std::string out;
};

// A started program: its id and where its output goes.
struct Started {
  pid_t pid = -1;
  std::string inPath, outPath;
};

// Starts the program in `cwd` with standard input from `input` and the environment changed by
// `env` (NAME -> value; an empty value removes the variable).
Started start(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const std::map<std::string, std::string>& env,
              const std::string& input = "") {
  Started started{-1, cwd + "/.stdin", cwd + "/.stdout"};
  writeFile(started.inPath, input);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!env.count(entry.substr(0, entry.find('=')))) envStore.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) envStore.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = {program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, started.inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, started.outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  int rc = posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) started.pid = -1;
  return started;
}

// Waits for a started program; its exit status (-1 when it did not exit) and output.
Result finish(const Started& started) {
  Result result;
  if (started.pid < 0) return result;
  int status = 0;
  while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = readFile(started.outPath);
  fs::remove(started.inPath);
  fs::remove(started.outPath);
  return result;
}

Result run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
           const std::map<std::string, std::string>& env, const std::string& input = "") {
  return finish(start(program, args, cwd, env, input));
}

std::string errorDocument(int id, const std::vector<std::string>& params) {
  return KAVFException::formatDocument(id, params.data(), static_cast<int>(params.size()));
}

// Trace lines without their "<unit>:<line>  " prefixes.
std::string withoutPrefixes(const std::string& trace) {
  std::string out;
  size_t pos = 0;
  while (pos < trace.size()) {
    size_t end = trace.find('\n', pos);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(pos, end - pos);
    size_t colon = line.find(".cc:");
    size_t blanks = line.find("  ");
    if (colon != std::string::npos && blanks != std::string::npos && colon < blanks) {
      line = line.substr(blanks + 2);
    }
    out += line + "\n";
    pos = end + 1;
  }
  return out;
}

const char* const kUsage =
    "\n"
    "Usage:\n"
    "cubesift [-location NODE] -userid USERID -password PASSWORD -parmfile XML_FILE \n"
    "\t-resultfile CSV_FILE [-errfile ERROR_FILE] [-logfile LOGFILE] \n"
    "\t[-progfile PROGRESS_FILE] [-tmpdir TMP_DIR] [-encoding ENCODING] \n"
    "\t-cleanupfile CLEANUP_FILE\n"
    "\n"
    "\n"
    "-location NODE\n"
    "   TCP/IP node name of the system where the OLAP Server is running\n"
    "-userid USERID\n"
    "   Userid to be used to logon on to Sarn OLAP Server\n"
    "-password PASSWORD\n"
    "   Encrypted password to be used to logon on to Sarn OLAP Server\n"
    "-parmfile XML_FILE\n"
    "   The parameter file in XML format with the input parameters for the\n"
    "   deviation mining run\n"
    "-resultfile CSV_FILE\n"
    "   The result file as a CSV (comma separated values) file with the result\n"
    "   of the mining run\n"
    "-errfile ERROR_FILE\n"
    "   The optional error file\n"
    "-logfile LOG_FILE\n"
    "   A log file which is used for output messages from the kernel\n"
    "-progfile PROG_FILE\n"
    "   A progress file which is used to communicate progress information\n"
    "   back to caller \n"
    "-tmpdir TMP_DIR\n"
    "   The name of a directory which is used to store the temporary files.\n"
    "   if the -tmpdir is not specified the TMP environment\n"
    "   variables is used to store the temporary files\n"
    "-encoding ENCODING\n"
    "   The encoding used for strings to interface with Essbase API\n"
    "-cleanupfile CLEANUP_FILE\n"
    "   The cleanup file which is an empty file passed to the kernel to allow it\n"
    "   to internally handle clean up processing\n"
    "\n"
    "\n"
    "\n";

// A job file with the given root attributes and content (placed verbatim).
std::string jobFile(const std::string& rootAttributes, const std::string& body,
                    const std::string& prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") {
  return prolog + "<deviation-detection-interface " + rootAttributes + ">\n" + body +
         "</deviation-detection-interface>\n";
}

const char* const kRoot =
    "subject-application=\"Supply\" subject-database=\"Batch\" target-limit=\"10\" "
    "version=\"7.1\" description=\"d\"";
const char* const kDims =
    "<dimension-table number-dimensions=\"2\">\n"
    "<dimension name=\"Measures\" type=\"measure\" storage-type=\"dense\" position=\"1\"/>\n"
    "<dimension name=\"Branch\" type=\"include\" storage-type=\"sparse\" position=\"2\"/>\n"
    "</dimension-table>\n";

// One run directory: side files, a private temporary base and an isolated server setup.
class CubesiftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir("tmp"));
    fs::create_directory(dir("systmp"));
  }

  std::string dir(const std::string& name) const { return scratch_.file(name); }

  std::map<std::string, std::string> env() const {
    return {{"TMPDIR", dir("systmp")},
            {"VARSIFT_SERVER_STORE", storePath_},
            {"VARSIFT_SERVERS_FILE", dir("servers")},
            {"KAV_DEBUG", ""}};
  }

  // The full option set; `extra` is appended.
  std::vector<std::string> options(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {
        "-userid",      "tester",       "-password",       kPassword,           "-parmfile",
        dir("job.xml"), "-resultfile",  dir("out.csv"),    "-errfile",          dir("err.xml"),
        "-logfile",     dir("log.txt"), "-progfile",       dir("progress.txt"), "-tmpdir",
        dir("tmp"),     "-cleanupfile", dir("cleanup.txt")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Result runCubesift(const std::vector<std::string>& args, const std::string& input = "") {
    Result r = run(program_, args, scratch_.path(), env(), input);
    // The password is never written anywhere.
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.path())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(readFile(entry.path()).find(kPassword), std::string::npos) << entry.path();
      }
    }
    return r;
  }

  // After a failed run that had created its temporary directory: the directory is gone and
  // the cleanup file names neither a directory nor a process.
  void expectCleanedUp() {
    EXPECT_TRUE(listDir(dir("tmp")).empty());
    EXPECT_TRUE(listDir(dir("systmp")).empty());
    EXPECT_EQ(readFile(dir("cleanup.txt")), dir("log.txt") + "\n" + dir("progress.txt") + "\n\n");
  }

  ScratchDir scratch_;
  std::string program_ = varsift::testing::builtProgram("devIF/cubesift");
  std::string storePath_ = scratch_.file("store.db");
};

TEST_F(CubesiftTest, NoArgumentsWritesTheUsageText) {
  Result r = runCubesift({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(withoutPrefixes(r.out), kUsage);
}

TEST_F(CubesiftTest, MissingArgumentReportsWithLogFile) {
  Result r = runCubesift({"-userid", "tester", "-password", kPassword, "-parmfile", dir("job.xml"),
                          "-resultfile", dir("out.csv"), "-errfile", dir("err.xml"), "-logfile",
                          dir("log.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")),
            errorDocument(msg::kArgumentsMissing, {"cubesift", dir("log.txt")}));
  std::string log = withoutPrefixes(readFile(dir("log.txt")));
  EXPECT_NE(log.find(kUsage), std::string::npos);
  EXPECT_NE(log.find("ERROR: not all necessary commandline arguments were present!\n"),
            std::string::npos);
  EXPECT_NE(log.find("ivOlapPassword: ********\n"), std::string::npos);
  // Nothing of the run was made.
  EXPECT_FALSE(fileExists(dir("cleanup.txt")));
  EXPECT_TRUE(listDir(dir("tmp")).empty());
}

TEST_F(CubesiftTest, MissingArgumentWithoutLogFileWritesNoErrorDocument) {
  Result r = runCubesift({"-userid", "tester", "-errfile", dir("err.xml"), "-encoding"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")), "");
  EXPECT_NE(r.out.find("ERROR: not all necessary commandline arguments were present!"),
            std::string::npos);
}

TEST_F(CubesiftTest, OptionsParsedInPairs) {
  // An unknown word is skipped with its partner; a later option replaces an earlier one; a
  // last word without partner is ignored; "-encoding" in a value position still selects.
  writeFile(dir("later.xml"), jobFile(kRoot, kDims));
  Result r =
      runCubesift(options({"-unknown", "-parmfile", "-parmfile", dir("later.xml"), "-location",
                           "-encoding", "ISO-8859-1", "x", "-location", "host2", "-dangling"}));
  EXPECT_EQ(r.status, 1);
  std::string log = readFile(dir("log.txt"));
  EXPECT_NE(log.find("Encoding = ISO-8859-1\n"), std::string::npos);
  EXPECT_NE(log.find("ivParmFile: " + dir("later.xml") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ivOlapServer: host2\n"), std::string::npos) << log;
  expectCleanedUp();
}

TEST_F(CubesiftTest, DefaultServerAndEncodingAsLastWord) {
  writeFile(dir("job.xml"), jobFile(kRoot, kDims));
  Result r = runCubesift(options({"-encoding"}));
  EXPECT_EQ(r.status, 1);
  std::string log = readFile(dir("log.txt"));
  EXPECT_NE(log.find("ivOlapServer: localhost\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("8300"), std::string::npos);
}

TEST_F(CubesiftTest, UnknownEncodingEndsWith99AfterCleanUp) {
  writeFile(dir("job.xml"), jobFile(kRoot, kDims));
  Result r = runCubesift(options({"-encoding", "no-such-codepage"}));
  EXPECT_EQ(r.status, 99);
  EXPECT_EQ(readFile(dir("err.xml")),
            errorDocument(msg::kEncodingUnavailable, {"no-such-codepage"}));
  std::string log = readFile(dir("log.txt"));
  EXPECT_NE(log.find("Kernel uses temporary directory " + dir("tmp") + "/"), std::string::npos);
  expectCleanedUp();
}

TEST_F(CubesiftTest, StandardInputLineActsAsCommandLine) {
  std::string line;
  for (const auto& a : options()) line += a + "\t";
  line.pop_back();
  // Trailing carriage returns, line feeds and tabs are no part of the last value.
  Result r = runCubesift({"-stdin"}, line + "\t\r\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")), errorDocument(msg::kJobFileMissing, {dir("job.xml")}));
  EXPECT_EQ(readFile(dir("cleanup.txt")), dir("log.txt") + "\n" + dir("progress.txt") + "\n\n");
}

TEST_F(CubesiftTest, StandardInputLimits) {
  // An empty line is one empty argument: required options are missing.
  Result empty = runCubesift({"-stdin"}, "\n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.out.find("ERROR: not all necessary commandline arguments were present!"),
            std::string::npos);

  // A token is cut after 4095 characters.
  std::string longName = dir(std::string(5000, 'j'));
  std::vector<std::string> args = options();
  args[5] = longName;
  std::string line;
  for (const auto& a : args) line += a + "\t";
  Result cut = runCubesift({"-stdin"}, line + "\n");
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")),
            errorDocument(msg::kJobFileMissing, {longName.substr(0, 4095)}));

  // More than 49 tokens are refused.
  std::string many;
  for (int i = 0; i < 50; ++i) many += "-x\t";
  Result tooMany = runCubesift({"-stdin"}, many + "\n");
  EXPECT_EQ(tooMany.status, 1);
  EXPECT_NE(tooMany.out.find("more than 49 arguments on standard input"), std::string::npos);

  // Characters after the first 19999 of the line are not read: the cleanup file option,
  // placed beyond them, is missing.
  fs::remove(dir("cleanup.txt"));
  std::vector<std::string> shortArgs = options();
  shortArgs.resize(shortArgs.size() - 2);
  std::string head;
  for (const auto& a : shortArgs) head += a + "\t";
  head += "-pad\t" + std::string(20000, 'p') + "\t-cleanupfile\t" + dir("cleanup.txt") + "\n";
  Result longLine = runCubesift({"-stdin"}, head);
  EXPECT_EQ(longLine.status, 1);
  EXPECT_FALSE(fileExists(dir("cleanup.txt")));
}

TEST_F(CubesiftTest, UnwritableCleanupFileEndsBeforeTheTemporaryDirectory) {
  std::vector<std::string> args = options();
  args.back() = dir("no-such-dir/cleanup.txt");
  Result r = runCubesift(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")),
            errorDocument(msg::kCleanupFileUnwritable, {dir("no-such-dir/cleanup.txt")}));
  EXPECT_NE(
      readFile(dir("log.txt"))
          .find("To cleanup file " + dir("no-such-dir/cleanup.txt") + " could not be written"),
      std::string::npos);
  EXPECT_TRUE(listDir(dir("tmp")).empty());
}

TEST(KernelCommandTest, OptionalFilesOnlyWhenNamed) {
  KAVFParameter bare;
  KAVString command("before: ");
  buildKernelCommand(command, bare, "p f", "r", "t");
  EXPECT_STREQ(command.c_str(), "before: siftcore  -par \"p f\"  -resFile  \"r\"  -space \"t\"");
  EXPECT_EQ(kernelArguments(bare, "p f", "r", "t"),
            (std::vector<std::string>{"siftcore", "-par", "p f", "-resFile", "r", "-space", "t"}));

  KAVFParameter full;
  full.setCleanupFile("c");
  full.setProgressFile("g");
  KAVString both;
  buildKernelCommand(both, full, "p", "r", "t");
  EXPECT_STREQ(both.c_str(),
               "siftcore  -par \"p\"  -resFile  \"r\"  -space \"t\"  -cleanupfile  \"c\"  "
               "-progfile  \"g\"");
  EXPECT_EQ(kernelArguments(full, "p", "r", "t"),
            (std::vector<std::string>{"siftcore", "-par", "p", "-resFile", "r", "-space", "t",
                                      "-cleanupfile", "c", "-progfile", "g"}));

  // The job's fit comes last.
  KAVFParameter robust;
  robust.setRobustFit(true);
  robust.setSweeps(3);
  KAVString fit;
  buildKernelCommand(fit, robust, "p", "r", "t");
  EXPECT_STREQ(fit.c_str(),
               "siftcore  -par \"p\"  -resFile  \"r\"  -space \"t\"  -robust  -maxIter 3");
  EXPECT_EQ(kernelArguments(robust, "p", "r", "t"),
            (std::vector<std::string>{"siftcore", "-par", "p", "-resFile", "r", "-space", "t",
                                      "-robust", "-maxIter", "3"}));
}

TEST_F(CubesiftTest, TemporaryDirectoryThatCannotBeMade) {
  std::string deep = dir(std::string(150, 'a') + "/" + std::string(150, 'b'));
  fs::create_directories(deep);
  std::vector<std::string> args = options();
  args[15] = deep;  // -tmpdir
  writeFile(dir("job.xml"), jobFile(kRoot, kDims));
  Result r = runCubesift(args);
  EXPECT_EQ(r.status, 1);
  std::string head = errorDocument(msg::kTempDirUnavailable, {deep + "/"});
  std::string err = readFile(dir("err.xml"));
  EXPECT_EQ(err.substr(0, head.rfind('"')), head.substr(0, head.rfind('"'))) << err;
  EXPECT_EQ(readFile(dir("progress.txt")), "8114\n");
  EXPECT_TRUE(listDir(deep).empty());
  EXPECT_EQ(readFile(dir("cleanup.txt")), dir("log.txt") + "\n" + dir("progress.txt") + "\n\n");
}

// ---- Job-file defects -------------------------------------------------------------------------

struct JobCase {
  const char* name;
  std::string xml;
  int id;
  std::vector<std::string> params;
};

std::string dimensionTable(const std::string& count, const std::string& dims) {
  return "<dimension-table number-dimensions=\"" + count + "\">\n" + dims + "</dimension-table>\n";
}

const std::string kMeasure =
    "<dimension name=\"Measures\" type=\"measure\" storage-type=\"dense\" position=\"1\"/>\n";

std::vector<JobCase> jobCases() {
  std::string root = kRoot;
  auto rootWithout = [&](const std::string& attr) {
    size_t b = root.find(attr + "=");
    size_t e = root.find('"', root.find('"', b) + 1);
    return root.substr(0, b) + root.substr(e + 1);
  };
  auto rootWith = [&](const std::string& attr, const std::string& value) {
    return rootWithout(attr) + " " + attr + "=\"" + value + "\"";
  };
  std::string table1 = dimensionTable("1", kMeasure);
  return {
      {"not well-formed", "<deviation-detection-interface", msg::kJobFileNotParsed, {}},
      {"wrong root", "<job/>", msg::kJobTagMissing, {"deviation-detection-interface"}},
      {"no dimension-table", jobFile(root, kMeasure), msg::kJobTagMissing, {"dimension-table"}},
      {"application missing",
       jobFile(rootWithout("subject-application"), table1),
       msg::kJobAttributeMissing,
       {"subject-application", "deviation-detection-interface"}},
      {"description missing",
       jobFile(rootWithout("description"), table1),
       msg::kJobAttributeMissing,
       {"description", "deviation-detection-interface"}},
      {"target-limit missing",
       jobFile(rootWithout("target-limit"), table1),
       msg::kJobAttributeMissing,
       {"target-limit", "deviation-detection-interface"}},
      {"target-limit no integer",
       jobFile(rootWith("target-limit", "abc"), table1),
       msg::kJobAttributeNotInteger,
       {"target-limit", "deviation-detection-interface"}},
      {"version", jobFile(rootWith("version", "7.2"), table1), msg::kJobVersion, {"7.2", "7.1"}},
      {"fit unknown",
       jobFile(root + " fit=\"Robust\"", table1),
       msg::kJobAttributeValue,
       {"Robust", "fit", "deviation-detection-interface"}},
      {"sweeps no integer",
       jobFile(root + " sweeps=\"three\"", table1),
       msg::kJobAttributeNotInteger,
       {"sweeps", "deviation-detection-interface"}},
      {"sweeps out of range",
       jobFile(root + " sweeps=\"0\"", table1),
       msg::kJobAttributeValue,
       {"0", "sweeps", "deviation-detection-interface"}},
      {"number-dimensions missing",
       jobFile(root, "<dimension-table>" + kMeasure + "</dimension-table>"),
       msg::kJobAttributeMissing,
       {"number-dimensions", "dimension-table"}},
      {"number-dimensions no integer",
       jobFile(root, dimensionTable("two", kMeasure)),
       msg::kJobAttributeNotInteger,
       {"number-dimensions", "dimension-table"}},
      {"too many dimensions",
       jobFile(root, dimensionTable("2", kMeasure + kMeasure + kMeasure)),
       msg::kJobDimensionCount,
       {"3", "dimension", "2"}},
      {"huge declared count",
       jobFile(root, dimensionTable("2147483647", kMeasure)),
       msg::kJobDimensionCount,
       {"1", "dimension", "2147483647"}},
      {"negative declared count",
       jobFile(root, dimensionTable("-1", "")),
       msg::kJobDimensionCount,
       {"0", "dimension", "-1"}},
      {"type capitalised",
       jobFile(root, dimensionTable("1",
                                    "<dimension name=\"M\" type=\"Measure\" "
                                    "storage-type=\"dense\" position=\"1\"/>")),
       msg::kJobAttributeValue,
       {"Measure", "type", "dimension"}},
      {"storage-type wrong",
       jobFile(root, dimensionTable("1",
                                    "<dimension name=\"M\" type=\"measure\" "
                                    "storage-type=\"packed\" position=\"1\"/>")),
       msg::kJobAttributeValue,
       {"packed", "storage-type", "dimension"}},
      {"position no integer",
       jobFile(root, dimensionTable("1",
                                    "<dimension name=\"M\" type=\"measure\" "
                                    "storage-type=\"dense\" position=\"1.5\"/>")),
       msg::kJobAttributeNotInteger,
       {"position", "dimension"}},
      {"dimension name missing",
       jobFile(root, dimensionTable("1",
                                    "<dimension type=\"measure\" "
                                    "storage-type=\"dense\" position=\"1\"/>")),
       msg::kJobAttributeMissing,
       {"name", "dimension"}},
      {"member name missing",
       jobFile(root, dimensionTable("1",
                                    "<dimension name=\"M\" type=\"measure\" "
                                    "storage-type=\"dense\" position=\"1\">"
                                    "<member/></dimension>")),
       msg::kJobAttributeMissing,
       {"member-name", "member"}},
      {"external entity",
       jobFile(root,
               "<dimension-table number-dimensions=\"1\">&x;" + kMeasure + "</dimension-table>",
               "<?xml version=\"1.0\"?>\n<!DOCTYPE deviation-detection-interface "
               "[<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n"),
       msg::kJobFileNotParsed,
       {}},
      {"entity expansion bomb",
       jobFile(rootWith("description", "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"), table1,
               "<?xml version=\"1.0\"?>\n<!DOCTYPE deviation-detection-interface ["
               "<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
               "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>\n"),
       msg::kJobFileNotParsed,
       {}},
      // The external DTD would be a fatal error if it were read; the file fails later.
      {"external DTD not read",
       jobFile(rootWith("version", "9.9"), table1,
               "<?xml version=\"1.0\"?>\n<!DOCTYPE deviation-detection-interface SYSTEM "
               "\"bad.dtd\">\n"),
       msg::kJobVersion,
       {"9.9", "7.1"}},
  };
}

TEST_F(CubesiftTest, JobFileDefectsEndTheRunCleanly) {
  writeFile(dir("bad.dtd"), "<!ELEMENT <<< this is no DTD");
  for (const JobCase& c : jobCases()) {
    SCOPED_TRACE(c.name);
    writeFile(dir("job.xml"), c.xml);
    Result r = runCubesift(options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir("err.xml")), errorDocument(c.id, c.params));
    EXPECT_EQ(readFile(dir("progress.txt")), "8114\n");
    expectCleanedUp();
  }
}

// A name the driver's encoding cannot hold would reach the server as another name.
TEST_F(CubesiftTest, NameOutsideTheEncodingIsRefused) {
  writeFile(dir("job.xml"),
            jobFile("subject-application=\"\xE6\x9D\xB1\xE4\xBA\xAC\" subject-database=\"B\" "
                    "target-limit=\"1\" version=\"7.1\" description=\"d\"",
                    kDims));
  Result r = runCubesift(options({"-encoding", "ISO-8859-1"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      readFile(dir("err.xml")),
      errorDocument(msg::kJobAttributeValue, {"\xE6\x9D\xB1\xE4\xBA\xAC", "subject-application",
                                              "deviation-detection-interface"}));
  expectCleanedUp();

  // The same name passes where the encoding holds it.
  Result ok = runCubesift(options({"-encoding", "Shift_JIS"}));
  EXPECT_EQ(ok.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")).find("8307"), std::string::npos);
}

TEST_F(CubesiftTest, EndlessJobFileIsRefused) {
  std::vector<std::string> args = options();
  args[5] = "/dev/zero";
  Result r = runCubesift(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")), errorDocument(msg::kJobFileNotParsed, {}));
  expectCleanedUp();
}

TEST_F(CubesiftTest, DeeplyNestedJobFileIsReadWithoutCrash) {
  std::string open, close;
  for (int i = 0; i < 200000; ++i) {
    open += "<n>";
    close += "</n>";
  }
  writeFile(dir("job.xml"), jobFile(kRoot, open + close));
  Result r = runCubesift(options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")), errorDocument(msg::kJobTagMissing, {"dimension-table"}));
  expectCleanedUp();
}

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
  EXPECT_FALSE(fileExists(dir("out.findings.csv.part")));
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

}  // namespace
