// In-process timings of Parse and Emit on generated saved files of the addon's shape.
//
//   build/bin/luasv-bench [--benchmark_filter=Parse]
#include <benchmark/benchmark.h>

#include "internal/luasv/luasv.h"
#include "tools/gen-savedvars/generate.h"

namespace {

using ostrel::gensv::Style;

// The text is generated on the first request for a size and style and kept for the process, so
// later calls with the same pair skip generation. The fixed seed gives each of them the same
// input, and the returned reference stays good because a std::map doesn't move its entries when it
// grows.
const std::string& file(int64_t records, Style style) {
  static std::map<std::pair<int64_t, Style>, std::string> cache;
  auto& text = cache[{records, style}];
  if (text.empty()) text = ostrel::gensv::Generate({.records = records, .seed = 1, .style = style});
  return text;
}

void parse(benchmark::State& state, Style style) {
  const std::string& text = file(state.range(0), style);
  for (auto _ : state) {
    auto g = ostrel::luasv::Parse(text);
    if (!g) state.SkipWithError(g.error().Text().c_str());
    // The result is destroyed at the end of each iteration, so freeing it is timed along with
    // parsing.
    benchmark::DoNotOptimize(g);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_ParseEmitStyle(benchmark::State& state) { parse(state, Style::Emit); }
void BM_ParseGameStyle(benchmark::State& state) { parse(state, Style::Game); }

void BM_Emit(benchmark::State& state) {
  // Parsed once before the loop, so only Emit is timed.
  auto g = ostrel::luasv::Parse(file(state.range(0), Style::Emit));
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = ostrel::luasv::Emit(*g);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Reading every record's fields by name from a parsed file, as the sync pass turns the saved
// records into its own (the tree parsed once, outside the timing).
void BM_GetFields(benchmark::State& state) {
  auto g = ostrel::luasv::Parse(file(state.range(0), Style::Game));
  const ostrel::luasv::Table* records =
      g->at("OstrelDB").TableOrNull()->Get("records").TableOrNull();
  static constexpr const char* kFields[] = {"id",   "kind", "origin", "seq",  "t",
                                            "prev", "hash", "data",   "live", "tampered"};
  // Summed over all iterations and used after the loop, so that the compiler can't drop the
  // lookups as dead code.
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& [id, row] : *records) {
      const ostrel::luasv::Table* t = row.TableOrNull();
      for (const char* f : kFields) found += !t->Get(f).IsNil();
    }
  }
  benchmark::DoNotOptimize(found);
  // An item is a record, not a field: one item stands for ten lookups by name.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records->Len()));
}

// Each Arg reaches the benchmark as state.range(0), the number of records to generate.
BENCHMARK(BM_ParseEmitStyle)->Arg(1000)->Arg(20000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseGameStyle)->Arg(1000)->Arg(20000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Emit)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFields)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
