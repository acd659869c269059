// Under the fuzzer the driver's KAVFEndRun throws this instead of ending the process, so that
// the next input can follow.
#pragma once

namespace varsift::fuzz {

struct RunEnded {
  int status;
};

}  // namespace varsift::fuzz
