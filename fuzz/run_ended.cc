// Replaces the driver's run_end.cc in the fuzz targets: the linker takes this definition and
// leaves the library's one out.
#include "run_ended.h"

#include "run_end.h"

void KAVFEndRun(int status) {
  throw varsift::fuzz::RunEnded{status};
}
