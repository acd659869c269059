// The kernel's options file ("-options"). The input is the whole file; it is parsed, and an
// input that names no path outside the working directory is then run over the base cube.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "fuzz_support.h"
#include "kavf_exception.h"
#include "kernel_options.h"
#include "kernel_scenario.h"

using namespace varsift::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (writeKernelBase(), true);
  static_cast<void>(ready);
  std::string_view text = asText(data, size);
  writeFile("in.opts", text);
  KernelOptions options;
  KernelFiles files;
  std::ostringstream out;
  KernelCommandLine commandLine(options, files, out);
  try {
    commandLine.parse({"-options", "in.opts"});
  } catch (const KAVFException&) {
    return 0;
  }
  // The run may write the files the options name: only relative names, below the working
  // directory.
  if (text.find('/') != std::string_view::npos || text.find("..") != std::string_view::npos) {
    return 0;
  }
  runKernel({"-par", BaseFiles::kPar, "-options", "in.opts"});
  return 0;
}
