// The duel chart's geometry and texts.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/ui/ui_internal.h"

namespace ostrel::ui::detail {
namespace {

using linkaddon::DuelCC;
using linkaddon::HealthPoint;

// With L = 20, x is t / 20 * 640 and y is 112 minus the percentage, so (5 s, 80 %) lands on
// 160,32. Each later point adds two pairs, the old level at the new x and then the new level,
// which makes the steps.
TEST(Chart, HealthLineSteps) {
  EXPECT_EQ(healthLine({{0, 100}, {5, 80}, {10, 40}}, 20),
            "0,12 160,12 160,32 320,32 320,72 640,72");
  EXPECT_EQ(healthLine({}, 20), "");
  // The line starts at the first point's own time (3 / 20 * 640 = 96), not at 0, and holds that
  // level to the right edge.
  EXPECT_EQ(healthLine({{3, 50}}, 20), "96,62 640,62");
}

// The second point is already at x 640, so the closing pair repeats it.
TEST(Chart, ClampsToThePlot) {
  // Above 100 % and below 0 %, before 0 s and after the end.
  EXPECT_EQ(healthLine({{-4, 130}, {25, -10}}, 20), "0,12 640,12 640,112 640,112");
}

TEST(Chart, SkipsValuesThatAreNotFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One bad half drops the whole point, whether it is the time or the percentage; only {10, 50} is
  // left.
  EXPECT_EQ(healthLine({{nan, 50}, {0, inf}, {10, 50}}, 20), "320,62 640,62");
  auto bars = ccBars({{"Fear", nan, 3, "expired"}, {"Sap", 1, 2, "broken"}}, 20);
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].Title, "Sap 1.0 s (broken)");
}

TEST(Chart, BarsAreAtLeastTwoWide) {
  // Kick spans 160 to 160.3, which is widened to 2. Stun ends before it starts, so its width of
  // -64 becomes 2 too, while its title keeps the raw difference.
  auto bars = ccBars(
      {{"Kick", 5, 5.01, "expired"}, {"Stun", 8, 6, "freed"}, {"Poly", 2, 7, "dispelled"}}, 20);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0].W, 2);
  EXPECT_EQ(bars[1].W, 2);
  EXPECT_EQ(bars[1].Title, "Stun -2.0 s (freed)");
  EXPECT_EQ(bars[2].X, 64);
  EXPECT_EQ(bars[2].W, 160);
  EXPECT_EQ(bars[2].Ended, "dispelled");
  EXPECT_EQ(bars[2].Title, "Poly 5.0 s (dispelled)");
}

TEST(Chart, Ticks) {
  // Up to 60 s the step is 5 s (60 / 5 + 1 = 13 ticks), and 61 s switches to 15 s. 600 s just fits
  // at 41 ticks; 601 s would exceed the limit, so the step doubles to 30 s and 21 ticks remain,
  // the last at 600 / 601 * 640 = 638.9.
  struct Case {
    double length;
    // 0 skips the exact count; the upper bound is still checked.
    size_t count;
    double lastX;
    // A null label skips the checks on the last tick.
    const char* lastLabel;
  } cases[] = {
      {0, 1, 0, "0:00"},      {4.9, 1, 0, "0:00"},     {60, 13, 640, "1:00"},
      {61, 5, 629.5, "1:00"}, {600, 41, 640, "10:00"}, {601, 21, 638.9, "10:00"},
      {1e300, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    desktop::DuelCard card;
    card.Report.Length = c.length;
    auto v = duelChart(card);
    if (c.count) {
      ASSERT_EQ(v.Ticks.size(), c.count) << c.length;
    }
    EXPECT_LE(v.Ticks.size(), static_cast<size_t>(kMaxTicks));
    if (c.lastLabel) {
      EXPECT_EQ(v.Ticks.back().X, c.lastX) << c.length;
      EXPECT_EQ(v.Ticks.back().Label, c.lastLabel) << c.length;
    }
    EXPECT_EQ(v.Ticks.front().Label, "0:00");
  }
  // A length that is not finite scales like a length of 0.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    desktop::DuelCard card;
    card.Report.Length = bad;
    card.Report.Me.Health = {{0, 100}, {3, 50}};
    auto v = duelChart(card);
    // On a scale of 1 s the next tick, at 5 s, is already past the end, and the health point at 3
    // s is held at x 640.
    EXPECT_EQ(v.Ticks.size(), 1u);
    EXPECT_EQ(v.MeLine, "0,12 640,12 640,62 640,62");
  }
}

// The scale is never shorter than 1 s, which keeps xAt from dividing by zero: 0.5 s lands in the
// middle, at 320.
TEST(Chart, LengthZeroScalesAgainstOneSecond) {
  desktop::DuelCard card;
  card.Report.Me.Cooldowns = {{"Ice Block", 1}, {"Blink", 0.5}};
  auto v = duelChart(card);
  ASSERT_EQ(v.Marks.size(), 2u);
  EXPECT_EQ(v.Marks[0].X, 640);
  EXPECT_EQ(v.Marks[1].X, 320);
  EXPECT_EQ(v.Marks[0].Y, 10);
}

