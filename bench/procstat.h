// What a benchmark reads of its own process: resident memory now and at its peak, the CPU time
// it has used and its page faults. Header only, for the benchmark programs.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ostrel::bench {

// The largest resident memory of the process so far, in KiB.
inline long MaxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The resident memory of the process now, in KiB; 0 when /proc doesn't say.
inline long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// The user and system CPU time the process has used, in seconds.
inline double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The minor page faults of the process so far: on a virtual machine each first touch of a fresh
// page costs tens of microseconds, so a benchmark counts them beside its time.
inline long MinorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// A steady clock in seconds, for wall times.
inline double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace ostrel::bench
