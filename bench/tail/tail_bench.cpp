// The combat-log tail and tidying, measured:
//   tail_bench gen BYTES FILE     writes a generated combat log
//   tail_bench read FILE          one pass's read of the log's first chunk (32 MiB): CPU time
//                                 and the minor page faults of the pass
//   tail_bench zip FILE ZIP       the tidying's zip of FILE (run under /usr/bin/time -v for memory)
//   tail_bench rhythm FILE        tidies FILE in the background while passes run every 2 s;
//                                 prints each pass's start lag and length

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/procstat.h"
#include "internal/base/file.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/reach_internal.h"
#include "internal/desktop/tidy_internal.h"
#include "tools/gen-combatlog/generate.h"

using namespace ostrel;

namespace {

// An App whose game folder's Logs holds the file (as a link), with no accounts.
std::unique_ptr<desktop::App> appFor(const std::string& file, const std::string& work) {
  std::string game = work + "/game";
  (void)base::MakeDirs(game + "/Logs");
  std::string link = game + "/Logs/WoWCombatLog-1.txt";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(std::filesystem::absolute(file), link);
  desktop::Config c;
  c.GameDir = game;
  c.DataDir = work + "/data";
  c.Logger = std::make_shared<base::Logger>(std::make_shared<base::FdSink>(2));
  auto app = desktop::Open(std::move(c));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*app);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: tail_bench gen BYTES FILE | read FILE | zip FILE ZIP | rhythm FILE\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "gen" && argc == 4) {
    std::FILE* f = std::fopen(argv[3], "wb");
    gencombatlog::Generate({.seed = 1, .bytes = std::stoull(argv[2])},
                           [&](std::string_view p) { std::fwrite(p.data(), 1, p.size(), f); });
    return std::fclose(f) == 0 ? 0 : 1;
  }
  std::string work =
      std::filesystem::temp_directory_path() / ("tail-bench-" + std::to_string(getpid()));
  if (mode == "read") {
    auto app = appFor(argv[2], work);
    desktop::detail::appCore& core = desktop::testkit::coreOf(*app);
    // The read runs under the engine lock, as the sync pass runs it.
    desktop::detail::engineLock engine(core.engineMu);
    long f0 = bench::MinorFaults();
    double c0 = bench::CPUSeconds(), w0 = bench::WallSeconds();
    desktop::testkit::combatOf(*app).readCombatLog();
    double c1 = bench::CPUSeconds(), w1 = bench::WallSeconds();
    long f1 = bench::MinorFaults();
    auto& t = desktop::testkit::combatOf(*app).tail;
    base::MutexLock l(core.statusMu);
    std::printf(
        "read %lld bytes: cpu %.3f s, wall %.3f s, %.0f MB/s cpu; deaths %lld, tally rows %zu; "
        "page faults %ld\n",
        (long long)t.offset, c1 - c0, w1 - w0, double(t.offset) / 1e6 / (c1 - c0),
        (long long)core.status.CombatLog.Deaths, t.tally.size(), f1 - f0);
  } else if (mode == "zip" && argc == 4) {
    double w0 = bench::WallSeconds();
    auto r = desktop::detail::writeZip(base::Context::Background(), argv[2], argv[3],
                                       base::SystemClock().Now());
    double w1 = bench::WallSeconds();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      return 1;
    }
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("zip: wall %.2f s, peak rss %ld KiB\n", w1 - w0, ru.ru_maxrss);
  } else if (mode == "rhythm") {
    // A copy of the file gets tidied; the passes follow a small log beside it.
    std::string game = work + "/game";
    (void)base::MakeDirs(game + "/Logs");
    std::string old = game + "/Logs/WoWCombatLog-0.txt";
    std::filesystem::copy_file(argv[2], old);
    std::filesystem::last_write_time(
        old, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
    std::FILE* f = std::fopen((game + "/Logs/WoWCombatLog-1.txt").c_str(), "wb");
    std::fputs("x\n", f);
    std::fclose(f);
    desktop::Config c;
    c.GameDir = game;
    c.DataDir = work + "/data";
    c.CombatLogTidy = [] { return std::pair<bool, int>{true, 30}; };
    auto app = desktop::Open(std::move(c));
    if (!app) return 1;
    desktop::App& a = **app;
    double start = bench::WallSeconds();
    desktop::testkit::combatOf(a).tidyCombatLogsIfOn();
    int pass = 0;
    double worstLag = 0, worstLen = 0;
    while (desktop::testkit::combatOf(a).tidyTask.running()) {
      double due = start + 2.0 * pass;
      double now = bench::WallSeconds();
      if (now < due) std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
      double s = bench::WallSeconds();
      auto r = a.SyncOnce(base::Context::Background());
      double e = bench::WallSeconds();
      worstLag = std::max(worstLag, s - due);
      worstLen = std::max(worstLen, e - s);
      ++pass;
    }
    desktop::testkit::combatOf(a).tidyTask.wait();
    std::printf(
        "rhythm: tidying took %.1f s, %d passes at 2 s, worst start lag %.3f s, longest pass %.3f "
        "s\n",
        bench::WallSeconds() - start, pass, worstLag, worstLen);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::filesystem::remove_all(work);
  return 0;
}
