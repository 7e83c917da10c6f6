// Duel reports against a hand-built fight: sides (damage, health from before the first blow,
// controls, uses without shape changes), casts folded into their blows, event letters, findings
// and the opener, the builds from the loadout strings.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/coach/coach.h"
#include "internal/combatlog/tables.h"
#include "internal/desktop/duelreport_internal.h"
#include "internal/talents/talents.h"

namespace ostrel::desktop::detail {
namespace {

using namespace std::chrono_literals;
using combatlog::Event;

// A talent loadout string with nothing bought for the class specialization `specID`: the
// header, then one clear bit per node of its tree (the count found by trying), in the export
// alphabet.
std::string EmptyLoadout(int specID) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int nodes = 0; nodes < 400; ++nodes) {
    std::vector<bool> bits;
    auto put = [&](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) bits.push_back((v >> i) & 1);
    };
    put(2, 8);
    put(uint64_t(specID), 16);
    put(0, 64);
    put(0, 64);
    put(0, nodes);
    while (bits.size() % 6) bits.push_back(false);
    std::string s;
    for (size_t k = 0; k < bits.size(); k += 6) {
      unsigned v = 0;
      for (unsigned j = 0; j < 6; ++j) v |= unsigned{bits[k + j]} << j;
      s += kAlphabet[v];
    }
    if (talents::Decode(s)) return s;
  }
  return "";
}

Event Ev(std::chrono::milliseconds at, std::string kind, int64_t spell, bool mine = true,
         bool pet = false) {
  Event e;
  e.At = at;
  e.Kind = std::move(kind);
  e.SpellID = spell;
  e.Mine = mine;
  e.Pet = pet;
  e.Health = -1;
  return e;
}

class DuelReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(talents::Init().has_value());
    ASSERT_TRUE(combatlog::Init().has_value());
    ASSERT_TRUE(coach::Init().has_value());
  }
};

