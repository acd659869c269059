#include "run_end.h"

#include <cstdlib>

#include "kavf_cleanup.h"

void KAVFEndRun(int status) {
  KAVFInterfaceCleanUp::instance().cleanup();
  std::exit(status);
}
