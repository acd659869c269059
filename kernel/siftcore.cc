#include "siftcore.h"

#include <unistd.h>

#include <cfenv>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cube/aggs_run.h"
#include "exceptions/exceptions_run.h"
#include "failure_line.h"
#include "input/cube.h"
#include "interrupt.h"
#include "kavf_cleanup.h"
#include "kavf_exception.h"
#include "kavf_file.h"
#include "kavf_progress.h"
#include "kavf_temp.h"
#include "kernel_options.h"
#include "message_ids.h"
#include "message_stream.h"

namespace {

// The kernel output stream: standard output, or the log file once it is open.
class KernelOutput {
 public:
  std::ostream& stream() { return log_ && log_->is_open() ? *log_ : std::cout; }

  void openLog(const std::string& name) {
    if (name.empty()) return;
    auto log = std::make_unique<KAVFOFStream>(name.c_str(), KAVF_OUT | KAVF_APP);
    if (!log->is_open()) return;  // output stays on standard output, nothing is reported
    log_ = std::move(log);
    varsift::setMessageStream(log_.get());
  }

  void closeLog() {
    if (!log_) return;
    log_->close();
    log_.reset();
    varsift::setMessageStream(nullptr);
  }

 private:
  std::unique_ptr<KAVFOFStream> log_;
};

KernelOutput* g_output = nullptr;

void outOfMemory() {
  std::set_new_handler(nullptr);  // the message below must not recurse into this handler
  if (g_output) g_output->stream() << "memory_err:: A memory allocation error occurred " << '\n';
  std::set_new_handler(outOfMemory);
  throw std::bad_alloc();
}

void echoCommandLine(std::ostream& out, const std::vector<std::string>& words) {
  out << "Command Line: ";
  for (const auto& w : words) out << w << ' ';
  out << '\n'
      << "Output File Version: "
      << "7.1"
      << "\n\n";
  out.flush();
}

void runKernel(const std::vector<std::string>& words, KernelOptions& options, KernelFiles& files,
               KernelOutput& output, bool& progressSet) {
  KernelCommandLine commandLine(options, files, output.stream());
  commandLine.parse(words);

  output.openLog(files.logFile);
  std::ostream& out = output.stream();

  KAVFInterfaceCleanUp::appendProcessId(files.cleanupFile.c_str(), getpid());

  if (!files.progFile.empty()) {
    setProgressFile(files.progFile.c_str());
    progressSet = true;
  }

  echoCommandLine(out, commandLine.echoWords());

  // schema: read the parameter file
  Cube cube(files.parFile);
  // schema statistics
  printSchemaStatistics(cube, out);

  writeProgress(msg::kProgressInputRead);

  // aggregation info ("-agg" or the default), then the analysis
  std::unique_ptr<CubeSource> source = newCubeSource(cube, files.spaceDir);
  SetAggInfo(files.aggFile, source->shape(), out);
  // What every stage of the analysis runs on: the budget less one byte, the threads.
  RunContext context{*source, files.spaceDir, options.memBytes - 1, out, {}};
  context.threads = options.threadCount();
  if (options.alg == ALG_AGGS) {
    RunAggs(context, options, aggsResultFile(options.resFile, files.spaceDir));
  } else {
    ExceptionsRW(context, options, options.alg, cubeLevelNames(cube, *currentAggInfo()));
  }
}

// One line on standard error for a person; the usage and version requests are no failures to
// explain.
void printFailureLine(const KernelFiles& files) {
  const int id = KAVFException::getId();
  if (id == msg::kVersionShown || id == msg::kUsageShown) return;
  std::vector<std::string> params;
  for (int i = 0; i < KAVFException::getParamCount(); ++i) {
    const char* p = KAVFException::getParam(i);
    params.push_back(p ? p : "");
  }
  std::cerr << varsift::failureLine("siftcore", id, params, files.errFile, files.logFile) << '\n';
}

}  // namespace

int siftcoreMain(int argc, char** argv) {
  // SIGTERM and SIGINT end the kernel with 143 or 130, its temporary files removed, from the
  // start.
  varsift::startInterruptHandling([](int) { KAVFTemp::removeAllAndHold(); });
  // "--help" and "--version" answer on standard output; "-help" and "-version" keep their ways.
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << "usage: siftcore -par PARAMETER_FILE [options]\n";
    KernelCommandLine::printUsage(std::cout);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "siftcore (Varsift) " << varsift::kVersion << "\n";
    return 0;
  }
  KernelOptions options;
  KernelFiles files;
  KernelOutput output;
  g_output = &output;
  std::set_new_handler(outOfMemory);
  fedisableexcept(FE_ALL_EXCEPT);

  std::vector<std::string> words(argv + 1, argv + argc);
  bool progressSet = false;
  try {
    try {
      runKernel(words, options, files, output, progressSet);
      KAVFTemp::removeAll();
      output.closeLog();
      return 0;
    } catch (const std::bad_alloc&) {
      KAVFException::raise(msg::kOutOfMemory);
    }
  } catch (const KAVFException&) {
    KAVFTemp::removeAll();
    if (!files.errFile.empty()) KAVFException::writeErrorFile(files.errFile.c_str());
    std::ostream& out = output.stream();
    out << '\n' << "Programm caught an exception" << '\n';
    out << "Error Number :" << KAVFException::getId() << '\n';
    out << "Error Message:";
    for (int i = 0; i < KAVFException::getParamCount(); ++i) {
      out << KAVFException::getParam(i) << ' ';
    }
    out << '\n';
    out.flush();
    if (progressSet) writeProgress(msg::kProgressFailed);
    output.closeLog();
    printFailureLine(files);
  }
  g_output = nullptr;
  return -1;
}
