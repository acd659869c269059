// The driver's XML job file: the input is the whole file, read into the job records.
#include <cstddef>
#include <cstdint>
#include <xercesc/util/PlatformUtils.hpp>

#include "dom.h"
#include "fuzz_support.h"
#include "kav_string.h"
#include "message.h"
#include "parameter.h"
#include "run_ended.h"

using namespace varsift::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KAVString::setDefaultConverter(0);
  // Kept initialized, so that the parser's own initialize and terminate only count.
  xercesc::XMLPlatformUtils::Initialize();
  workDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  writeFile("in.xml", asText(data, size));
  KAVFParameter param;
  try {
    readXmlFile(param, KAVString("in.xml"), 0, KAVString::getDefaultConverter());
  } catch (const RunEnded&) {
  }
  KAVFMessage::reset();
  return 0;
}
