#include "cubesift.h"

#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "dom.h"
#include "failure_line.h"
#include "findings_file.h"
#include "hierarchy_writer.h"
#include "interrupt.h"
#include "kav_literal.h"
#include "kavf_cleanup.h"
#include "kavf_progress.h"
#include "kavf_temp.h"
#include "kavf_trace.h"
#include "kernel_parameters.h"
#include "message.h"
#include "message_ids.h"
#include "olap_connection.h"
#include "result_reader.h"
#include "run_end.h"
#include "time_findings_run.h"
#include "write_report.h"

extern char** environ;

namespace {

// Option words; the usage text is built from the same constants.
const KAVLiteral kOptLocation = "-location";
const KAVLiteral kOptUserid = "-userid";
const KAVLiteral kOptPassword = "-password";
const KAVLiteral kOptParmfile = "-parmfile";
const KAVLiteral kOptResultfile = "-resultfile";
const KAVLiteral kOptErrfile = "-errfile";
const KAVLiteral kOptLogfile = "-logfile";
const KAVLiteral kOptProgfile = "-progfile";
const KAVLiteral kOptTmpdir = "-tmpdir";
const KAVLiteral kOptCleanupfile = "-cleanupfile";
const KAVLiteral kOptEncoding = "-encoding";
const KAVLiteral kOptStdin = "-stdin";
const KAVLiteral kLocalhost = "localhost";
const KAVLiteral kStdinProgramName = "cubesift.exe";

// Kernel program and its options.
const KAVLiteral kKernelProgram = "siftcore";
const KAVLiteral kKernelPar = "-par";
const KAVLiteral kKernelResFile = "-resFile";
const KAVLiteral kKernelLogfile = "-logfile";
const KAVLiteral kKernelSpace = "-space";
const KAVLiteral kKernelCleanupfile = "-cleanupfile";
const KAVLiteral kKernelErrfile = "-errfile";
const KAVLiteral kKernelProgfile = "-progfile";

// Name prefixes of the run's files.
const KAVLiteral kPrefixData = "dat_";
const KAVLiteral kPrefixPar = "par_";
const KAVLiteral kPrefixResult = "res_";

// Progress codes.

constexpr uint32_t kRecommendedBufferSize = 2048;

// Messages of the driver's own about the kernel and interrupts.

// The running kernel, for the interrupt handler; 0 when none runs.
std::atomic<pid_t> g_kernel{0};

// The vector built from standard input lives until the process ends.
std::vector<std::string>& stdinArgs() {
  static std::vector<std::string> args;
  return args;
}
std::vector<char*>& stdinArgv() {
  static std::vector<char*> argv;
  return argv;
}

const KAVString& orEmpty(const KAVString* text) {
  static const KAVString empty;
  return text ? *text : empty;
}

// Appends a progress code whose failure is traced.
void progressChecked(int32_t code) {
  if (writeProgress(code) != 0) return;
  if (progressFileName() != nullptr) {
    KAVF_TRACE("Cannot write to progress file ", progressFileName());
  } else {
    KAVF_TRACE("No progress file was specified");
  }
}

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Ends the kernel with `signal` (SIGKILL after ten seconds) and reaps it, unless the run
// sequence's own wait reaps it first.
void endKernel(pid_t pid, int signal) {
  ::kill(pid, signal);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    ::usleep(10000);
  }
}

// SIGTERM or SIGINT: the kernel ends, the run reports the interrupt and leaves nothing behind.
void onInterrupt(int signal) {
  if (pid_t kernel = g_kernel.load(); kernel > 0) endKernel(kernel, signal);
  // Held until the process ends (never released): the main thread writes nothing after the
  // interrupt's report.
  KAVFTrace::channelLock().lock();
  char buffer[32];
  const char* name = varsift::signalName(signal, buffer);
  KAVF_TRACE("Run interrupted by ", name);
  KAVFMessage::write(msg::kRunInterrupted, "The run was interrupted by {0}.", name);
  KAVFMessage::printFailureLine();
  KAVFInterfaceCleanUp::instance().cleanup();
}

