// Reads a General.log of mixed game and addon lines from its start, pass after pass as the sync
// pass does, and prints the throughput on one core and the peak memory above the baseline.
//
//   livelog_bench [MB] [--long-line | --drain]
//
// MB (default 100) is the file's size. --long-line writes one line of that size without a line
// end instead, the overlong-line case. --drain empties the waiting records and actions after
// every pass, as the pass's upload and sends do when the marks belong to open accounts; without
// it the waiting lists fill (500 records, 100 actions a mark) and stay full, as they do for marks
// of accounts that are not open.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/file.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/livelog_internal.h"
#include "internal/desktop/reach_internal.h"
#include "internal/record/record.h"

namespace {

using namespace ostrel;

long maxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string rLine(int64_t seq) {
  record::Record r;
  r.Kind = "kill";
  r.Origin = "Bob Aggra";
  r.Seq = seq;
  r.ID = "Bob Aggra:" + std::to_string(seq);
  r.Prev = "00000000";
  r.T = 1765765465 + seq;
  r.Data = {{"victimName", std::string("Ann")}, {"level", 60.0}};
  r.Hash = record::AddonHash(r);
  return "12/15 02:04:25.123  [Lua] OSTRELR1 M" + std::to_string(seq % 7) +
         " k=kill&i=Bob%20Aggra:" + std::to_string(seq) + "&o=Bob%20Aggra&p=00000000&h=" + r.Hash +
         "&s=" + std::to_string(seq) + "&t=" + std::to_string(r.T) +
         "&d.level=n60&d.victimName=sAnn\n";
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mb = argc > 1 && argv[1][0] != '-' ? std::atoll(argv[1]) : 100;
  bool longLine = std::string(argv[argc - 1]) == "--long-line";
  bool drain = std::string(argv[argc - 1]) == "--drain";
  char tmpl[] = "/tmp/livelog-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string logs = dir + "/Logs";
  std::system(("mkdir -p '" + logs + "'").c_str());
  std::string path = logs + "/General.log";
  const int64_t size = mb * 1'000'000;
  {
    std::ofstream f(path, std::ios::binary);
    if (longLine) {
      std::string block(1 << 20, 'x');
      for (int64_t n = 0; n < size; n += int64_t(block.size())) f << block;
    } else {
      // Mostly the game's own lines; one in twenty is the addon's (R, P, A, C kinds).
      int64_t n = 0, i = 0;
      std::string game =
          "12/15 02:04:25.123  Time played total: 12 days, 3 hours, 4 minutes, 5 seconds\n";
      while (n < size) {
        std::string line;
        switch (i % 20) {
          case 0:
            line = rLine(i);
            break;
          case 5:
            line = "12/15 02:04:25.123  [Lua] OSTRELP1 M1 gate-" + std::to_string(i % 40) + " " +
                   std::to_string(5880000 + i / 1000) + " 3 Horde - Player-1-0A1B" + " Bob\n";
            break;
          case 10:
            line = "12/15 02:04:25.123  [Lua] OSTRELA1 M1 signup id=a" + std::to_string(i) +
                   "&t=1765765465&guid=Player-1-0A1B&war=7&in=1\n";
            break;
          case 15:
            line = "12/15 02:04:25.123  [Lua] OSTRELC1 M1 census 7 Player-1-0A1B " +
                   std::to_string(1765765465 + i) + " 10 12 -\n";
            break;
          default:
            line = game;
        }
        f << line;
        n += int64_t(line.size());
        ++i;
      }
    }
  }
  desktop::Config cfg;
  cfg.GameDir = dir;
  cfg.DataDir = dir + "/data";
  cfg.Logger = std::make_shared<base::Logger>(std::make_shared<base::CaptureSink>());
  auto app = desktop::Open(cfg);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().Text().c_str());
    return 1;
  }
  desktop::detail::liveSteps& live = desktop::testkit::liveOf(**app);
  // The passes run under the engine lock, as the sync pass runs them.
  desktop::detail::engineLock engine(desktop::testkit::coreOf(**app).engineMu);
  long base = maxRSSKiB();
  int64_t fileSize = int64_t(std::filesystem::file_size(path));
  auto t0 = std::chrono::steady_clock::now();
  int passes = 0;
  size_t drained = 0;
  clock_t c0 = std::clock();
  while (live.offset < fileSize && passes < 100000) {
    int64_t before = live.offset;
    live.readLiveLog();
    ++passes;
    if (drain) {
      for (auto& [m, v] : live.records) drained += v.size();
      live.records.clear();
      live.wars.actions.clear();
    }
    if (live.offset == before) break;
  }
  double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t records = 0;
  for (const auto& [m, v] : live.records) records += v.size();
  std::printf("file %.1f MB%s, %d passes, consumed %lld bytes\n", fileSize / 1e6,
              longLine ? " (one line)" : "", passes, (long long)live.offset);
  std::printf("wall %.3f s, cpu %.3f s, %.0f MB/s (cpu)\n", wall, cpu, fileSize / 1e6 / cpu);
  std::printf("peak RSS above baseline %.1f MB (baseline %.1f MB)\n", (maxRSSKiB() - base) / 1024.0,
              base / 1024.0);
  if (drain) std::printf("records taken by the drained passes %zu\n", drained);
  std::printf("records waiting %zu, actions %zu, census %zu\n", records,
              live.wars.actions["M1"].size(), live.wars.census["M1"].size());
  std::system(("rm -rf '" + dir + "'").c_str());
}
