// The combat-log minute index, measured:
//   logindex_bench gen BYTES FILE   writes a generated combat log
//   logindex_bench squeeze K IN OUT copies IN with its clock running K times faster from its
//                                   first line on (more log per minute, as busy play writes)
//   logindex_bench run FILE         indexes FILE from an empty index on this thread (CPU time,
//                                   bytes per second, marks and their memory), then cuts a
//                                   six-minute window from the middle of the log with two GUIDs
//                                   of a line there, 21 times (median and slowest)
//   logindex_bench lineless BYTES sparse|nul
//                                   a log of BYTES without a line end (a hole made with
//                                   ftruncate, or NUL bytes written) beside a small ordinary one:
//                                   the build (process CPU, bytes read, refreshes) and 20
//                                   refreshes after it while the small log grows
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/combatlog/lines.h"
#include "internal/desktop/logs/logindex.h"
#include "tools/gen-combatlog/generate.h"

using namespace ostrel;

namespace {

double threadCPU() {
  struct timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int gen(uint64_t bytes, const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "wbe");
  if (!f) return std::perror(file.c_str()), 1;
  bool ok = true;
  gencombatlog::Generate({.seed = 1, .bytes = bytes}, [&](std::string_view piece) {
    ok = ok && std::fwrite(piece.data(), 1, piece.size(), f) == piece.size();
  });
  if (std::fclose(f) != 0 || !ok) return std::perror(file.c_str()), 1;
  return 0;
}

std::string stampOf(int64_t ms) {
  std::time_t s = ms / 1000;
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return buf;
}

int squeeze(int64_t k, const std::string& in, const std::string& out) {
  std::FILE* f = std::fopen(in.c_str(), "rbe");
  std::FILE* o = std::fopen(out.c_str(), "wbe");
  if (!f || !o || k < 1) return std::fprintf(stderr, "can't open the files\n"), 1;
  std::vector<char> line(1 << 20);
  int64_t first = -1;
  while (std::fgets(line.data(), int(line.size()), f)) {
    std::string_view l(line.data());
    auto cut = combatlog::cutLine(l);
    auto t = cut ? combatlog::parseTime(cut->stamp) : std::nullopt;
    if (!t) {
      std::fwrite(l.data(), 1, l.size(), o);
      continue;
    }
    int64_t ms = base::UnixMillis(*t);
    if (first < 0) first = ms;
    std::string s = stampOf(first + (ms - first) / k) + "  ";
    std::fwrite(s.data(), 1, s.size(), o);
    std::fwrite(cut->rest.data(), 1, l.size() - size_t(cut->rest.data() - l.data()), o);
  }
  std::fclose(f);
  return std::fclose(o) == 0 ? 0 : 1;
}

int run(const std::string& file) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("logindex_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string link = dir + "/WoWCombatLog-1.txt";
  std::filesystem::create_symlink(std::filesystem::absolute(file), link);
  auto size = int64_t(std::filesystem::file_size(file));
  base::WallTime now = base::SystemClock().Now();
  {
    // The log's own time stays as written; the index keeps logs written in the last 48 hours.
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return std::perror(file.c_str()), 1;
    now = base::FromUnixSeconds(st.st_mtim.tv_sec) + std::chrono::minutes(1);
  }

  desktop::detail::logIndex idx(dir);
  double c0 = threadCPU(), w0 = wallSeconds();
  // A refresh reads at most a pass's limit of the log: refreshed until it has caught up, as the
  // background build does.
  int refreshes = 1;
  while (idx.refresh(base::Context::Background(), now)) ++refreshes;
  double cpu = threadCPU() - c0, wall = wallSeconds() - w0;
  auto entries = idx.entries();
  const desktop::detail::indexedLog& e = entries.begin()->second;
  double mb = double(size) / 1e6;
  size_t markBytes = e.minutes.capacity() * sizeof(desktop::detail::minuteMark);
  std::printf(
      "index: %.1f MB in %.3f s CPU (%.3f s wall, %d refreshes): %.0f MB/s on one core; %zu "
      "minute marks, %zu bytes of marks (%.1f KB per GiB)\n",
      mb, cpu, wall, refreshes, mb / cpu, e.minutes.size(), markBytes,
      double(markBytes) / 1024 / (double(size) / double(1 << 30)));
  if (e.minutes.size() < 3) return std::fprintf(stderr, "too few minutes to cut\n"), 1;

  // A window of six minutes in the middle, and two player GUIDs of the line at its start.
  const desktop::detail::minuteMark& mid = e.minutes[e.minutes.size() / 2];
  std::string needleA, needleB;
  {
    std::FILE* f = std::fopen(file.c_str(), "rbe");
    std::fseek(f, long(mid.offset), SEEK_SET);
    static const std::regex guid("Player-[0-9]+-[0-9A-F]+");
    char line[4096];
    for (int i = 0; i < 200 && needleB.empty() && std::fgets(line, sizeof line, f); ++i) {
      std::string s(line);
      for (std::sregex_iterator it(s.begin(), s.end(), guid), end; it != end; ++it) {
        if (needleA.empty())
          needleA = it->str();
        else if (it->str() != needleA && needleB.empty())
          needleB = it->str();
      }
    }
    std::fclose(f);
  }
  base::WallTime from = base::FromUnixSeconds(mid.minute * 60 + 30);
  base::WallTime to = from + std::chrono::minutes(6);
  std::vector<std::string> needles{needleA, needleB};
  std::vector<double> times;
  size_t lines = 0;
  for (int i = 0; i < 21; ++i) {
    double t0 = wallSeconds();
    desktop::detail::cutLines c = idx.cut(from, to, needles);
    times.push_back(wallSeconds() - t0);
    lines = c.lines.size();
  }
  std::sort(times.begin(), times.end());
  std::printf("cut: six minutes of %s and %s: %zu lines, median %.2f ms, slowest %.2f ms\n",
              needleA.c_str(), needleB.c_str(), lines, times[10] * 1e3, times.back() * 1e3);
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory of the process: %ld KB\n", ru.ru_maxrss);
  std::filesystem::remove_all(dir);
  return 0;
}

// The bytes this process has read through read(2) and its kin so far (rchar of /proc/self/io:
// the bytes asked of files, whether or not the disk was touched); -1 when /proc doesn't say.
int64_t bytesRead() {
  std::FILE* f = std::fopen("/proc/self/io", "re");
  if (!f) return -1;
  char line[128];
  long long v = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "rchar: %lld", &v) == 1) break;
  std::fclose(f);
  return v;
}