// Sizes of the side files in which the kernel reports a failure; -1 for a file not named or
// not there.
struct ReportFileSizes {
  off_t errorFile = -1;
  off_t progressFile = -1;
};

off_t fileSize(const KAVString* name) {
  struct stat st;
  return name != nullptr && ::stat(name->c_str(), &st) == 0 ? st.st_size : -1;
}

ReportFileSizes reportFileSizes(const KAVFParameter& param) {
  return {fileSize(param.getErrFile()), fileSize(param.getProgressFile())};
}

// Whether the kernel reported its failure: its error record makes the error file grow; without
// an error file, its progress code 8114 follows the codes there before it started.
bool kernelReported(const KAVFParameter& param, const ReportFileSizes& before) {
  if (param.getErrFile() != nullptr) return fileSize(param.getErrFile()) > before.errorFile;
  if (param.getProgressFile() == nullptr) return false;
  std::ifstream in(param.getProgressFile()->c_str(), std::ios::binary);
  in.seekg(std::max<off_t>(before.progressFile, 0));
  std::string code;
  while (in >> code) {
    if (code == std::to_string(KAVFMessage::kProgressError)) return true;
  }
  return false;
}

// A kernel that failed without reporting why is reported here, so that the caller sees a
// message.
void reportKernelEnd(const KAVFParameter& param, const ReportFileSizes& before, int status,
                     int signal) {
  if (kernelReported(param, before)) return;
  std::string how;
  if (signal != 0) {
    char buffer[32];
    how = std::string("by ") + varsift::signalName(signal, buffer);
    if (const char* text = ::strsignal(signal)) how += std::string(" (") + text + ")";
  } else if (status >= 0) {
    how = "with status " + std::to_string(status);
  } else {
    how = "without starting";
  }
  KAVFMessage::write(msg::kKernelEndedWithoutRecord,
                     "The kernel {0} ended {1} without an error record.", kKernelProgram.c_str(),
                     how);
}

}  // namespace

int readArgumentsFromStdin(int& argc, char**& argv) {
  std::string line;
  int c;
  while (line.size() < KAV_MAX_STDIN_LINE && (c = std::getchar()) != EOF && c != '\n') {
    line.push_back(static_cast<char>(c));
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == '\t')) {
    line.pop_back();
  }

  std::vector<std::string> tokens;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    size_t end = tab == std::string::npos ? line.size() : tab;
    tokens.push_back(line.substr(start, std::min(end - start, KAV_MAX_STDIN_TOKEN)));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (tokens.size() > static_cast<size_t>(KAV_MAX_STDIN_ARGS - 1)) {
    KAVF_TRACE("ERROR: more than ", KAV_MAX_STDIN_ARGS - 1,
               " arguments on standard input: ", tokens.size());
    return -2;
  }

  auto& args = stdinArgs();
  args.clear();
  args.push_back(kStdinProgramName.c_str());
  for (auto& t : tokens) args.push_back(std::move(t));
  auto& vec = stdinArgv();
  vec.clear();
  for (auto& a : args) vec.push_back(a.data());
  vec.push_back(nullptr);
  argc = static_cast<int>(args.size());
  argv = vec.data();
  return 0;
}

int16_t setEncoding(int argc, char** argv, KAVString& encoding) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], kOptEncoding) == 0) {
      encoding = argv[i + 1];
      int status = KAVString::setDefaultConverter(encoding.c_str());
      if (status < 0) KAVString::setDefaultConverter(0);
      return static_cast<int16_t>(status);
    }
  }
  return static_cast<int16_t>(KAVString::setDefaultConverter(0));
}

