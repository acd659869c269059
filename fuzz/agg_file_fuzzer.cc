// The "-agg" file: the input is the whole file, used over the base cube by the aggregate-only
// run when its first byte is even, by the exception run otherwise.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "kernel_scenario.h"

using namespace varsift::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (writeKernelBase(), true);
  static_cast<void>(ready);
  writeFile("in.agg", asText(data, size));
  bool aggregates = size == 0 || data[0] % 2 == 0;
  runKernel({"-par", BaseFiles::kPar, "-agg", "in.agg", "-alg", aggregates ? "aggs" : "multi"});
  return 0;
}
