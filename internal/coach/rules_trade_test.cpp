#include <gtest/gtest.h>

#include "internal/coach/coach_internal.h"
#include "internal/coach/coach_testing.h"

namespace ostrel::coach {
namespace {

using namespace detail;
using testkit::Duel;
using testkit::ms;

// My Frostbolt from 1 s, cut off by their Kick at 2 s, with them `yards` away when it began.
Duel cutCast(double yards) {
  Duel d;
  d.me.x = -8900;
  d.them.x = -8900 + yards;
  d.sample(-1'000'000, d.me);
  d.melee(0, d.me, d.them, 10);
  d.log.cast(1000, "SPELL_CAST_START", d.me, 116, "Frostbolt");
  d.sample(1000, d.me);
  d.sample(1000, d.them);
  d.cast(2000, d.them, 1766, "Kick", &d.me);
  d.log.onSpell(2000, "SPELL_INTERRUPT", d.them, d.me, 1766, "Kick", 116, "Frostbolt");
  return d;
}

TEST(InterruptTrade, CutCastsInReach) {
  auto in = InterruptTrade(*cutCast(8).build(), DuelInfo{});
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Text,
            "Your Frostbolt was cut off by Kick at 0:02: it was ready and you were 8 yd away.");
  EXPECT_EQ(in->Tip, "Fake-cast to draw their Kick, or cast once it is spent.");
  EXPECT_EQ(in->Score, 0.5);
  EXPECT_TRUE(in->Evidence.empty());
  EXPECT_FALSE(InterruptTrade(*cutCast(8.1).build(), DuelInfo{}));
  // The interrupt may be logged up to 0.5 s from the cast's end.
  for (int64_t late : {500, 600}) {
    auto f = cutCast(8).build();
    f->Them.Interrupts[0].At += ms(late);
    EXPECT_EQ(InterruptTrade(*f, DuelInfo{}).has_value(), late == 500) << late;
  }
}

TEST(InterruptTrade, TwoCutCasts) {
  Duel d = cutCast(3);
  d.log.cast(14000, "SPELL_CAST_START", d.me, 133, "Fireball");
  d.sample(14000, d.me);
  d.sample(14000, d.them);
  d.cast(15000, d.them, 1766, "Kick", &d.me);
  d.log.onSpell(15000, "SPELL_INTERRUPT", d.them, d.me, 1766, "Kick", 133, "Fireball");
  auto f = InterruptTrade(*d.build(), DuelInfo{});
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->Score, 0.6);
  EXPECT_EQ(f->Text,
            "2 of your casts were cut off by Kick while it was ready and you were in its reach: "
            "Frostbolt at "
            "0:02 (3 yd) and Fireball at 0:15 (3 yd).");
  // The second Kick came 13 s after the first: ready again (10 s cooldown).
}

TEST(InterruptTrade, WastedInterrupts) {
  Duel d = cutCast(8);
  d.cast(10000, d.me, 1766, "Kick", &d.them);
  d.cast(11000, d.me, 8042, "Earth Shock", &d.them);
  d.cast(12000, d.me, 15487, "Silence", &d.them);
  auto f = InterruptTrade(*d.build(), DuelInfo{});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Score, 0.5);
  EXPECT_EQ(
      f->Evidence,
      (std::vector<std::string>{"Your Kick at 0:10 interrupted nothing: they weren't casting"}));
  // Alone, the wasted Kick is the finding.
  Duel w;
  w.melee(0, w.me, w.them, 10);
  w.cast(10000, w.me, 1766, "Kick", &w.them);
  w.cast(20000, w.me, 2139, "Counterspell", &w.them);
  f = InterruptTrade(*w.build(), DuelInfo{});
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->Score, 0.45);
  EXPECT_EQ(
      f->Text,
      "Your Kick at 0:10 and Counterspell at 0:20 interrupted nothing: they weren't casting.");
  EXPECT_EQ(f->Tip, "Keep your interrupt for their heal or their long cast.");
  // A Kick while they were casting (or just after) hit something.
  Duel c;
  c.melee(0, c.me, c.them, 10);
  c.castTimed(9000, 9500, c.them, 2061, "Flash Heal");
  c.cast(10000, c.me, 1766, "Kick", &c.them);
  EXPECT_FALSE(InterruptTrade(*c.build(), DuelInfo{}));
}

TEST(InterruptTrade, TheirWastedInterrupt) {
  struct Case {
    std::vector<int64_t> casts;  // my cast starts (each 1.5 s)
    const char* text;
  } cases[] = {
      {{20000, 25000},
       "Their Kick at 0:05 interrupted nothing; in the 10.0 s before it was ready again (10.0 s "
       "free to act) you began "
       "0 casts."},
      {{8000, 25000},
       "Their Kick at 0:05 interrupted nothing; in the 10.0 s before it was ready again (8.5 s "
       "free to act) you began "
       "1 cast."},
      {{8000, 11000}, nullptr},
      {{25000}, nullptr},
  };
  for (const Case& c : cases) {
    Duel d;
    d.melee(0, d.me, d.them, 10);
    d.cast(5000, d.them, 1766, "Kick", &d.me);
    for (int64_t t : c.casts) d.castTimed(t, t + 1500, d.me, 116, "Frostbolt");
    // A control on me in the window takes free time away only while it lasts.
    if (c.casts.front() == 8000) d.control(6000, 7500, d.them, d.me, 1776, "Gouge");
    auto f = InterruptTrade(*d.build(), DuelInfo{});
    if (c.text == nullptr) {
      EXPECT_FALSE(f) << c.casts.size();
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Text, c.text);
    EXPECT_EQ(f->Score, 0.35);
    EXPECT_EQ(f->Tip, "When their Kick is spent, cast your long spells.");
  }
}

}  // namespace
}  // namespace ostrel::coach