int parseCommandLine(int argc, char** argv, KAVFParameter& param) {
  if (argc > 2) {
    for (int i = 1; i + 1 < argc; i += 2) {
      const char* option = argv[i];
      KAVString value(argv[i + 1]);
      if (std::strcmp(option, kOptLocation) == 0) {
        param.setOlapServer(value);
      } else if (std::strcmp(option, kOptUserid) == 0) {
        param.setOlapUser(value);
      } else if (std::strcmp(option, kOptPassword) == 0) {
        param.setOlapPassword(value);
      } else if (std::strcmp(option, kOptParmfile) == 0) {
        param.setParmFile(value);
      } else if (std::strcmp(option, kOptResultfile) == 0) {
        param.setResultFile(value);
      } else if (std::strcmp(option, kOptErrfile) == 0) {
        param.setErrFile(value);
      } else if (std::strcmp(option, kOptLogfile) == 0) {
        param.setLogFile(value);
      } else if (std::strcmp(option, kOptProgfile) == 0) {
        param.setProgressFile(value);
      } else if (std::strcmp(option, kOptTmpdir) == 0) {
        param.setTempDir(value);
      } else if (std::strcmp(option, kOptCleanupfile) == 0) {
        param.setCleanupFile(value);
      }
    }
  }
  if (!param.getOlapUser() || !param.getOlapPassword() || !param.getParmFile() ||
      !param.getResultFile() || !param.getCleanupFile()) {
    if (param.getLogFile())
      KAVFMessage::write(msg::kArgumentsMissing, "", "cubesift", *param.getLogFile());
    printUsage();
    KAVF_TRACE("ERROR: not all necessary commandline arguments were present!");
    return -2;
  }
  if (!param.getOlapServer()) param.setOlapServer(kLocalhost.c_str());
  return 0;
}

std::string usageText() {
  std::string u;
  u += "\n";
  u += "Usage:\n";
  u += std::string("cubesift [") + kOptLocation.c_str() + " NODE] " + kOptUserid.c_str() +
       " USERID " + kOptPassword.c_str() + " PASSWORD " + kOptParmfile.c_str() + " XML_FILE \n";
  u += std::string("\t") + kOptResultfile.c_str() + " CSV_FILE [" + kOptErrfile.c_str() +
       " ERROR_FILE] [" + kOptLogfile.c_str() + " LOGFILE] \n";
  u += std::string("\t[") + kOptProgfile.c_str() + " PROGRESS_FILE] [" + kOptTmpdir.c_str() +
       " TMP_DIR] [" + kOptEncoding.c_str() + " ENCODING] \n";
  u += std::string("\t") + kOptCleanupfile.c_str() + " CLEANUP_FILE\n";
  u += "\n";
  u += "\n";
  u += std::string(kOptLocation.c_str()) + " NODE\n";
  u += "   TCP/IP node name of the system where the OLAP Server is running\n";
  u += std::string(kOptUserid.c_str()) + " USERID\n";
  u += "   Userid to be used to logon on to Sarn OLAP Server\n";
  u += std::string(kOptPassword.c_str()) + " PASSWORD\n";
  u += "   Encrypted password to be used to logon on to Sarn OLAP Server\n";
  u += std::string(kOptParmfile.c_str()) + " XML_FILE\n";
  u += "   The parameter file in XML format with the input parameters for the\n";
  u += "   deviation mining run\n";
  u += std::string(kOptResultfile.c_str()) + " CSV_FILE\n";
  u += "   The result file as a CSV (comma separated values) file with the result\n";
  u += "   of the mining run\n";
  u += std::string(kOptErrfile.c_str()) + " ERROR_FILE\n";
  u += "   The optional error file\n";
  u += std::string(kOptLogfile.c_str()) + " LOG_FILE\n";
  u += "   A log file which is used for output messages from the kernel\n";
  u += std::string(kOptProgfile.c_str()) + " PROG_FILE\n";
  u += "   A progress file which is used to communicate progress information\n";
  u += "   back to caller \n";
  u += std::string(kOptTmpdir.c_str()) + " TMP_DIR\n";
  u += "   The name of a directory which is used to store the temporary files.\n";
  u += "   if the -tmpdir is not specified the TMP environment\n";
  u += "   variables is used to store the temporary files\n";
  u += std::string(kOptEncoding.c_str()) + " ENCODING\n";
  u += "   The encoding used for strings to interface with Essbase API\n";
  u += std::string(kOptCleanupfile.c_str()) + " CLEANUP_FILE\n";
  u += "   The cleanup file which is an empty file passed to the kernel to allow it\n";
  u += "   to internally handle clean up processing\n";
  u += "\n";
  u += "\n";
  return u;
}

