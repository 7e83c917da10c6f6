// Whole duels from the generator, each with the outcome its script kept while writing it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/combatlog/duelgen.h"
#include "internal/combatlog/fight.h"
#include "tools/gen-combatlog/duels.h"

namespace ostrel::combatlog {
namespace {

using gencombatlog::DuelOutcome;
using gencombatlog::SideOutcome;

Offset ms(int64_t v) { return std::chrono::milliseconds(v); }

// Holds one built side against the outcome the generator's script kept. An ASSERT in here leaves
// only this function, so callers test HasFailure() before going on.
void expectSide(const Side& got, const SideOutcome& want, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(got.GUID, want.guid);
  EXPECT_EQ(got.Taken, want.taken);
  EXPECT_EQ(static_cast<int>(got.Hits.size()), want.hits);
  // Both lists become maps keyed by spell, so the order of Dealt does not matter. Abilities
  // without a crit are left out of crits, because a zero entry would make the maps differ.
  std::map<std::string, int64_t> dealt;
  std::map<std::string, int> crits;
  for (const AbilityDamage& a : got.Dealt) {
    dealt[a.Spell] = a.Damage;
    if (a.Crits) crits[a.Spell] = a.Crits;
  }
  EXPECT_EQ(dealt, want.dealt);
  EXPECT_EQ(crits, want.crits);
  EXPECT_EQ(got.Missed, want.missed);
  EXPECT_EQ(got.Failed, want.failed);
  EXPECT_EQ(static_cast<int>(got.Interrupts.size()), want.interrupts);
  EXPECT_EQ(got.Healed, want.healed);
  EXPECT_EQ(got.PetTaken, want.petTaken);
  EXPECT_EQ(got.Absorbed, want.absorbed);
  EXPECT_EQ(static_cast<int>(got.Banned.size()), want.banned);
  EXPECT_EQ(got.FromStealth, want.fromStealth);
  EXPECT_EQ(got.Acted, want.acted);
  // Without an action there is no first-action time worth comparing.
  if (want.acted) {
    EXPECT_EQ(got.FirstAction, ms(want.firstActionMs));
  }
  EXPECT_EQ(static_cast<int>(got.Positions.size()), want.positions);
  EXPECT_FALSE(got.Died);
  int freedomUses = 0;
  // The comparison adds 1 for each use of this side's freedom spell; other tracked uses are
  // ignored.
  for (const Use& u : got.Used) freedomUses += u.Spell == want.freedom;
  EXPECT_EQ(freedomUses, want.freedomUses);

  // Sizes must match before the loop indexes both lists. Spans are compared in order, so a span
  // opened at the wrong moment shows up as well.
  ASSERT_EQ(got.CC.size(), want.cc.size());
  for (size_t i = 0; i < want.cc.size(); i++) {
    SCOPED_TRACE(want.cc[i].name);
    EXPECT_EQ(got.CC[i].SpellID, want.cc[i].spellID);
    EXPECT_EQ(got.CC[i].Control.Name, want.cc[i].name);
    EXPECT_EQ(got.CC[i].Start, ms(want.cc[i].startMs));
    EXPECT_EQ(got.CC[i].End, ms(want.cc[i].endMs));
    EXPECT_EQ(got.CC[i].Ended, want.cc[i].ended);
    EXPECT_EQ(got.CC[i].BrokenBy, want.cc[i].brokenBy);
    EXPECT_EQ(got.CC[i].FreedBy, want.cc[i].freedBy);
  }
  ASSERT_EQ(got.Casts.size(), want.casts.size());
  for (size_t i = 0; i < want.casts.size(); i++) {
    EXPECT_EQ(got.Casts[i].Spell, want.casts[i].spell);
    EXPECT_EQ(got.Casts[i].Start, ms(want.casts[i].startMs));
    EXPECT_EQ(got.Casts[i].End, ms(want.casts[i].endMs));
    EXPECT_EQ(got.Casts[i].Done, want.casts[i].done);
    EXPECT_EQ(got.Casts[i].Interrupted, want.casts[i].interrupted);
  }
  ASSERT_EQ(got.Auras.size(), want.auras.size());
  for (size_t i = 0; i < want.auras.size(); i++) {
    EXPECT_EQ(got.Auras[i].Name, want.auras[i].name);
    EXPECT_EQ(got.Auras[i].Start, ms(want.auras[i].startMs));
    EXPECT_EQ(got.Auras[i].End, ms(want.auras[i].endMs));
    EXPECT_EQ(got.Auras[i].Ended, want.auras[i].ended);
  }
}

// Runs 150 seeds, each built once with the opponent named and once with an empty name. Both builds
// must give the same fight.
TEST(FightGenerated, ModelHoldsWhatTheScriptWrote) {
  // Tallies over all seeds of the situations the scripts produced. They are read from the
  // outcomes, not from the built fights.
  int openers = 0, freed = 0, broken = 0, dispelled = 0, open = 0, interrupted = 0, absorbs = 0,
      pets = 0;
  for (uint64_t seed = 1; seed <= 150; seed++) {
    gencombatlog::GeneratedDuel g = gencombatlog::GenerateDuel(seed);
    const DuelOutcome& o = g.outcome;
    SCOPED_TRACE(fmt::format("seed {}\n{}", seed, gencombatlog::DescribeOutcome(o)));
    // Named opponent, and found by the builder.
    for (const std::string& them : {o.them.guid, std::string()}) {
      auto f = BuildFight(std::span<const std::string>(g.lines), o.me.guid, them,
                          duelgen::at(o.startMs), duelgen::at(o.endMs), Time{});
      ASSERT_TRUE(f);
      EXPECT_EQ(f->FirstBlow, ms(o.firstBlowMs));
      EXPECT_EQ(f->Length, ms(o.lengthMs));
      expectSide(f->Me, o.me, "me");
      expectSide(f->Them, o.them, "them");
      // Stops at the first bad seed, whose number and outcome are in the trace.
      if (::testing::Test::HasFailure()) return;
    }
    for (const SideOutcome* s : {&o.me, &o.them}) {
      openers += s->fromStealth;
      pets += s->petTaken > 0;
      absorbs += !s->absorbed.empty();
      for (const auto& c : s->cc) {
        freed += c.ended == "freed";
        broken += c.ended == "broken";
        dispelled += c.ended == "dispelled";
        open += c.ended == "fight end";
      }
      for (const auto& c : s->casts) interrupted += c.interrupted;
    }
  }
  // The seeds cover every kind of ending and opener.
  EXPECT_GT(openers, 0);
  // A zero here means that the generator no longer writes such a case, so the comparisons above
  // would pass without testing it.
  EXPECT_GT(freed, 0);
  EXPECT_GT(broken, 0);
  EXPECT_GT(dispelled, 0);
  EXPECT_GT(open, 0);
  EXPECT_GT(interrupted, 0);
  EXPECT_GT(absorbs, 0);
  EXPECT_GT(pets, 0);
}

// A duel's lines written at any zone offset, as the game writes its stamps there, rebuild the
// same fight: the lines name the same instants, so the same window holds the same duel.
TEST(FightGenerated, EveryZoneOffsetBuildsTheSameFight) {
  for (uint64_t seed = 1; seed <= 12; seed++) {
    gencombatlog::GeneratedDuel g = gencombatlog::GenerateDuel(seed);
    const DuelOutcome& o = g.outcome;
    // Offsets in minutes, each with the text expected at the end of a stamp. Whole hours carry no
    // minutes, so 120 is "2" while 330 is "5:30".
    for (auto [offset, text] : std::initializer_list<std::pair<int, std::string_view>>{
             {-240, "-4"}, {120, "2"}, {0, "0"}, {600, "10"}, {-600, "-10"}, {330, "5:30"}}) {
      SCOPED_TRACE(fmt::format("seed {} at {}\n{}", seed, text, gencombatlog::DescribeOutcome(o)));
      std::vector<std::string> lines = gencombatlog::LinesAt(g.lines, offset);
      ASSERT_EQ(lines.size(), g.lines.size());
      for (const std::string& line : lines) {
        std::string_view stamp = cutLine(line)->stamp;
        // Skips the dot and three digits of milliseconds: in ".250-4" the rest is "-4". Without
        // this check, a generator that ignored the offset would still pass.
        ASSERT_EQ(stamp.substr(stamp.find('.') + 4), text) << line;  // after the milliseconds
      }
      // The window stays as it was for the original lines, since only the way the stamps are
      // written has changed.
      auto f = BuildFight(std::span<const std::string>(lines), o.me.guid, o.them.guid,
                          duelgen::at(o.startMs), duelgen::at(o.endMs), Time{});
      ASSERT_TRUE(f);
      EXPECT_EQ(f->FirstBlow, ms(o.firstBlowMs));
      EXPECT_EQ(f->Length, ms(o.lengthMs));
      expectSide(f->Me, o.me, "me");
      expectSide(f->Them, o.them, "them");
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The same duel written with advanced blocks of 18, 17 and 16 fields, as other game clients write
// them, rebuilds the fight of 19: what the script kept, and the same positions, health and hits.
TEST(FightGenerated, EveryBlockWidthBuildsTheSameFight) {
  auto build = [](const gencombatlog::GeneratedDuel& g) {
    const DuelOutcome& o = g.outcome;
    return BuildFight(std::span<const std::string>(g.lines), o.me.guid, o.them.guid,
                      duelgen::at(o.startMs), duelgen::at(o.endMs), Time{});
  };
  // Flattens positions, health, hits and totals into one list, so a single comparison covers them
  // all. Health rows put -1 in the unused third place.
  auto samples = [](const Side& s) {
    std::vector<std::tuple<int64_t, double, double>> out;
    for (const Position& p : s.Positions) out.emplace_back(p.At.count(), p.X, p.Y);
    for (const HealthPoint& h : s.Health) out.emplace_back(h.At.count(), h.Pct, -1);
    for (const Hit& h : s.Hits) out.emplace_back(h.At.count(), double(h.Amount), h.Crit);
    out.emplace_back(s.MaxHealth, double(s.Healed), double(s.PetTaken));
    return out;
  };
  for (uint64_t seed = 1; seed <= 12; seed++) {
    // The default width serves as the reference for the narrower ones.
    const auto at19 = build(gencombatlog::GenerateDuel(seed));
    ASSERT_TRUE(at19);
    for (int width : {18, 17, 16}) {
      gencombatlog::GeneratedDuel g = gencombatlog::GenerateDuel(seed, width);
      const DuelOutcome& o = g.outcome;
      SCOPED_TRACE(fmt::format("seed {} at {}\n{}", seed, width, gencombatlog::DescribeOutcome(o)));
      // Proves that the width really changed the lines; otherwise the fight would only be compared
      // with itself.
      EXPECT_NE(g.lines, gencombatlog::GenerateDuel(seed).lines);
      auto f = build(g);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->FirstBlow, ms(o.firstBlowMs));
      EXPECT_EQ(f->Length, ms(o.lengthMs));
      expectSide(f->Me, o.me, "me");
      expectSide(f->Them, o.them, "them");
      EXPECT_EQ(samples(f->Me), samples(at19->Me));
      EXPECT_EQ(samples(f->Them), samples(at19->Them));
      EXPECT_EQ(f->Events.size(), at19->Events.size());
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The other tests rely on this: a failing seed can be run again, and the reference fight above
// really is the same duel. The second check shows that the seed has an effect.
TEST(FightGenerated, SameSeedSameDuel) {
  EXPECT_EQ(gencombatlog::GenerateDuel(7).lines, gencombatlog::GenerateDuel(7).lines);
  EXPECT_NE(gencombatlog::GenerateDuel(7).lines, gencombatlog::GenerateDuel(8).lines);
}

}  // namespace
}  // namespace ostrel::combatlog
