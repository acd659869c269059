/*
 * Sends SIGKILL only to a pid whose /proc comm line is one of two program names, then waits half a
 * second. It returns -2 when the pid is refused or the kill fails.
 */
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "kavf_process.h"

bool KAVFProcess::isVarsiftProcess(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name)) return false;
  return name == "cubesift" || name == "siftcore";
}

int KAVFProcess::kill(pid_t pid) {
  if (!isVarsiftProcess(pid)) return -2;
  if (::kill(pid, SIGKILL) != 0) return -2;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}
