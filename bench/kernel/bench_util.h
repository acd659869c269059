// Small helpers of the kernel benchmarks: wall time, peak and current resident memory,
// counts with "k"/"M" suffixes.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace benchutil {

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds (user + system) of the process so far. The machine is shared, so wall time
// alone says little; both are printed.
inline double cpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Peak resident set of the process so far, in MB.
inline double peakRssMb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Current resident set, in MB.
inline double currentRssMb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// "1000", "10k", "5M", "1G".
inline int64_t parseCount(const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end && *end) {
    switch (*end) {
      case 'k':
      case 'K':
        v *= 1e3;
        break;
      case 'm':
      case 'M':
        v *= 1e6;
        break;
      case 'g':
      case 'G':
        v *= 1e9;
        break;
      default:
        break;
    }
  }
  return static_cast<int64_t>(v);
}

}  // namespace benchutil
