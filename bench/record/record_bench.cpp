// The two steps of a sync pass over a saved file's records, timed in process:
//
//   record_bench FILE [ROUNDS]
//
// FILE is an OstrelHollowmere.lua (gen-savedvars or gen-gamedir output), parsed once. Each of
// ROUNDS rounds (default 11) reads the records out of the parsed OstrelDB (record::FromOstrelDB)
// and then picks the account's own among them (the authored step of the pass; the own
// characters are taken to be the origins of the file's chains, as they are in generated files).
// Prints the counts, the first round's times and page faults (a pass does each step once in a
// fresh process) and the medians of the rounds.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "bench/procstat.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/luasv/luasv.h"
#include "internal/record/record.h"

using namespace ostrel;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: record_bench FILE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc == 3 ? std::max(1, std::stoi(argv[2])) : 11;
  auto saved = desktop::detail::readSaved(argv[1]);
  if (!saved) {
    std::fprintf(stderr, "record_bench: %s\n", saved.error().Text().c_str());
    return 1;
  }
  std::set<std::string> ownNames;
  for (const auto& [origin, head] : saved->heads) ownNames.insert(origin);
  auto globals = luasv::ParseFile(argv[1], desktop::detail::kMaxSavedFileBytes);
  if (!globals) {
    std::fprintf(stderr, "record_bench: %s\n", globals.error().Text().c_str());
    return 1;
  }
  const luasv::Value db = globals->contains("OstrelDB") ? globals->at("OstrelDB") : luasv::Value();

  std::vector<double> readMs, ownMs;
  long readFaults0 = 0, ownFaults0 = 0;
  size_t records = 0, own = 0;
  for (int i = 0; i < rounds; i++) {
    const long f0 = bench::MinorFaults();
    const double w0 = bench::WallSeconds();
    auto recs = record::FromOstrelDB(db);
    const double w1 = bench::WallSeconds();
    const long f1 = bench::MinorFaults();
    if (!recs) {
      std::fprintf(stderr, "record_bench: %s\n", recs.error().Text().c_str());
      return 1;
    }
    std::set<std::string> ids = desktop::detail::authored(*recs, ownNames, saved->heads);
    const double w2 = bench::WallSeconds();
    const long f2 = bench::MinorFaults();
    readMs.push_back((w1 - w0) * 1e3);
    ownMs.push_back((w2 - w1) * 1e3);
    if (i == 0) readFaults0 = f1 - f0, ownFaults0 = f2 - f1;
    records = recs->size();
    own = ids.size();
  }
  std::printf("records %zu, own %zu, own origins %zu\n", records, own, ownNames.size());
  std::printf("first round: FromOstrelDB %.2f ms (%ld page faults), authored %.2f ms (%ld)\n",
              readMs[0], readFaults0, ownMs[0], ownFaults0);
  std::printf("median of %d: FromOstrelDB %.2f ms, authored %.2f ms\n", rounds, median(readMs),
              median(ownMs));
  return 0;
}
