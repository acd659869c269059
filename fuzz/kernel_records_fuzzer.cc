// Hierarchy and data records of the kernel. The input is the hierarchy file of dimension "1",
// the line "==", then the data file; a first byte 'B' makes the data a binary record file.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "kernel_scenario.h"

using namespace varsift::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = asText(data, size);
  bool binary = !text.empty() && text[0] == 'B';
  if (binary) text.remove_prefix(1);
  auto [hierarchy, records] = splitAt(text, "\n==\n");
  writeFile("in.hier", hierarchy);
  writeFile("in.dat", records);
  writeFile("in.par", baseParFile("in.hier", "in.dat", binary));
  runKernel({"-par", "in.par"});
  return 0;
}
