// In-process timings of the duel coach: Analyse over the fight model of a busy 3-minute duel and
// of a 30-minute one (the model built once, outside the timing), with the allocations per call.
//
// The duels are written by a small script here: a rogue against a mage with melee, cast spells,
// ticks, misses, interrupts, controls on both sides, defensive auras, heals and a health and
// position sample of each side every second, about 6 lines a second (1,100 lines for 3 minutes,
// 10,800 for 30), denser than the generator's duels so the rules have much to walk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "internal/coach/coach.h"
#include "internal/coach/coach_internal.h"
#include "internal/combatlog/duelgen.h"

namespace {

std::atomic<uint64_t> gAllocs{0};

}  // namespace

// Every allocation is counted; g++ can't see that these replacements pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace cl = ostrel::combatlog;
namespace dg = ostrel::combatlog::duelgen;

class Rng {
 public:
  explicit Rng(uint64_t s) : s_(s) {}
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  int64_t range(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }

 private:
  uint64_t s_;
};

std::vector<std::string> script(int64_t lengthMs) {
  dg::Log log;
  Rng rng(42);
  dg::Unit me{"Player-4701-0A1B2C3D", "Mira-Hollowmere", "0x511"};
  dg::Unit them{"Player-4701-0F000001", "Grub-Stonemaul", "0x548"};
  me.maxHp = me.hp = 3500;
  them.maxHp = them.hp = 3000;
  log.aura(-20000, "SPELL_AURA_APPLIED", me, me, 1784, "Stealth", "BUFF");
  auto clampHp = [](dg::Unit& u) { u.hp = std::clamp<int64_t>(u.hp, u.maxHp / 5, u.maxHp); };
  for (int64_t t = 0; t < lengthMs; t += 1000) {
    int64_t s = t / 1000;
    me.x += static_cast<double>(rng.range(-20, 20)) / 10;
    them.x += static_cast<double>(rng.range(-20, 20)) / 10;
    // Melee and a missed swing now and then.
    if (rng.range(0, 9) == 0) {
      log.swingMissed(t, me, them, s % 3 == 0 ? "DODGE" : "MISS");
    } else {
      int64_t a = rng.range(80, 200);
      them.hp -= a;
      log.swing(t, me, them, a);
      log.landed(t + 20, me, them, a);
    }
    // Their cast, now and then cut off.
    if (s % 3 == 0) {
      log.cast(t + 100, "SPELL_CAST_START", them, 116, "Frostbolt");
      if (s % 21 == 0) {
        log.cast(t + 900, "SPELL_CAST_SUCCESS", me, 1766, "Kick", &them);
        log.onSpell(t + 900, "SPELL_INTERRUPT", me, them, 1766, "Kick", 116, "Frostbolt");
      } else {
        log.cast(t + 2100, "SPELL_CAST_SUCCESS", them, 116, "Frostbolt", &me);
        int64_t a = rng.range(200, 400);
        me.hp -= a;
        log.spellDamage(t + 2100, them, me, 116, "Frostbolt", a, dg::HitOpt{.school = "0x10"});
      }
    }
    // A tick on me, a heal on them.
    if (s % 2 == 1) {
      int64_t a = rng.range(30, 60);
      me.hp -= a;
      log.spellDamage(t + 300, them, me, 12654, "Ignite", a, dg::HitOpt{.school = "0x4"},
                      "SPELL_PERIODIC_DAMAGE");
    }
    if (s % 9 == 4) {
      them.hp += 400;
      log.heal(t + 500, them, them, 2061, "Heal", 400, 50);
    }
    if (s % 5 == 2) {
      me.hp += 300;
      log.heal(t + 600, me, me, 2061, "Healing Potion", 300);
    }
    // Controls each way.
    if (s % 30 == 5) {
      log.aura(t + 200, "SPELL_AURA_APPLIED", them, me, 122, "Frost Nova");
      log.aura(t + 5200, "SPELL_AURA_REMOVED", them, me, 122, "Frost Nova");
    }
    if (s % 30 == 15) {
      log.cast(t + 200, "SPELL_CAST_SUCCESS", me, 1776, "Gouge", &them);
      log.aura(t + 200, "SPELL_AURA_APPLIED", me, them, 1776, "Gouge");
      log.aura(t + 4200, "SPELL_AURA_REMOVED", me, them, 1776, "Gouge");
    }
    if (s % 30 == 25) {
      log.aura(t + 200, "SPELL_AURA_APPLIED", them, me, 118, "Polymorph");
      log.aura(t + 6200, "SPELL_AURA_BROKEN", them, me, 118, "Polymorph");
      log.aura(t + 6200, "SPELL_AURA_REMOVED", them, me, 118, "Polymorph");
    }
    if (s % 60 == 40) {
      log.cast(t + 100, "SPELL_CAST_SUCCESS", me, 5277, "Evasion");
      log.aura(t + 100, "SPELL_AURA_APPLIED", me, me, 5277, "Evasion", "BUFF");
      log.aura(t + 15100, "SPELL_AURA_REMOVED", me, me, 5277, "Evasion", "BUFF");
    }
    clampHp(me);
    clampHp(them);
    // A sample of each side: their blocks carry health and position.
    log.cast(t + 700, "SPELL_CAST_SUCCESS", them, 1459, "Arcane Intellect");
    log.spellDamage(t + 800, them, me, 2136, "Fire Blast", 1,
                    dg::HitOpt{.school = "0x4", .describeTarget = true});
  }
  // The script writes some lines ahead of their time; a log is in time order.
  std::stable_sort(
      log.lines.begin(), log.lines.end(), [](const std::string& a, const std::string& b) {
        return cl::LineTime(a).value_or(cl::Time{}) < cl::LineTime(b).value_or(cl::Time{});
      });
  return std::move(log.lines);
}

