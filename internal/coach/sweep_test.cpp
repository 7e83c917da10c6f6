// Every rule is total over its input: generated duels of many seeds, judged with varied duel
// facts, never crash (the sanitizer build checks memory and undefined behaviour), never score
// outside 0 to 1 or NaN, and give at most five findings, best first.
#include <cmath>
#include <cstdlib>
#include <map>
#include <span>

#include <gtest/gtest.h>

#include "internal/coach/coach_internal.h"
#include "internal/combatlog/duelgen.h"
#include "tools/gen-combatlog/duels.h"

namespace ostrel::coach {
namespace {

uint64_t sweepSeeds() {
  // The variable sets how many seeds run, read as a decimal number. Text that doesn't start with a
  // number reads as 0; no duel is then built, and the check on `built` fails instead of passing on
  // nothing.
  if (const char* s = std::getenv("OSTREL_COACH_SWEEP")) return std::strtoull(s, nullptr, 10);
  return 2000;
}

TEST(Sweep, GeneratedDuels) {
  // The empty race and level 0 stand for facts that aren't known. With 8 races and 7 levels,
  // taking the remainder for one side and the quotient for the other goes through all 64 race
  // pairs and all 49 level pairs.
  constexpr std::string_view kRaces[] = {"",      "Human", "Dwarf",   "NightElf",
                                         "Gnome", "Orc",   "Scourge", "Tauren"};
  constexpr int kLevels[] = {0, 10, 20, 30, 40, 57, 60};
  uint64_t n = sweepSeeds();
  size_t built = 0, findings = 0;
  std::map<std::string, int> byRule;
  for (uint64_t seed = 1; seed <= n; seed++) {
    gencombatlog::GeneratedDuel g = gencombatlog::GenerateDuel(seed);
    const auto& o = g.outcome;
    namespace dg = combatlog::duelgen;
    // Every third seed leaves the opponent's guid empty.
    auto fight = combatlog::BuildFight(std::span<const std::string>(g.lines), o.me.guid,
                                       seed % 3 == 0 ? "" : o.them.guid, dg::at(o.startMs),
                                       dg::at(o.endMs), combatlog::Time{});
    // A skipped duel still counts in n, so the check after the loop limits how many may be lost:
    // with 2000 seeds, more than 1800 must build.
    if (!fight) continue;
    built++;
    DuelInfo info;
    info.MyClass = o.me.cls;
    info.TheirClass = seed % 11 == 0 ? "" : o.them.cls;
    info.MyRace = std::string(kRaces[seed % std::size(kRaces)]);
    info.TheirRace = std::string(kRaces[(seed / 8) % std::size(kRaces)]);
    info.MyLevel = kLevels[seed % std::size(kLevels)];
    info.TheirLevel = kLevels[(seed / 7) % std::size(kLevels)];
    // Every fifth seed has no result; otherwise a winner other than "me" counts as lost.
    info.Result = seed % 5 == 0 ? "" : o.winner == "me" ? "won" : "lost";
    info.TournamentOn = seed % 2 == 0;
    std::vector<Finding> out = Analyse(&*fight, info);
    ASSERT_LE(out.size(), 5u) << seed;
    for (size_t i = 0; i < out.size(); i++) {
      const Finding& f = out[i];
      ASSERT_FALSE(std::isnan(f.Score)) << seed << " " << f.Rule;
      ASSERT_GE(f.Score, 0.0) << seed << " " << f.Rule;
      ASSERT_LE(f.Score, 1.0) << seed << " " << f.Rule;
      ASSERT_FALSE(f.Rule.empty()) << seed;
      ASSERT_FALSE(f.Text.empty()) << seed << " " << f.Rule;
      if (i > 0) {
        ASSERT_GE(out[i - 1].Score, f.Score) << seed;
      }
      byRule[f.Rule]++;
    }
    findings += out.size();
  }
  EXPECT_GT(built, n * 9 / 10);
  // Guards against rules that pass by staying silent: the duels must average more than one
  // finding.
  EXPECT_GT(findings, built);
  std::string seen;
  for (const auto& [rule, count] : byRule) seen += fmt::format(" {}={}", rule, count);
  RecordProperty("rules", seen);
  std::printf("%zu duels, %zu findings:%s\n", built, findings, seen.c_str());
}

}  // namespace
}  // namespace ostrel::coach
