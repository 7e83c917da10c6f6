// The combat-log minute index, measured:
//   logindex_bench gen BYTES FILE   writes a generated combat log
//   logindex_bench squeeze K IN OUT copies IN with its clock running K times faster from its
//                                   first line on (more log per minute, as busy play writes)
//   logindex_bench run FILE         indexes FILE from an empty index on this thread (CPU time,
//                                   bytes per second, marks and their memory), then cuts a
//                                   six-minute window from the middle of the log with two GUIDs
//                                   of a line there, 21 times (median and slowest)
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
  idx.refresh(base::Context::Background(), now);
  double cpu = threadCPU() - c0, wall = wallSeconds() - w0;
  auto entries = idx.entries();
  const desktop::detail::indexedLog& e = entries.begin()->second;
  double mb = double(size) / 1e6;
  size_t markBytes = e.minutes.capacity() * sizeof(desktop::detail::minuteMark);
  std::printf(
      "index: %.1f MB in %.3f s CPU (%.3f s wall): %.0f MB/s on one core; %zu minute marks, "
      "%zu bytes of marks (%.1f KB per GiB)\n",
      mb, cpu, wall, mb / cpu, e.minutes.size(), markBytes,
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

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return gen(std::stoull(argv[2]), argv[3]);
  if (mode == "run" && argc == 3) return run(argv[2]);
  if (mode == "squeeze" && argc == 5) return squeeze(std::stoll(argv[2]), argv[3], argv[4]);
  std::fprintf(stderr, "usage: logindex_bench gen BYTES FILE | squeeze K IN OUT | run FILE\n");
  return 2;
}
