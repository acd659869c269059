// Ending the processes of this system by id.
#pragma once

#include <sys/types.h>

class KAVFProcess {
 public:
  // Ends the process (SIGKILL) and waits 500 ms. 0 on success, -2 when the id is not positive,
  // does not name a running program of this system, or cannot be signalled.
  static int kill(pid_t pid);
  // Whether the id names a live process whose program is "cubesift" or "siftcore". A recorded
  // id may be old and reused by another program, which must never be ended.
  static bool isVarsiftProcess(pid_t pid);
};