double processCPU() {
  struct timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int lineless(int64_t bytes, const std::string& kind) {
  if (bytes <= 0 || (kind != "sparse" && kind != "nul"))
    return std::fprintf(stderr, "lineless BYTES sparse|nul\n"), 2;
  std::string dir =
      std::filesystem::temp_directory_path() / ("logindex_bench." + std::to_string(::getpid()));
  std::string logs = dir + "/Logs";
  std::filesystem::create_directories(logs);
  const std::string big = logs + "/WoWCombatLog-x.txt";
  const std::string mine = logs + "/WoWCombatLog-y.txt";
  {
    std::FILE* f = std::fopen(big.c_str(), "wbe");
    if (!f) return std::perror(big.c_str()), 1;
    bool ok = true;
    if (kind == "sparse") {
      ok = ::ftruncate(::fileno(f), off_t(bytes)) == 0;
    } else {
      std::vector<char> zeros(1 << 20, '\0');
      for (int64_t left = bytes; ok && left > 0;) {
        size_t n = size_t(std::min<int64_t>(left, int64_t(zeros.size())));
        ok = std::fwrite(zeros.data(), 1, n, f) == n;
        left -= int64_t(n);
      }
    }
    if (std::fclose(f) != 0 || !ok) return std::perror(big.c_str()), 1;
  }
  const base::WallTime now = base::SystemClock().Now();
  auto line = [&](int i) {
    return stampOf(base::UnixMillis(now) - 60'000 + i) +
           "  SWING_DAMAGE,Player-1-0000000A,\"A-Realm\",0x511,0x0,Player-1-0000000B,"
           "\"B-Realm\",0x548,0x0,100\n";
  };
  // Appends to the small log, as the game writes it.
  std::string text;
  auto append = [&](const std::string& more) {
    std::FILE* f = std::fopen(mine.c_str(), "abe");
    bool ok = f && std::fwrite(more.data(), 1, more.size(), f) == more.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (ok) text += more;
    return ok;
  };
  std::string first;
  for (int i = 0; i < 1000; ++i) first += line(i);
  if (!append(first)) return std::perror(mine.c_str()), 1;

  desktop::detail::logIndex idx(logs);
  const base::Context ctx = base::Context::Background();
  double c0 = processCPU(), w0 = wallSeconds();
  int64_t r0 = bytesRead();
  // The background build: refreshes until every log is caught up (counted here on this thread).
  int refreshes = 1;
  while (idx.refresh(ctx, now)) ++refreshes;
  double c1 = processCPU(), w1 = wallSeconds();
  int64_t r1 = bytesRead();
  auto e = idx.entries();
  std::printf(
      "%s log of %lld bytes without a line end: build of %d refreshes, %.3f s CPU (%.3f s wall), "
      "%lld bytes read; the log passed to %lld, skipping %d; the small log indexed to %lld of "
      "%zu\n",
      kind.c_str(), (long long)bytes, refreshes, c1 - c0, w1 - w0, (long long)(r1 - r0),
      (long long)e[big].place.offset, int(e[big].place.skipping), (long long)e[mine].size,
      text.size());

  double worst = 0;
  int64_t r2 = bytesRead();
  double c2 = processCPU();
  for (int pass = 0; pass < 20; ++pass) {
    if (!append(line(1000 + pass))) return std::perror(mine.c_str()), 1;
    double t0 = processCPU();
    idx.refresh(ctx, now);
    worst = std::max(worst, processCPU() - t0);
  }
  double c3 = processCPU();
  int64_t r3 = bytesRead();
  e = idx.entries();
  std::printf(
      "20 refreshes after it: %.4f s CPU in all (slowest %.4f s), %lld bytes read; the small log "
      "indexed to %lld of %zu\n",
      c3 - c2, worst, (long long)(r3 - r2), (long long)e[mine].size, text.size());
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory of the process: %ld KB\n", ru.ru_maxrss);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return gen(std::stoull(argv[2]), argv[3]);
  if (mode == "run" && argc == 3) return run(argv[2]);
  if (mode == "squeeze" && argc == 5) return squeeze(std::stoll(argv[2]), argv[3], argv[4]);
  if (mode == "lineless" && argc == 4) return lineless(std::stoll(argv[2]), argv[3]);
  std::fprintf(stderr,
               "usage: logindex_bench gen BYTES FILE | squeeze K IN OUT | run FILE | lineless "
               "BYTES sparse|nul\n");
  return 2;
}
