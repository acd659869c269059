#include "run_end.h"

#include <cstdlib>

#include "interrupt.h"
#include "kavf_cleanup.h"
#include "message.h"

void KAVFEndRun(int status) {
  varsift::waitIfInterrupted();  // the interrupt handler cleans up and ends the process
  if (status != 0) KAVFMessage::printFailureLine();
  KAVFInterfaceCleanUp::instance().cleanup();
  std::exit(status);
}