TEST_F(DuelReportTest, GoldenDuel) {
  combatlog::Fight f;
  f.Start = base::FromUnixSeconds(1797368400);
  f.FirstBlow = -3s;  // the first blow came 3 s before the duel's start
  f.Length = 20500ms;
  f.Me.GUID = "Player-1-0000000A";
  f.Me.Dealt = {{"Mortal Strike", 300, 1, 0}, {"Melee", 200, 2, 1}};
  f.Me.Health = {{-4s, 70}, {-3500ms, 80}, {-2s, 60}, {1s, 50}, {5s, 20}};
  combatlog::CCSpan stun;
  stun.Control.Name = "Hammer of Justice";
  stun.Start = 2s;
  stun.End = 5500ms;
  stun.Ended = "expired";
  f.Me.CC = {stun};
  f.Me.Used = {{-4s, "Battle Shout"},
               {-1s, "Bear Form"},
               {-2500ms, "Berserker Rage"},
               {3s, "Recklessness"},
               {4s, "Prowl"}};
  f.Them.GUID = "Player-1-0000000B";
  f.Them.Dealt = {{"Judgement", 150, 1, 0}};

  Event hit = Ev(2500ms, "hit", 12294);
  hit.Amount = 300;
  hit.Crit = true;
  hit.Health = 71.5;
  Event ctl = Ev(6s, "control", 853, false);
  ctl.End = 9s;
  ctl.Note = "expired";
  Event kick = Ev(12s, "interrupt", 1766);
  kick.OtherID = 635;
  Event heal = Ev(13s, "heal", 635, false);
  heal.Amount = 400;
  heal.Tick = true;
  f.Events = {
      Ev(1000ms, "cast", 12294),
      hit,  // hit 1.5 s after: folded
      Ev(4000ms, "cast", 100),
      Ev(5600ms, "miss", 100),  // 1.6 s after: both stay
      Ev(7000ms, "cast", 200),
      Ev(6800ms, "hit", 200),  // 200 ms before: folded
      Ev(9000ms, "cast", 300),
      Ev(8799ms, "hit", 300),  // 201 ms before: both stay
      Ev(11000ms, "cast", 400),
      Ev(11200ms, "hit", 400, true, true),  // a pet's: stays
      Ev(5500ms, "cast", 853, false),
      ctl,  // a control of the same side: folded
      kick,
      heal,
      Ev(14s, "weird", 1),
      Ev(15s, "died", 0, false),
  };

  std::vector<coach::Finding> findings{
      {"controlled", 0.75, "You were stunned.", "Trinket it.", {"e1"}, {}},
      {"opener", 0.5, "They opened.", "", {}, {}}};
  protocol::Duel d;
  d.ID = "Mira Hollowmere:duel:1797368400";
  d.Start = 1797368400;
  d.Finish = 1797368421;
  d.Me.Class = "WARRIOR";
  d.Them.Loadout = EmptyLoadout(1489);
  ASSERT_FALSE(d.Them.Loadout.empty());
  auto them = talents::Decode(d.Them.Loadout);
  ASSERT_TRUE(them);
  d.Them.Class = (*them)->Class;
  d.Them.SpecID = 1489;
  d.Them.Spec = "Holy";
  coach::DuelInfo info;
  info.TournamentOn = true;

  linkaddon::DuelReport r = duelReport(f, findings, d, info);
  EXPECT_EQ(r.Start, 1797368400);
  EXPECT_FALSE(r.NoLog);
  EXPECT_EQ(r.Why, "");
  EXPECT_FALSE(r.Partial);
  EXPECT_EQ(r.Mode, "tournament");
  EXPECT_DOUBLE_EQ(r.Length, 20.5);
  EXPECT_EQ(r.Opener, "They opened.");

  EXPECT_EQ(r.Me.Damage, 500);
  EXPECT_EQ(r.Them.Damage, 150);
  ASSERT_EQ(r.Me.Health.size(), 4u);
  // The start health is the last point before the first blow; points from 3 s before the start
  // on follow, those before it shown at 0.
  EXPECT_DOUBLE_EQ(r.Me.Health[0].T, 0);
  EXPECT_DOUBLE_EQ(r.Me.Health[0].Pct, 80);
  EXPECT_DOUBLE_EQ(r.Me.Health[1].T, 0);
  EXPECT_DOUBLE_EQ(r.Me.Health[1].Pct, 60);
  EXPECT_DOUBLE_EQ(r.Me.Health[2].T, 1);
  EXPECT_DOUBLE_EQ(r.Me.Health[3].T, 5);
  EXPECT_DOUBLE_EQ(r.Me.Health[3].Pct, 20);
  // A side without health points has the one point {0, 100}.
  ASSERT_EQ(r.Them.Health.size(), 1u);
  EXPECT_DOUBLE_EQ(r.Them.Health[0].Pct, 100);
  ASSERT_EQ(r.Me.CC.size(), 1u);
  EXPECT_EQ(r.Me.CC[0].Spell, "Hammer of Justice");
  EXPECT_DOUBLE_EQ(r.Me.CC[0].From, 2);
  EXPECT_DOUBLE_EQ(r.Me.CC[0].To, 5.5);
  EXPECT_EQ(r.Me.CC[0].How, "expired");
  ASSERT_EQ(r.Me.Cooldowns.size(), 2u);
  EXPECT_EQ(r.Me.Cooldowns[0].Spell, "Berserker Rage");
  EXPECT_DOUBLE_EQ(r.Me.Cooldowns[0].T, 0);
  EXPECT_EQ(r.Me.Cooldowns[1].Spell, "Recklessness");
  EXPECT_DOUBLE_EQ(r.Me.Cooldowns[1].T, 3);

  EXPECT_FALSE(r.Me.Build);  // no loadout recorded
  ASSERT_TRUE(r.Them.Build);
  EXPECT_EQ(r.Them.Build->Spec, talents::DisplaySpec(1489, "Holy", them->get()));
  EXPECT_EQ(r.Them.Build->Points, (std::vector<int64_t>{0, 0, 0}));
  EXPECT_TRUE(r.Them.Build->Talents.empty());

  ASSERT_EQ(r.Findings.size(), 2u);
  EXPECT_EQ(r.Findings[0].Rule, "controlled");
  EXPECT_EQ(r.Findings[0].Text, "You were stunned.");
  EXPECT_EQ(r.Findings[0].Tip, "Trinket it.");
  EXPECT_DOUBLE_EQ(r.Findings[0].Weight, 0.75);

  std::string kinds;
  for (const linkaddon::DuelEvent& e : r.Events) kinds += e.Kind.empty() ? "_" : e.Kind;
  EXPECT_EQ(kinds, "hcmhchchxie_D");
  const linkaddon::DuelEvent& h = r.Events[0];
  EXPECT_DOUBLE_EQ(h.T, 2.5);
  EXPECT_TRUE(h.Mine);
  EXPECT_EQ(h.SpellID, 12294);
  EXPECT_EQ(h.Amount, 300);
  EXPECT_TRUE(h.Crit);
  EXPECT_DOUBLE_EQ(h.Health, 71.5);
  const linkaddon::DuelEvent& x = r.Events[8];
  EXPECT_FALSE(x.Mine);
  EXPECT_DOUBLE_EQ(x.End, 9);
  EXPECT_EQ(x.Note, "expired");
  EXPECT_EQ(r.Events[9].OtherID, 635);
  EXPECT_TRUE(r.Events[10].Tick);
  EXPECT_TRUE(r.Events[7].Pet);
}

TEST_F(DuelReportTest, OpenerRuleRunsWhenNoFindingIsTheOpener) {
  combatlog::Fight f;
  f.FirstBlow = 0s;
  f.Length = 10s;
  coach::DuelInfo info;
  std::optional<coach::Finding> o = coach::Opener(f, info);
  linkaddon::DuelReport r = duelReport(f, {}, protocol::Duel{}, info);
  EXPECT_EQ(r.Opener, o ? o->Text : "");
  EXPECT_EQ(r.Mode, "");
}

TEST_F(DuelReportTest, LoadoutsThatDontDecodeOrBelongToAnotherClassGiveNoBuild) {
  protocol::DuelSide s;
  EXPECT_FALSE(duelLoadout(s));  // none recorded
  s.Loadout = "garbage";
  EXPECT_FALSE(duelLoadout(s));
  s.Loadout = EmptyLoadout(1489);
  auto l = talents::Decode(s.Loadout);
  ASSERT_TRUE(l);
  EXPECT_TRUE(duelLoadout(s));  // no class recorded: any class goes
  s.Class = (*l)->Class;
  EXPECT_TRUE(duelBuild(s));
  s.Class = (*l)->Class == "ROGUE" ? "MAGE" : "ROGUE";
  EXPECT_FALSE(duelLoadout(s));
  EXPECT_FALSE(duelBuild(s));
}

TEST(DuelReportSeconds, WholeSecondsPlusTheRestNegativeAsZero) {
  EXPECT_DOUBLE_EQ(reportSeconds(1500ms), 1.5);
  EXPECT_DOUBLE_EQ(reportSeconds(std::chrono::nanoseconds(3'000'000'001)), 3.000000001);
  EXPECT_DOUBLE_EQ(reportSeconds(-1ns), 0);
}

}  // namespace
}  // namespace ostrel::desktop::detail
