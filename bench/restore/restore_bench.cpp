// The restore addon's build, measured: restore_bench GAME [ROUNDS]
// builds !!OstrelRestore in GAME (a folder from gen-gamedir) ROUNDS times (default 3), each
// time in a fresh Restorer with no cache between processes, as a first console pass does, and
// prints each build's CPU time, wall time and minor page faults, and its counts.
#include <cstdio>
#include <string>

#include "bench/procstat.h"
#include "internal/restore/restore.h"

using namespace ostrel;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: restore_bench GAME [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc == 3 ? std::stoi(argv[2]) : 3;
  for (int i = 0; i < rounds; i++) {
    restore::Restorer r(argv[1]);
    const long f0 = bench::MinorFaults();
    const double c0 = bench::CPUSeconds(), w0 = bench::WallSeconds();
    restore::UpdateResult u = r.Update();
    const double c1 = bench::CPUSeconds(), w1 = bench::WallSeconds();
    const long f1 = bench::MinorFaults();
    if (u.Err()) std::fprintf(stderr, "restore_bench: %s\n", u.Err()->Text().c_str());
    const restore::Report& rep = u.Value().report;
    std::printf(
        "build: cpu %.3f s, wall %.3f s, page faults %ld; accounts %d, characters %d, files %d\n",
        c1 - c0, w1 - w0, f1 - f0, rep.Accounts, rep.Characters, rep.Files);
  }
  return 0;
}