void printUsage() {
  KAVF_TRACE(usageText());
}

void buildKernelCommand(KAVString& command, const KAVFParameter& param, const KAVString& parFile,
                        const KAVString& resultFile, const KAVString& tempDir) {
  // lead, option word, gap, then the value between double quotes.
  auto piece = [&command](const char* lead, const char* option, const char* gap,
                          const KAVString* value) {
    if (value == nullptr) return;
    command += lead;
    command += option;
    command += gap;
    command += "\"";
    command += *value;
    command += "\"";
  };
  command += kKernelProgram.c_str();
  piece("  ", kKernelPar, " ", &parFile);
  piece("  ", kKernelResFile, "  ", &resultFile);
  piece("  ", kKernelLogfile, "  ", param.getLogFile());
  piece("  ", kKernelSpace, " ", &tempDir);
  piece("  ", kKernelCleanupfile, "  ", param.getCleanupFile());
  piece("  ", kKernelErrfile, "  ", param.getErrFile());
  piece("  ", kKernelProgfile, "  ", param.getProgressFile());
  if (param.getRobustFit()) command += "  -robust";
  if (param.getSweeps() > 0) command += ("  -maxIter " + std::to_string(param.getSweeps())).c_str();
}

std::vector<std::string> kernelArguments(const KAVFParameter& param, const KAVString& parFile,
                                         const KAVString& resultFile, const KAVString& tempDir) {
  std::vector<std::string> args = {kKernelProgram.c_str(), kKernelPar.c_str(), parFile.c_str(),
                                   kKernelResFile.c_str(), resultFile.c_str()};
  auto add = [&args](const char* option, const KAVString* value) {
    if (value == nullptr) return;
    args.emplace_back(option);
    args.emplace_back(value->c_str());
  };
  add(kKernelLogfile, param.getLogFile());
  add(kKernelSpace, &tempDir);
  add(kKernelCleanupfile, param.getCleanupFile());
  add(kKernelErrfile, param.getErrFile());
  add(kKernelProgfile, param.getProgressFile());
  if (param.getRobustFit()) args.emplace_back("-robust");
  if (param.getSweeps() > 0) {
    args.emplace_back("-maxIter");
    args.emplace_back(std::to_string(param.getSweeps()));
  }
  return args;
}

std::string findKernelProgram() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    for (const std::string& candidate :
         {dir + kKernelProgram.c_str(), dir + "../kernel/" + kKernelProgram.c_str()}) {
      if (isExecutable(candidate)) return candidate;
    }
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string paths(path);
  size_t start = 0;
  while (start <= paths.size()) {
    size_t colon = paths.find(':', start);
    if (colon == std::string::npos) colon = paths.size();
    std::string dir = paths.substr(start, colon - start);
    // An empty entry would mean the current directory, which a job must not be able to plant
    // a program in.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + kKernelProgram.c_str();
      if (isExecutable(candidate)) return candidate;
    }
    start = colon + 1;
  }
  return {};
}

