// The small cube that every kernel fuzz target starts from, and the kernel run over it.
//
// Dimension "1" has a two-level hierarchy file (leaves 11, 12 under 21, leaf 13 under 22),
// dimension "2" has none. The files lie in the working directory under fixed names; a target
// replaces one of them by its input and runs the kernel on the set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varsift::fuzz {

struct BaseFiles {
  static constexpr const char* kPar = "par";  // text data file "dat"
  static constexpr const char* kHierarchy = "hier1";
  static constexpr const char* kData = "dat";
  static constexpr const char* kAgg = "agg";
};

// The parameter file naming the hierarchy file and the text data file, or with `binary` the
// binary record file.
std::string baseParFile(const std::string& hierarchy = BaseFiles::kHierarchy,
                        const std::string& data = BaseFiles::kData, bool binary = false);
std::string baseHierarchyFile();
std::string baseDataFile();
std::string baseAggFile();

// Writes every base file into the working directory.
void writeKernelBase();

// Runs the kernel in this process with `args` after the program name, its output going to a log
// file and its space in the working directory, then removes whatever is there beside the base
// files (the inputs a target wrote included).
// Returns the kernel's status.
int runKernel(std::vector<std::string> args);

}  // namespace varsift::fuzz