TEST(Chart, MarksMineFirst) {
  desktop::DuelCard card;
  card.Report.Length = 100;
  // The opponent's uses are set first to show that the order comes from duelChart, which appends
  // them after the player's.
  card.Report.Them.Cooldowns = {{"Evasion", 65.4}};
  card.Report.Me.Cooldowns = {{"Divine Shield", 59.5}};
  auto v = duelChart(card);
  ASSERT_EQ(v.Marks.size(), 2u);
  EXPECT_TRUE(v.Marks[0].Mine);
  EXPECT_EQ(v.Marks[0].Title, "Divine Shield at 1:00");
  EXPECT_FALSE(v.Marks[1].Mine);
  EXPECT_EQ(v.Marks[1].Title, "Evasion at 1:05");
}

TEST(Chart, Clock) {
  EXPECT_EQ(clock(0), "0:00");
  EXPECT_EQ(clock(5), "0:05");
  EXPECT_EQ(clock(59.5), "1:00");
  EXPECT_EQ(clock(65.4), "1:05");
  EXPECT_EQ(clock(750), "12:30");
  // The time is cut to 499999999 ns before the seconds are rounded; rounding to nanoseconds
  // instead would reach the half second and give 0:01.
  EXPECT_EQ(clock(0.4999999999), "0:00");
  EXPECT_EQ(clock(std::numeric_limits<double>::quiet_NaN()), "0:00");
}

TEST(Chart, Round1) {
  EXPECT_EQ(round1(12.25), 12.3);
  // 0.04 * 10 + 0.5 is 0.9, which truncates to 0.
  EXPECT_EQ(round1(0.04), 0);
  EXPECT_EQ(shortNumber(64), "64");
  EXPECT_EQ(shortNumber(12.5), "12.5");
  EXPECT_EQ(shortNumber(0.3), "0.3");
  EXPECT_EQ(shortNumber(-0.0), "0");
}

TEST(Chart, BuildLine) {
  EXPECT_EQ(buildLine(std::nullopt), "");
  EXPECT_EQ(
      buildLine(linkaddon::DuelBuild{"Arms", {31, 20, 0}, {"Sweeping Strikes", "Mortal Strike"}}),
      "Arms 31/20/0: Sweeping Strikes, Mortal Strike");
  // With neither spec nor points nothing stands before the colon, but the separator stays.
  EXPECT_EQ(buildLine(linkaddon::DuelBuild{"", {}, {"Imp"}}), ": Imp");
  EXPECT_EQ(buildLine(linkaddon::DuelBuild{"Fire", {}, {}}), "Fire");
  // The blank that joins spec and points is trimmed away when the spec is empty.
  EXPECT_EQ(buildLine(linkaddon::DuelBuild{"", {1, 2}, {}}), "1/2");
}

TEST(Chart, BoundedWhateverTheReportHolds) {
  desktop::DuelCard card;
  card.Report.Length = 3600;
  for (int i = 0; i < 100000; ++i) {
    card.Report.Me.Health.push_back({i * 0.036, double(i % 100)});
    card.Report.Me.CC.push_back({"Stun", i * 0.036, i * 0.036 + 1, "expired"});
    card.Report.Them.Cooldowns.push_back({"Evasion", i * 0.036});
  }
  auto v = duelChart(card);
  EXPECT_LE(v.MeCC.size(), kMaxBars);
  // The limit holds for each side's marks separately; here only the opponent has any.
  EXPECT_LE(v.Marks.size(), kMaxMarks);
  // Each pair holds one comma. The first point gives one pair, each later one two, and the closing
  // pair one more, so n points make 2n pairs.
  size_t pairs = 0;
  for (char c : v.MeLine) pairs += c == ',';
  EXPECT_LE(pairs, size_t(2 * kMaxHealthPoints));
  EXPECT_LE(v.Ticks.size(), size_t(kMaxTicks));
}

TEST(Chart, ViewKeepsTheCardAndItsGeometry) {
  desktop::DuelCard card;
  card.ID = "Bob:duel:1";
  card.Report.Length = 20;
  card.Report.Me.Build = linkaddon::DuelBuild{"Arms", {31, 20, 0}, {}};
  auto v = duelChart(card);
  EXPECT_EQ(v.Card.ID, "Bob:duel:1");
  // duelChart doesn't set these six numbers; they are duelView's defaults and must agree with the
  // constants that chart.cpp computes with, such as the width of 640 and the plot's bottom at 112.
  EXPECT_EQ(v.W, 640);
  EXPECT_EQ(v.H, 168);
  EXPECT_EQ(v.StripMe, 118);
  EXPECT_EQ(v.StripThem, 132);
  EXPECT_EQ(v.StripH, 10);
  EXPECT_EQ(v.PlotBottom, 112);
  EXPECT_EQ(v.MeBuild, "Arms 31/20/0");
  EXPECT_EQ(v.ThemBuild, "");
}

}  // namespace
}  // namespace ostrel::ui::detail
