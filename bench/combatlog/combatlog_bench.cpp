// In-process timings of the combat-log readers over a generated log held in memory: the whole
// parser, and the line steps it is made of.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/combatlog/combatlog.h"
#include "internal/combatlog/testlines.h"
#include "tools/gen-combatlog/generate.h"

namespace {

using namespace ostrel::combatlog;

// Generated on the first call and kept for the whole run. The views that lines() hands out point
// into this string, so it must neither change nor go away while they are in use.
const std::string& log() {
  static const std::string text =
      ostrel::gencombatlog::GenerateText({.seed = 7, .bytes = 64 << 20});
  return text;
}

// Splits log() once into views without their line ends. A final line end adds no empty view,
// because the loop stops once nothing is left.
const std::vector<std::string_view>& lines() {
  static const std::vector<std::string_view> out = [] {
    std::vector<std::string_view> v;
    std::string_view t = log();
    while (!t.empty()) {
      size_t nl = t.find('\n');
      v.push_back(t.substr(0, nl));
      // The last line may lack a line end. Without this break, npos + 1 would wrap to 0,
      // remove_prefix would drop nothing and the loop would never end.
      if (nl == std::string_view::npos) break;
      t.remove_prefix(nl + 1);
    }
    return v;
  }();
  return out;
}

void BM_Parser(benchmark::State& state) {
  // Generates and splits the log before the timed loop, so the first iteration doesn't pay for it.
  lines();
  for (auto _ : state) {
    // A new parser for each iteration, so no pass starts with state left by the one before.
    Parser p;
    size_t deaths = 0, rows = 0, n = 0;
    for (std::string_view l : lines()) {
      deaths += p.Feed(l).size();
      if (++n % 16384 == 0) rows += p.TakeTally().size();
    }
    // Collects what came after the last multiple of 16384 lines.
    rows += p.FlushTally().size();
    benchmark::DoNotOptimize(deaths + rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log().size()));
  state.counters["lines/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * lines().size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Parser)->Unit(benchmark::kMillisecond);

void BM_SplitFields(benchmark::State& state) {
  lines();
  Fields f;
  for (auto _ : state) {
    size_t n = 0;
    for (std::string_view l : lines()) {
      // Lines that fail either step add no fields, yet their bytes still count in the throughput
      // below.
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

// A log that names a new zone (or a new map) before every tallied hit: 80,000 of them, the tally
// taken every 16384 lines as in BM_Parser. The parser's tables of tally contexts and of map
// bounds must stay cheap to search and bounded however many distinct names a log holds.
const std::vector<std::string>& manyPlaces(bool maps) {
  // One list for each kind, zones at 0 and maps at 1, each filled on its first use and returned as
  // is afterwards.
  static std::vector<std::string> out[2];
  std::vector<std::string>& v = out[maps];
  if (!v.empty()) return v;
  namespace tl = ostrel::combatlog::testlines;
  const tl::Who me{"Player-4701-0A1B2C3D", "Mira-Hollowmere", tl::kMeFlags};
  const tl::Who ally{"Player-4701-0A000001", "Tam-Hollowmere", tl::kAllyFlags};
  const tl::Who foe{"Player-4701-0F000001", "Grub-Stonemaul", tl::kEnemyFlags};
  v.push_back(tl::version(0));
  v.push_back(tl::zoneChange(0, "Elwynn Forest"));
  v.push_back(tl::spellEvent(0, "SPELL_AURA_APPLIED", me, me, "Stealth"));
  // Ids run from 100000 to 179999, so no name repeats; the last pair is stamped 799,990 ms. With
  // the three opening lines the list holds 160,003.
  for (int i = 0; i < 80000; i++) {
    const int64_t ms = 10 * i;
    const std::string id = std::to_string(100000 + i);
    v.push_back(maps ? tl::mapChange(ms, id, "0", "1000", "0", "1000")
                     : tl::zoneChange(ms, "Zone " + id));
    // The hit carries the new map id in both cases, so the zone list changes its map on every hit
    // too, with no map line announcing it.
    v.push_back(
        tl::spellDamage(ms, foe, ally, 100, -1, "Mortal Strike", tl::Adv{.unit = "", .map = id}));
  }
  return v;
}

void BM_ManyPlaces(benchmark::State& state) {
  const bool maps = state.range(0) != 0;
  const std::vector<std::string>& v = manyPlaces(maps);
  size_t rows = 0;
  for (auto _ : state) {
    Parser p;
    size_t n = 0;
    // Reset on each iteration, so the counter reports the rows of one pass and not their sum.
    rows = 0;
    for (const std::string& l : v) {
      p.Feed(l);
      if (++n % 16384 == 0) rows += p.TakeTally().size();
    }
    rows += p.FlushTally().size();
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel(maps ? "80000 maps" : "80000 zones");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * v.size()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ManyPlaces)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
