// The kernel's parameter file: the input is the whole file, run over the base cube's hierarchy
// and data files.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "kernel_scenario.h"

using namespace varsift::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (writeKernelBase(), true);
  static_cast<void>(ready);
  writeFile("in.par", asText(data, size));
  runKernel({"-par", "in.par"});
  return 0;
}
