#include "run_end.h"

#include <cstdlib>

#include "kavf_cleanup.h"
#include "message.h"

void KAVFEndRun(int status) {
  if (status != 0) KAVFMessage::printFailureLine();
  KAVFInterfaceCleanUp::instance().cleanup();
  std::exit(status);
}
