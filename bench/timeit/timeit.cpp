// Runs a command once and writes what it cost into a file, as one line: the wall time in
// seconds, the user and the system CPU time in seconds, the peak resident memory in KiB and the
// minor page faults, each of the command alone (its children included).
//
//   timeit OUT_FILE COMMAND [ARGS...]
//
// GNU time gives the same figures but the wall time only in steps of 10 ms, a step of the
// shorter rows' anchors. Exits with the command's status (128 + the signal when a signal ended
// it; 127 when it could not be started). The command's output goes where this program's goes.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: timeit OUT_FILE COMMAND [ARGS...]\n");
    return 2;
  }
  const double began = now();
  pid_t pid = -1;
  int err = posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
  if (err != 0) {
    std::fprintf(stderr, "timeit: starting %s: %s\n", argv[2], std::strerror(err));
    return 127;
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "timeit: waiting for %s: %s\n", argv[2], std::strerror(errno));
      return 127;
    }
  }
  const double wall = now() - began;
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out ||
      std::fprintf(out, "%.6f %.6f %.6f %ld %ld\n", wall, seconds(ru.ru_utime),
                   seconds(ru.ru_stime), ru.ru_maxrss, ru.ru_minflt) < 0 ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "timeit: writing %s: %s\n", argv[1], std::strerror(errno));
    return 127;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
