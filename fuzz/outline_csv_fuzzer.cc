// siftadmin's outline file: the input is the whole file. An outline that is read must write
// out as text that reads back to the same outline.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "outline.h"

using namespace varsift::fuzz;
using varsift::server::ParseError;
using varsift::server::ParseOutline;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in{std::string(asText(data, size))};
  ParseError error;
  auto outline = ParseOutline(in, &error);
  if (!outline) return 0;
  std::ostringstream written;
  outline->Write(written);
  std::istringstream again(written.str());
  auto reread = ParseOutline(again, &error);
  if (!reread) {
    std::fprintf(stderr, "written outline not read back: %s\n%s", error.ToString().c_str(),
                 written.str().c_str());
    std::abort();
  }
  std::ostringstream rewritten;
  reread->Write(rewritten);
  if (rewritten.str() != written.str()) {
    std::fprintf(stderr, "outline changed on the way back:\n%s---\n%s", written.str().c_str(),
                 rewritten.str().c_str());
    std::abort();
  }
  return 0;
}
