// The kernel's command line: run settings, file settings and the option parser.
#pragma once

#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

// Algorithm codes of "-alg".
enum KernelAlgorithm : int32_t {
  ALG_AGGS = 12,
  ALG_SINGLE = 15,
  ALG_MULTI = 16,
  ALG_TIME_SINGLE = 17,
  ALG_TIME_MULTI = 18,
};

// Run settings read by the analysis.
struct KernelOptions {
  int64_t memBytes = 64 * int64_t{1048576};  // "-mem" megabytes; 64-bit so 2 GB and more work
  int32_t alg = ALG_MULTI;
  bool hasOrder = false;
  std::string order;
  std::string model;
  std::string modelType;
  std::string resFile;
  bool names = true;  // cleared by "-noname"
  bool first = false;
  bool scale = false;
  bool var = false;
  float thres = 0;
  float thresPercent = 0;  // a fraction: "-thresPercent 5" stores 0.05
  bool explain = false;
  bool ess = false;
  bool single = false;
  bool batch = true;  // cleared by "-batch"
  bool textExplain = false;
  bool summary = false;
  int32_t maxIter = 1;
  bool robust = false;  // "-robust": every effect the median of its group's residuals
  int32_t threads = 0;  // "-threads"; 0: as many as the process may use cores
  std::string debug;

  // The threads to compute with: "-threads", or the cores the process may run on.
  int32_t threadCount() const;
};

// File settings read by main. Empty means "not given".
struct KernelFiles {
  std::string parFile;
  std::string dataFile;
  bool dataGiven = false;
  std::string spaceDir;
  std::string aggFile;
  std::string resDir;
  std::string cleanupFile;
  std::string errFile;
  std::string progFile;
  int32_t timerMinutes = 0;
  std::string logFile;
};

// Parses options strictly left to right. Raises KAVFException for "-version" (8210),
// "-help"/"-secret" (8212, after printing the usage to `out`), an unknown option (8213), an
// unknown "-alg" value (8211), a "-threads" value that is not a whole number 1 ... 256 (8213 with
// "-threads") and an unreadable options file (8200). `echo` receives the words as they are
// echoed on the "Command Line:" line (options files expanded in place).
class KernelCommandLine {
 public:
  KernelCommandLine(KernelOptions& options, KernelFiles& files, std::ostream& out)
      : options_(options), files_(files), out_(out) {}

  void parse(const std::vector<std::string>& words);
  const std::vector<std::string>& echoWords() const { return echo_; }

  static void printUsage(std::ostream& out);
  static void printSecretUsage(std::ostream& out);
  // Words of an options file: white-space separated, each at most 255 characters.
  static std::vector<std::string> readOptionsFile(const std::string& name);

 private:
  void parseFrom(const std::vector<std::string>& words, int depth);

  KernelOptions& options_;
  KernelFiles& files_;
  std::ostream& out_;
  std::vector<std::string> echo_;
};

// The standard decimal conversions: leading white space skipped, stop at the first character
// that cannot continue the number, 0 for a word that is no number.
int64_t kernelToInt(const std::string& word);
double kernelToDouble(const std::string& word);
