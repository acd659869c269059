// Test helpers of the cubesift process tests: the program started with an environment and an
// input, its usage text, job files, and the fixture of one run directory.
#ifndef VARSIFT_DEVIF_CUBESIFT_TESTING_H_
#define VARSIFT_DEVIF_CUBESIFT_TESTING_H_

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
#include "test_support.h"

// The test process's own environment, which start copies for the child.
extern char** environ;

namespace cubesift_testing {

namespace fs = std::filesystem;
using varsift::testing::fileExists;
using varsift::testing::listDir;
using varsift::testing::readFile;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

using driver_testing::kPassword;

struct Result {
  // Stays -1 unless the program was started and exited normally.
  int status = -1;
  // Standard output and standard error together.
  std::string out;
};

// A started program: its id and where its output goes.
struct Started {
  // -1 when posix_spawn failed; finish then returns at once.
  pid_t pid = -1;
  // Both files lie in the run directory, and finish removes them.
  std::string inPath, outPath;
};

// Starts the program in `cwd` with standard input from `input` and the environment changed by
// `env` (NAME -> value; an empty value removes the variable).
inline Started start(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::map<std::string, std::string>& env,
                     const std::string& input = "") {
  Started started{-1, cwd + "/.stdin", cwd + "/.stdout"};
  // Written before spawning, even when empty, so that standard input always has a file to open.
  writeFile(started.inPath, input);
  std::vector<std::string> envStore;
  // Keeps every inherited variable whose name, the text before the first '=', is no key of env. An
  // inherited KAV_DEBUG is dropped because env names it, and it is not added back because its
  // value there is empty.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!env.count(entry.substr(0, entry.find('=')))) envStore.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) envStore.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  // These pointers point into envStore and argStore, which must live until posix_spawn returns.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv[0] is the program path itself.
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
  // Standard error goes to the same file as standard output, so out holds both in the order they
  // were written.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child starts in cwd, so relative names resolve in the run directory;
  // posix_spawn_file_actions_addchdir_np is a non-portable extension.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // posix_spawn takes program as a path and does no PATH search.
  int rc = posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // After a failed start, finish returns a Result with status -1 and no output.
  if (rc != 0) started.pid = -1;
  return started;
}

// Waits for a started program; its exit status (-1 when it did not exit) and output.
inline Result finish(const Started& started) {
  Result result;
  if (started.pid < 0) return result;
  int status = 0;
  // Waits again only when a signal interrupted the wait.
  while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal keeps status -1.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = readFile(started.outPath);
  // Removed so that the password scan in runCubesift and later directory listings do not see them.
  fs::remove(started.inPath);
  fs::remove(started.outPath);
  return result;
}

inline Result run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd, const std::map<std::string, std::string>& env,
                  const std::string& input = "") {
  return finish(start(program, args, cwd, env, input));
}

inline std::string errorDocument(int id, const std::vector<std::string>& params) {
  // Builds the expected error document from a message id and its parameters; with no parameters,
  // the count is zero.
  return KAVFException::formatDocument(id, params.data(), static_cast<int>(params.size()));
}

// Trace lines without their "<unit>:<line>  " prefixes.
inline std::string withoutPrefixes(const std::string& trace) {
  std::string out;
  size_t pos = 0;
  // Splits at each '\n' and ends every output line with one, so "a" and "a\n" both give "a\n", and
  // "" gives "".
  while (pos < trace.size()) {
    size_t end = trace.find('\n', pos);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(pos, end - pos);
    size_t colon = line.find(".cc:");
    size_t blanks = line.find("  ");
    // The head is dropped only when ".cc:" comes before the first two blanks, so "run.cc:42
    // Encoding = X" becomes "Encoding = X"; other lines stay as they are.
    if (colon != std::string::npos && blanks != std::string::npos && colon < blanks) {
      line = line.substr(blanks + 2);
    }
    out += line + "\n";
    pos = end + 1;
  }
  return out;
}

// Compared after withoutPrefixes, so blank lines, trailing blanks and tabs must match exactly.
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
inline std::string jobFile(
    const std::string& rootAttributes, const std::string& body,
    const std::string& prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") {
  // The default prolog declares UTF-8; the defect cases pass their own prolog to add a DOCTYPE.
  return prolog + "<deviation-detection-interface " + rootAttributes + ">\n" + body +
         "</deviation-detection-interface>\n";
}

// Root attributes that pass every check; jobCases removes or replaces one at a time.
const char* const kRoot =
    "subject-application=\"Supply\" subject-database=\"Batch\" target-limit=\"10\" "
    "version=\"7.1\" description=\"d\"";
// Two dimensions for a declared count of two; Branch is the include dimension, the only kind a
// time-dimension may name.
const char* const kDims =
    "<dimension-table number-dimensions=\"2\">\n"
    "<dimension name=\"Measures\" type=\"measure\" storage-type=\"dense\" position=\"1\"/>\n"
    "<dimension name=\"Branch\" type=\"include\" storage-type=\"sparse\" position=\"2\"/>\n"
    "</dimension-table>\n";

// One run directory: side files, a private temporary base and an isolated server setup.
class CubesiftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tmp is the -tmpdir base and systmp is TMPDIR; expectCleanedUp checks that both are empty.
    fs::create_directory(dir("tmp"));
    fs::create_directory(dir("systmp"));
  }

  std::string dir(const std::string& name) const { return scratch_.file(name); }

  std::map<std::string, std::string> env() const {
    // The server store and servers file lie in the scratch directory; the empty KAV_DEBUG removes
    // that variable from the child's environment.
    return {{"TMPDIR", dir("systmp")},
            {"VARSIFT_SERVER_STORE", storePath_},
            {"VARSIFT_SERVERS_FILE", dir("servers")},
            {"KAV_DEBUG", ""}};
  }

  // The full option set; `extra` is appended.
  std::vector<std::string> options(const std::vector<std::string>& extra = {}) const {
    // Positions matter: tests change index 5 (the job file), index 15 (the temporary base) and the
    // last entry (the cleanup file).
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
    // Every regular file left anywhere under the run directory is searched. finish has already
    // removed .stdout by then, which is why out is searched separately.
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
    // Both temporary bases are empty.
    EXPECT_TRUE(listDir(dir("tmp")).empty());
    EXPECT_TRUE(listDir(dir("systmp")).empty());
    EXPECT_EQ(readFile(dir("cleanup.txt")), dir("log.txt") + "\n" + dir("progress.txt") + "\n\n");
  }

  // Declared before storePath_, which is built from it, because members are initialised in
  // declaration order.
  ScratchDir scratch_;
  std::string program_ = varsift::testing::builtProgram("devIF/cubesift");
  std::string storePath_ = scratch_.file("store.db");
};

}  // namespace cubesift_testing

#endif  // VARSIFT_DEVIF_CUBESIFT_TESTING_H_
