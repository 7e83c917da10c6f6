// In-process timings of the combat-log readers over a generated log held in memory: the whole
// parser, and the line steps it is made of.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/combatlog/combatlog.h"
#include "tools/gen-combatlog/generate.h"

namespace {

using namespace ostrel::combatlog;

const std::string& log() {
  static const std::string text = ostrel::gencombatlog::GenerateText({.seed = 7, .bytes = 64 << 20});
  return text;
}

const std::vector<std::string_view>& lines() {
  static const std::vector<std::string_view> out = [] {
    std::vector<std::string_view> v;
    std::string_view t = log();
    while (!t.empty()) {
      size_t nl = t.find('\n');
      v.push_back(t.substr(0, nl));
      if (nl == std::string_view::npos) break;
      t.remove_prefix(nl + 1);
    }
    return v;
  }();
  return out;
}

void BM_Parser(benchmark::State& state) {
  lines();
  for (auto _ : state) {
    Parser p;
    size_t deaths = 0, rows = 0, n = 0;
    for (std::string_view l : lines()) {
      deaths += p.Feed(l).size();
      if (++n % 16384 == 0) rows += p.TakeTally().size();
    }
    rows += p.FlushTally().size();
    benchmark::DoNotOptimize(deaths + rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log().size()));
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * lines().size()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Parser)->Unit(benchmark::kMillisecond);

void BM_SplitFields(benchmark::State& state) {
  lines();
  Fields f;
  for (auto _ : state) {
    size_t n = 0;
    for (std::string_view l : lines()) {
      if (auto c = cutLine(l); c && splitFields(c->rest, f)) n += f.size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log().size()));
}
BENCHMARK(BM_SplitFields)->Unit(benchmark::kMillisecond);

void BM_ParseTime(benchmark::State& state) {
  lines();
  for (auto _ : state) {
    int64_t sum = 0;
    for (std::string_view l : lines()) {
      if (auto t = LineTime(l)) sum += t->time_since_epoch().count();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_ParseTime)->Unit(benchmark::kMillisecond);


}  // namespace

BENCHMARK_MAIN();