struct Case {
  std::vector<std::string> lines;
  cl::Fight fight;
};

const Case& duel(int64_t minutes) {
  static std::map<int64_t, Case> cases;
  auto it = cases.find(minutes);
  if (it != cases.end()) return it->second;
  Case c;
  c.lines = script(minutes * 60000);
  auto f = cl::BuildFight(std::span<const std::string>(c.lines), "Player-4701-0A1B2C3D",
                          "Player-4701-0F000001", dg::at(0), dg::at(minutes * 60000), cl::Time{});
  if (!f) std::abort();
  c.fight = std::move(*f);
  return cases.emplace(minutes, std::move(c)).first->second;
}

void BM_Analyse(benchmark::State& state) {
  const Case& c = duel(state.range(0));
  ostrel::coach::DuelInfo info;
  info.MyClass = "ROGUE";
  info.TheirClass = "MAGE";
  info.MyRace = "Human";
  info.TheirRace = "Scourge";
  info.MyLevel = 60;
  info.TheirLevel = 60;
  info.Result = "lost";
  info.TournamentOn = true;
  size_t findings = 0;
  uint64_t before = gAllocs.load();
  for (auto _ : state) {
    auto out = ostrel::coach::Analyse(&c.fight, info);
    findings = out.size();
    benchmark::DoNotOptimize(out);
  }
  uint64_t allocs = gAllocs.load() - before;
  state.counters["lines"] = static_cast<double>(c.lines.size());
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["allocs/call"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Analyse)->Arg(3)->Arg(30)->Unit(benchmark::kMicrosecond);

// One rule (by registry position, or -1 for the matchups) over the 30-minute duel.
void BM_Rule30(benchmark::State& state) {
  const Case& c = duel(30);
  ostrel::coach::DuelInfo info;
  info.MyClass = "ROGUE";
  info.TheirClass = "MAGE";
  info.MyRace = "Human";
  info.TheirRace = "Scourge";
  info.MyLevel = 60;
  info.TheirLevel = 60;
  info.Result = "lost";
  info.TournamentOn = true;
  auto rules = ostrel::coach::detail::registry();
  int64_t i = state.range(0);
  for (auto _ : state) {
    if (i < 0) {
      benchmark::DoNotOptimize(ostrel::coach::detail::Matchups(c.fight, info));
    } else {
      benchmark::DoNotOptimize(rules[static_cast<size_t>(i)].fn(c.fight, info));
    }
  }
  state.SetLabel(i < 0 ? "matchup" : std::string(rules[static_cast<size_t>(i)].name));
}
BENCHMARK(BM_Rule30)->DenseRange(-1, 18)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
