// Times state::Save on a large state file: the file grows with every item ever sent, and a sync
// pass saves once per batch, so a save of a file holding many marks must stay quick.
//
//   ostrel-state-bench [marks] [saves]     (defaults: 100000 marks, 40 saves)
//
// Each save adds one mark, as a sync pass does; half the saves find a mark added by another copy
// on disk, so the merge has work to do. Prints the file size, the median and slowest save, and
// the median load of the same file; then the floor of any save of those bytes: the same text
// written through the atomic writer (a new file, written, fsynced, renamed over the old one, the
// folder fsynced), as many times, in turn with the saves. Last, the load of the same marks in
// another layout (one more blank on every line), which the general JSON reader reads instead of
// the quick reading of the program's own layout.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/state/state.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ostrel;

// This thread's processor time: apart from the waits for the disk and for other processes.
double cpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int marks = argc > 1 ? std::atoi(argv[1]) : 100000;
  int saves = argc > 2 ? std::atoi(argv[2]) : 40;
  char tmpl[] = "/tmp/ostrel-state-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string path = std::string(tmpl) + "/state.json";

  state::State s(path);
  for (int i = 0; i < marks; ++i)
    s.MarkDone(fmt::format("Somebody-Realmname:{}", 1000000 + i),
               i % 50 ? "sent" : "rejected: bad");
  if (auto r = s.Save(); !r) {
    fmt::print(stderr, "save: {}\n", r.error().Text());
    return 1;
  }
  state::State other = *state::Load(path).state;

  std::vector<double> total, cpu, loads, floor, alone, merged, floorCpu, aloneCpu;
  const std::string floorPath = std::string(tmpl) + "/floor.json";
  for (int i = 0; i < saves; ++i) {
    {
      auto text = base::ReadFile(path, uint64_t{64} << 20);
      if (!text) return 1;
      auto f0 = Clock::now();
      double fc = cpuMs();
      if (!base::WriteFileAtomic(floorPath, *text, {.mode = 0600, .sync = true})) return 1;
      floor.push_back(ms(Clock::now() - f0));
      floorCpu.push_back(cpuMs() - fc);
    }
    if (i % 2) {
      other.MarkDone(fmt::format("Other-Realm:{}", i), "sent");
      if (!other.Save()) return 1;
    }
    s.MarkDone(fmt::format("Somebody-Realmname:{}", 9000000 + i), "sent");
    auto t0 = Clock::now();
    double c0 = cpuMs();
    if (auto r = s.Save(); !r) {
      fmt::print(stderr, "save: {}\n", r.error().Text());
      return 1;
    }
    auto t1 = Clock::now();
    cpu.push_back(cpuMs() - c0);
    if (i % 2 == 0) aloneCpu.push_back(cpu.back());
    state::Loaded l = state::Load(path);
    auto t2 = Clock::now();
    if (l.err) return 1;
    total.push_back(ms(t1 - t0));
    (i % 2 ? merged : alone).push_back(ms(t1 - t0));
    loads.push_back(ms(t2 - t1));
  }
  fmt::print("marks {}, file {} bytes, {} saves\n", s.Sent.size(), std::filesystem::file_size(path),
             saves);
  fmt::print("save: median {:.1f} ms, slowest {:.1f} ms; processor time median {:.1f} ms\n",
             median(total), *std::max_element(total.begin(), total.end()), median(cpu));
  fmt::print(
      "save with the file as this copy left it: median {:.1f} ms; after another copy's save: "
      "median {:.1f} ms\n",
      median(alone), median(merged));
  const double fileMB = std::filesystem::file_size(path) / 1e6;
  fmt::print("load: median {:.1f} ms ({:.0f} MB/s)\n", median(loads), fileMB / median(loads) * 1e3);
  fmt::print(
      "floor (atomic write of the same bytes): median {:.1f} ms; save (file as left) / floor "
      "{:.2f}\n",
      median(floor), median(alone) / median(floor));
  // The disk's waits move the wall times with the machine's load; the processor time of a save
  // beside the floor's is the work the save adds.
  fmt::print("processor time: save (file as left) median {:.1f} ms; floor median {:.1f} ms\n",
             median(aloneCpu), median(floorCpu));
  {
    auto text = base::ReadFile(path, uint64_t{64} << 20);
    if (!text) return 1;
    std::string other;
    for (char c : *text) {
      other += c;
      if (c == '\n') other += ' ';
    }
    const std::string otherPath = std::string(tmpl) + "/other.json";
    if (!base::WriteFileAtomic(otherPath, other, {.mode = 0600, .sync = true})) return 1;
    std::vector<double> otherLoads;
    for (int i = 0; i < saves; ++i) {
      auto t0 = Clock::now();
      state::Loaded l = state::Load(otherPath);
      otherLoads.push_back(ms(Clock::now() - t0));
      if (l.err || l.state->Sent.size() != s.Sent.size()) return 1;
    }
    fmt::print("load of another layout (the general reader): median {:.1f} ms ({:.0f} MB/s)\n",
               median(otherLoads), other.size() / 1e6 / median(otherLoads) * 1e3);
  }
  std::filesystem::remove_all(tmpl);
  return 0;
}
