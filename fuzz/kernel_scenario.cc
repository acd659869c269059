/*
 * Builds the base cube's parameter, hierarchy, data and aggregate files as fixed-width text,
 * writes them, and runs the kernel in this process. After each run everything but the base files
 * is removed, so each input starts from the same set.
 */
#include "kernel_scenario.h"

#include <cstdio>

#include "fuzz_support.h"
#include "siftcore.h"

namespace varsift::fuzz {
namespace {

std::string six(int n) {
  char b[16];
  // Right-aligned in six columns, so 11 becomes four spaces then "11"; the buffer holds any int.
  std::snprintf(b, sizeof b, "%6d", n);
  return b;
}

// Lays out a, a space, b, a space and the value: 6+1+6+1+15 = 29 characters plus CRLF, which is
// RecLen 31 with fields at 1-6, 8-13 and 15-29.
std::string dataRecord(int a, int b, const char* value) {
  char v[32];
  // Pads the value on the left to 15 characters and cuts anything longer to 15.
  std::snprintf(v, sizeof v, "%15.15s", value);
  return six(a) + " " + six(b) + " " + v + "\r\n";
}

}  // namespace

std::string baseParFile(const std::string& hierarchy, const std::string& data, bool binary) {
  std::string text =
      "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims 2\r\n\r\n"
      "1 1\r\nDefault -1\r\n" +
      hierarchy +
      "\r\nRecLen 14\r\nNumFields 2\r\n0 1 1 6\r\n1 1 7 12\r\n"
      "\r\n2 1\r\nDefault 0\r\n\r\n\r\nData-Parameters\r\nMaxTrans -1\r\n";
  if (binary) return text + "binaryData " + data + "\r\n";
  return text + "asciiData\r\nNumFiles 1\r\n" + data +
         "\r\nRecLen 31\r\nNumFields 3\r\n1 1 1 6\r\n2 1 8 13\r\n3 1 15 29\r\n";
}

std::string baseHierarchyFile() {
  // Each line has the leaf in columns 1-6 and its parent in 7-12; with CRLF that is RecLen 14.
  return six(11) + six(21) + "\r\n" + six(12) + six(21) + "\r\n" + six(13) + six(22) + "\r\n";
}

std::string baseDataFile() {
  return dataRecord(11, 5, "1.5") + dataRecord(12, 5, "2") + dataRecord(13, 6, "4") +
         dataRecord(11, 6, "10");
}

std::string baseAggFile() {
  return "CubeBy 2 Dims 1 2 NumAggs 2 sum Inputs 1 Fields x 3 avg Inputs 1 Fields x 3\n";
}

void writeKernelBase() {
  writeFile(BaseFiles::kPar, baseParFile());
  writeFile(BaseFiles::kHierarchy, baseHierarchyFile());
  writeFile(BaseFiles::kData, baseDataFile());
  writeFile(BaseFiles::kAgg, baseAggFile());
}

int runKernel(std::vector<std::string> args) {
  // Program name first as argv[0]; the log file and space land in the working directory and are
  // cleared afterwards.
  args.insert(args.begin(), {"siftcore", "-logfile", "log", "-space", "./", "-mem", "1"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // argv ends in a null pointer that argc does not count; args stays alive through the call.
  int status = siftcoreMain(static_cast<int>(args.size()), argv.data());
  // Runs whatever the status, so outputs and a target's input files do not carry over to the next
  // input.
  removeAllBut({BaseFiles::kPar, BaseFiles::kHierarchy, BaseFiles::kData, BaseFiles::kAgg});
  return status;
}

}  // namespace varsift::fuzz
