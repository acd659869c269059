// The driver's reader of the kernel result file: the input is the whole file, read into the
// result table of a job with two row dimensions and written as the CSV result.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "job_testing.h"
#include "kav_string.h"
#include "message.h"
#include "parameter.h"
#include "result_reader.h"
#include "run_ended.h"
#include "write_report.h"

using namespace varsift::fuzz;

namespace {

using job_testing::dimension;

// Measure "Sales", row dimensions Region (two members) and Product, Scenario fixed; item
// numbers 1 to 3 handed out.
struct Job {
  KAVFParameter param;
  KAVFOlapWriteReport writer{&param, nullptr};
  Job() {
    param.setTargetLimit(5);
    param.setWithHierarchies(1);
    param.setNumberOfDimensions(4);
    param.setDimension(0, dimension("Measures", KAVFMeasure, KAVFDense, 0, {"Sales"}));
    param.setDimension(1, dimension("Region", KAVFInclude, KAVFDense, 1, {"North", "South"}));
    param.setDimension(2, dimension("Scenario", KAVFSelect, KAVFSparse, 2, {"Plan"}));
    param.setDimension(3, dimension("Product", KAVFInclude, KAVFSparse, 3, {"Product"}));
    writer.setReport(&param);
    for (const char* name : {"Kettle", "Oslo", "Osl\"o, \"Bergen\""}) writer.getItemNumber(name);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KAVString::setDefaultConverter(0);
  workDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Job job;
  std::istringstream in(std::string(asText(data, size)));
  KAVFKernelResultReader reader;
  try {
    reader.read(in, &job.writer, &job.param);
    reader.writeCsv("out.csv");
  } catch (const RunEnded&) {
  }
  KAVFMessage::reset();
  return 0;
}