int runKernel(const std::vector<std::string>& args, int* signal) {
  if (signal != nullptr) *signal = 0;
  std::string program = findKernelProgram();
  if (program.empty()) {
    KAVF_TRACE("Kernel program ", kKernelProgram.c_str(), " not found");
    return -1;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The driver blocks SIGTERM and SIGINT for its handler thread; the kernel gets them back.
  posix_spawnattr_t attributes;
  int rc = varsift::initSpawnSignals(&attributes);
  pid_t pid = 0;
  if (rc == 0) {
    rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
  }
  if (rc != 0) {
    KAVF_TRACE("Cannot start ", program, ": ", std::strerror(rc));
    return -1;
  }
  g_kernel = pid;
  // An interrupt that came before the id was known.
  if (varsift::interrupted()) ::kill(pid, SIGTERM);
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  g_kernel = 0;
  // On an interrupt the handler reaps the kernel and ends the process.
  varsift::waitIfInterrupted();
  if (waited != pid) return -1;
  if (WIFSIGNALED(status) && signal != nullptr) *signal = WTERMSIG(status);
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

namespace {

// What the run sequence keeps between its steps.
struct Run {
  KAVFParameter param;
  KAVString tempDir;
  KAVString workDir;  // where the data, parameter and result files are made
  std::unique_ptr<KAVFOlapConnection> connection;
};

// Reports a failed OLAP step: with the server's last message as the extra parameter under
// `withContext`, else under `withoutContext`.
template <class... Params>
void reportOlapFailure(int withContext, int withoutContext, const char* defaultText,
                       const Params&... params) {
  KAVString context = KAVFMessage::context();
  if (!context.empty()) {
    KAVFMessage::write(withContext, defaultText, params..., context);
  } else {
    KAVFMessage::write(withoutContext, defaultText, params...);
  }
}

// Ends the OLAP session before a failed run ends.
[[noreturn]] void endRunAfterLogout(Run& run) {
  run.connection->logout();
  run.connection->term();
  KAVFEndRun(1);
}

// Makes a unique file name with the prefix in the run's working directory, never in a fallback
// location: while no interrupt is handled, so the directory cannot go meanwhile.
KAVString runFileName(const Run& run, const char* prefix) {
  varsift::InterruptDeferral hold;
  struct stat st;
  if (::stat(run.workDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return KAVString();
  std::optional<std::string> name = KAVFTemp::uniqueName(run.workDir.c_str(), prefix);
  return name ? KAVString(name->c_str()) : KAVString();
}

int runDataExchange(Run& run);

// 35: the kernel's result becomes the CSV file and its findings file beside it; the status of
// the CSV step.
int writeResult(Run& run, const KAVString& resultFile, KAVFOlapWriteReport& reportWriter,
                const KAVFHierarchyWriter& hierarchies) {
  KAVFKernelResultReader reader;
  reader.read(resultFile.c_str(), &reportWriter, &run.param);
  const char* csv = run.param.getResultFile()->c_str();
  int status = reader.writeCsv(csv);
  const std::string findings = KAVFFindingsFileName(csv);
  const KAVFResultTable& table = *reader.getResultTable();
  const std::vector<KAVFTimeFinding> time =
      runTimeFindings(run.param, reportWriter, hierarchies, table);
  const std::optional<KAVFTimeColumn> timeColumn = runTimeColumn(run.param, table, hierarchies);
  varsift::findings::Rules rules;
  if (run.param.getFindingsByLevel()) rules.rankBy = varsift::findings::RankBy::kLevel;
  const bool written = KAVFWriteFindingsFile(
      findings.c_str(), *reader.getResultTable(),
      [&](const KAVString& name) {
        const std::string text(name.c_str(), name.size());
        const std::vector<std::string>* path = hierarchies.memberPath(text);
        return path ? *path : std::vector<std::string>{text};
      },
      time, rules, timeColumn ? &*timeColumn : nullptr);
  if (written) {
    KAVF_TRACE("Findings written to ", findings.c_str());
  } else {
    // The findings file adds to the result, which is complete: the run has not failed.
    const std::string warning = "Warning: the findings file " + findings +
                                " could not be written (" + std::strerror(errno) +
                                "); the result file is complete";
    KAVF_TRACE(warning.c_str());
    std::fprintf(stderr, "cubesift: %s\n", warning.c_str());
  }
  return status;
}

// 7-8: the cleanup file names this process and the run's log and progress files. False when it
// cannot be written (the failure is reported).
bool registerCleanup(Run& run) {
  KAVFParameter& param = run.param;
  KAVFInterfaceCleanUp& cleanUp = KAVFInterfaceCleanUp::instance();
  const KAVString& cleanupFile = *param.getCleanupFile();
  cleanUp.setCleanUpFile(cleanupFile.c_str());
  if (!cleanUp.setProcessId(::getpid())) {
    KAVF_TRACE("To cleanup file ", cleanupFile.c_str(), " could not be written");
    KAVFMessage::write(msg::kCleanupFileUnwritable, "s", cleanupFile);
    return false;
  }
  if (param.getLogFile()) cleanUp.registerLogFile(param.getLogFile()->c_str());
  if (param.getProgressFile()) cleanUp.registerProgressFile(param.getProgressFile()->c_str());
  return true;
}

// 9-10: the run's temporary directory, <base>/<process id><number>; ends the run when it cannot
// be made. Its name is in the cleanup file before the directory exists, so that a kill at any
// moment leaves no directory that cleanup cannot find; recording and making happen while no
// interrupt is handled, so that the handler finds both or neither. A base that does not exist
// is traced and the system's temporary directory is used instead.
void makeTempDir(Run& run) {
  KAVFParameter& param = run.param;
  KAVFInterfaceCleanUp& cleanUp = KAVFInterfaceCleanUp::instance();
  std::string pidText = std::to_string(::getpid());
  std::string parent = param.getTempDir() ? param.getTempDir()->c_str() : "";
  struct stat st;
  if (!parent.empty() && (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                          ::access(parent.c_str(), X_OK))) {
    KAVF_TRACE("tmpdir ", parent.c_str(),
               " does not exist. Standard location will be used instead.");
    parent.clear();
  }
  if (parent.empty()) parent = varsift::systemTempDir();
  std::minstd_rand numbers(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ (::getpid() << 16)));
  std::optional<std::string> dir;
  bool recorded = true;
  std::string candidate = parent + "/" + pidText;
  for (int attempt = 0; attempt < 10000 && !dir && recorded; ++attempt) {
    candidate = parent + "/" + pidText + std::to_string(numbers() % 32768);
    if (candidate.size() >= KAVFTemp::kMaxPath) break;
    varsift::InterruptDeferral hold;
    recorded = cleanUp.setTmpDir(candidate.c_str());
    if (!recorded) break;
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      dir = candidate;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!dir) {
    {
      varsift::InterruptDeferral hold;
      cleanUp.clearTmpDir();
    }
    if (!recorded) {
      KAVF_TRACE("To cleanup file ", param.getCleanupFile()->c_str(), " could not be written");
      KAVFMessage::write(msg::kCleanupFileUnwritable, "s", *param.getCleanupFile());
    } else {
      KAVFMessage::write(msg::kTempDirUnavailable, "Cannot create temporary directory {0}.",
                         candidate.c_str());
    }
    KAVFEndRun(1);
  }
  run.tempDir = dir->c_str();
  KAVF_TRACE("Kernel uses temporary directory ", run.tempDir.c_str());
}

// 15-18: the OLAP session, and warnings on the subject database's buffer and on hierarchies.
void openOlapSession(Run& run) {
  KAVFParameter& param = run.param;
  const KAVString& server = *param.getOlapServer();
  const KAVString& user = *param.getOlapUser();
  const KAVString& application = orEmpty(param.getSubjectApplication());
  const KAVString& database = orEmpty(param.getSubjectDatabase());
  run.connection = std::make_unique<KAVFOlapConnection>();
  KAVFOlapConnection& olap = *run.connection;
  if (olap.initApi() != 0) {
    reportOlapFailure(msg::kOlapInitFailed, msg::kOlapInitFailedNoMessage, "initApi failed");
    KAVFEndRun(1);
  }
  if (olap.login(server, user, *param.getOlapPassword()) != 0) {
    reportOlapFailure(msg::kOlapLoginFailed, msg::kOlapLoginFailedNoMessage, "login failed", server,
                      user);
    KAVFEndRun(1);
  }

  // 17-18.
  uint32_t bufferSize = 0;
  if (olap.getRetrievalBufferSize(application, database, bufferSize) == -2) {
    KAVF_TRACE("Retrieval Buffer Size could not be read");
  } else {
    KAVF_TRACE("Retrieval Buffer Size: ", bufferSize, " byte");
    if (bufferSize != kRecommendedBufferSize) {
      KAVF_TRACE("The recommended Retrieval Buffer Size is 2 KB");
      progressChecked(msg::kProgressBufferSize);
    }
  }
  if (param.getWithHierarchies() == 0) {
    KAVF_TRACE("Warning: Hierarchies are not used");
    progressChecked(msg::kProgressNoHierarchies);
  }
}

}  // namespace

int cubesiftMain(int argc, char** argv) {
  // SIGTERM and SIGINT end the run cleanly from the start.
  varsift::startInterruptHandling(onInterrupt);
  // 1-2: the arguments. "--help" and "--version" answer on standard output.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usageText().c_str() + 1, stdout);
    std::fputs(
        "The run's messages go to ERROR_FILE (XML), its trace to LOG_FILE and its progress\n"
        "codes to PROG_FILE; docs/job-file.md describes the job file and the CSV result.\n",
        stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("cubesift (Varsift) %s\n", varsift::kVersion);
    return 0;
  }

  if (argc <= 1) {
    printUsage();
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], kOptStdin) == 0) {
    if (readArgumentsFromStdin(argc, argv) != 0) {
      printUsage();
      return 1;
    }
  }

  // 3: the converter for all text exchanged with the OLAP server.
  KAVString encoding;
  int16_t encodingStatus = setEncoding(argc, argv, encoding);

  // 4: the options.
  Run run;
  KAVFParameter& param = run.param;
  if (parseCommandLine(argc, argv, param) == -2) {
    KAVF_TRACE(param);
    std::fputs(
        "cubesift: error 8311: a required argument is missing (-userid, -password, -parmfile, "
        "-resultfile and -cleanupfile are required); cubesift --help lists them\n",
        stderr);
    return 1;
  }

  // 5-6.
  KAVF_TRACE("Encoding = ", KAVString::getConverterName(KAVString::getDefaultConverter()).c_str());
  if (param.getProgressFile()) {
    setProgressFile(param.getProgressFile()->c_str());
    initProgressFile();
  }

  if (!registerCleanup(run)) return 1;
  makeTempDir(run);

  // 11.
  if (encodingStatus < 0) {
    KAVFMessage::write(msg::kEncodingUnavailable,
                       "Cannot initialize conversion for encoding {0}. Check parameter "
                       "\"OlapServerEncoding\" in the server configuration file.",
                       encoding);
    KAVFEndRun(99);
  }

  // 12-14: the job.
  KAVF_TRACE("Read parameters from xml file ", param.getParmFile()->c_str());
  readXmlFile(param, *param.getParmFile(), 0, KAVString::getDefaultConverter());
  KAVF_TRACE("Based on the xml-file the following object was instanciated\n", param);
  run.workDir = param.getDebugStatus() == 1 ? KAVString(".") : run.tempDir;

  openOlapSession(run);
  return runDataExchange(run);
}

namespace {

// Steps 19 to 36: the level-0 data, the kernel files, the kernel and the CSV result.
int runDataExchange(Run& run) {
  KAVFParameter& param = run.param;
  KAVFOlapConnection& olap = *run.connection;
  const KAVString& server = *param.getOlapServer();
  const KAVString& application = orEmpty(param.getSubjectApplication());
  const KAVString& database = orEmpty(param.getSubjectDatabase());

  // 19-20: the level-0 report.
  KAVF_TRACE("Read OLAP data");
  progressChecked(msg::kProgressReadingData);
  auto reportWriter = std::make_unique<KAVFOlapWriteReport>(&param, &olap);
  if (reportWriter->setReport(&param) == -2) {
    KAVF_TRACE("Abortion of kernel interface due to error in KAVFOlapWriteReport::setReport");
    endRunAfterLogout(run);
  }

  // 21: the subject database. A failure here leaves the session as it is.
  if (olap.setActive(application, database) != 0) {
    reportOlapFailure(msg::kOlapSetActiveFailed, msg::kOlapSetActiveFailedNoMessage,
                      "setActive failed", database, application, server);
    KAVFEndRun(1);
  }

  // 22: the data file.
  KAVString dataFile = runFileName(run, kPrefixData);
  if (dataFile.empty() || reportWriter->writeReport(dataFile.c_str()) != 0) {
    KAVF_TRACE("Error while writing report");
    endRunAfterLogout(run);
  }

  // 23-25: the outline, the hierarchy files and the kernel parameter file.
  KAVF_TRACE("KAVFKernelParameters");
  writeProgress(msg::kProgressKernelFilesNext);
  if (olap.openOutline(application, database) != 0) {
    reportOlapFailure(msg::kOlapOpenOutlineFailed, msg::kOlapOpenOutlineFailedNoMessage,
                      "openOutline failed", database, application, server);
    endRunAfterLogout(run);
  }
  auto hierarchyWriter = std::make_unique<KAVFHierarchyWriter>(reportWriter.get(), &olap);
  auto kernelParameters = std::make_unique<KAVFKernelParameters>();
  KAVString parFile = runFileName(run, kPrefixPar);
  if (parFile.empty() ||
      kernelParameters->write(parFile.c_str(), run.workDir.c_str(), reportWriter.get(), &param,
                              hierarchyWriter.get()) == -2) {
    endRunAfterLogout(run);
  }

  // 26-29: the session ends; none of these failures ends the run.
  if (olap.closeOutline() == -2) KAVF_TRACE("closeOutline on server ", server.c_str(), " failed");
  if (olap.clearActive() == -2) KAVF_TRACE("clearActive failed");
  if (olap.logout() == -2) KAVF_TRACE("Logout on server ", server.c_str(), " failed");
  if (olap.term() == -2) KAVF_TRACE("Termination of Olap Api session failed");

  // 30-33: the kernel. The command text is traced as the front end knows it; the kernel
  // itself is started from the argument vector, without a shell.
  KAVString resultFile = runFileName(run, kPrefixResult);
  KAVString command;
  buildKernelCommand(command, param, parFile, resultFile, run.tempDir);
  KAVF_TRACE(command.c_str());
  KAVFTrace::close();
  ReportFileSizes before = reportFileSizes(param);
  int kernelSignal = 0;
  int kernelStatus =
      runKernel(kernelArguments(param, parFile, resultFile, run.tempDir), &kernelSignal);
  if (param.getLogFile()) KAVFTrace::reopen(param.getLogFile()->c_str());
  if (static_cast<int16_t>(kernelStatus) != 0) {
    KAVF_TRACE("Error during kernel execution:", command.c_str());
    reportKernelEnd(param, before, kernelStatus, kernelSignal);
    KAVFEndRun(1);
  }

  // 34: the kernel's entry leaves the cleanup file.
  KAVFInterfaceCleanUp::instance().write();
  writeProgress(msg::kProgressKernelDone);

  // 35-36: the result.
  int status = writeResult(run, resultFile, *reportWriter, *hierarchyWriter);
  KAVFInterfaceCleanUp::instance().cleanup();
  writeProgress(msg::kProgressRunComplete);
  kernelParameters.reset();
  hierarchyWriter.reset();
  reportWriter.reset();
  return status;
}

}  // namespace
