// The cubesift program.
#include <exception>
#include <new>

#include "cubesift.h"
#include "interrupt.h"
#include "kavf_trace.h"
#include "run_end.h"

int main(int argc, char** argv) {
  try {
    int status = cubesiftMain(argc, argv);
    varsift::waitIfInterrupted();  // the interrupt handler ends the process
    return status;
  } catch (const std::bad_alloc&) {
    KAVF_TRACE("Out of memory");
  } catch (const std::exception& e) {
    KAVF_TRACE("Unexpected failure: ", e.what());
  }
  // Whatever failed, the run's temporary directory does not stay behind.
  KAVFEndRun(1);
}
