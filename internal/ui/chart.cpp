// The fight chart of one duel card: both players' health as step lines, the control each
// suffered as bars in two strips under the plot, the answer spells used as dots and a time axis.
// Everything is computed here as numbers and short texts; the template only places them.
//
// The view box runs from (0, 0) to (640, 168): 100 % health at y 12, 0 % at y 112, the player's
// control strip from y 118, the opponent's from y 132 (10 high each), use dots at y 10 and tick
// labels at y 160. Values that are not finite are skipped, and the number of points, bars, dots
// and ticks is bounded, so a damaged report can neither loop nor blow up the page.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/utf8.h"
#include "internal/ui/ui_internal.h"

namespace ostrel::ui::detail {

namespace {

constexpr double kWidth = 640;
constexpr double kBottom = 112;
constexpr double kMarkY = 10;

bool finite(double v) { return std::isfinite(v); }

// The scale's length: the report's length, at least 1 s; a length that is not finite counts as 1.
double scaleLength(double length) {
  if (!finite(length)) return 1;
  return std::max(length, 1.0);
}

double xAt(double t, double L) { return round1(std::min(std::max(t, 0.0), L) / L * kWidth); }

double yAt(double pct) { return round1(kBottom - std::min(std::max(pct, 0.0), 100.0) / 100 * 100); }

void appendPair(std::string& out, double x, double y) {
  if (!out.empty()) out += ' ';
  out += shortNumber(x);
  out += ',';
  out += shortNumber(y);
}

std::vector<chartMark> marks(const std::vector<linkaddon::DuelUse>& uses, bool mine, double L) {
  std::vector<chartMark> out;
  for (const auto& u : uses) {
    if (out.size() >= kMaxMarks) break;
    if (!finite(u.T)) continue;
    out.push_back(
        {xAt(u.T, L), kMarkY, fmt::format("{} at {}", validUTF8(u.Spell), clock(u.T)), mine});
  }
  return out;
}

}  // namespace

double round1(double v) { return std::trunc(v * 10 + 0.5) / 10; }

std::string shortNumber(double v) {
  if (v == 0) return "0";  // also -0
  std::array<char, 64> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf.data(), r.ptr);
}

std::string healthLine(const std::vector<linkaddon::HealthPoint>& points, double L) {
  std::vector<linkaddon::HealthPoint> pts;
  pts.reserve(points.size());
  for (const auto& p : points)
    if (finite(p.T) && finite(p.Pct)) pts.push_back(p);
  if (pts.size() > static_cast<size_t>(kMaxHealthPoints))
    pts = linkaddon::ThinHealth(pts, kMaxHealthPoints);
  std::string out;
  if (pts.empty()) return out;
  out.reserve(pts.size() * 20);
  appendPair(out, xAt(pts[0].T, L), yAt(pts[0].Pct));
  for (size_t i = 1; i < pts.size(); ++i) {
    double x = xAt(pts[i].T, L);
    appendPair(out, x, yAt(pts[i - 1].Pct));
    appendPair(out, x, yAt(pts[i].Pct));
  }
  appendPair(out, kWidth, yAt(pts.back().Pct));
  return out;
}

std::vector<chartBar> ccBars(const std::vector<linkaddon::DuelCC>& spans, double L) {
  std::vector<chartBar> out;
  for (const auto& s : spans) {
    if (out.size() >= kMaxBars) break;
    if (!finite(s.From) || !finite(s.To)) continue;
    double x = xAt(s.From, L);
    double w = round1(std::max(xAt(s.To, L) - x, 2.0));
    std::string how = validUTF8(s.How);
    out.push_back(
        {x, w, fmt::format("{} {:.1f} s ({})", validUTF8(s.Spell), s.To - s.From, how), how});
  }
  return out;
}

std::vector<chartTick> ticks(double L) {
  // Every 5 s up to a minute, every 15 s beyond; a fight so long that 15 s steps would give more
  // than kMaxTicks ticks gets the smallest multiple of 15 s that doesn't.
  double step = L > 60 ? 15 : 5;
  if (L / step + 1 > kMaxTicks) step = 15 * std::ceil(L / 15 / (kMaxTicks - 1));
  std::vector<chartTick> out;
  for (int i = 0; i < kMaxTicks; ++i) {
    double t = i * step;
    if (t > L) break;
    out.push_back({xAt(t, L), clock(t)});
  }
  return out;
}

std::string clock(double t) {
  // Whole nanoseconds (truncated), then rounded to whole seconds with halves away from zero.
  constexpr double kMaxNs = 9.2e18;
  double ns = std::trunc(std::clamp(t * 1e9, -kMaxNs, kMaxNs));
  if (!finite(ns)) ns = 0;
  int64_t n = static_cast<int64_t>(ns);
  int64_t secs = n / 1000000000;
  int64_t rem = n % 1000000000;
  if (rem >= 500000000) ++secs;
  if (rem <= -500000000) --secs;
  return fmt::format("{}:{:02d}", secs / 60, secs % 60);
}

std::string buildLine(const std::optional<linkaddon::DuelBuild>& build) {
  if (!build) return "";
  std::string points;
  for (size_t i = 0; i < build->Points.size(); ++i) {
    if (i) points += '/';
    points += std::to_string(build->Points[i]);
  }
  std::string text(base::TrimSpace(validUTF8(build->Spec) + " " + points));
  if (!build->Talents.empty()) {
    std::vector<std::string> names;
    names.reserve(build->Talents.size());
    for (const auto& t : build->Talents) names.push_back(validUTF8(t));
    text += ": " + join(names, ", ");
  }
  return text;
}

duelView duelChart(const desktop::DuelCard& card) {
  duelView v;
  v.Card = card;
  v.When = monthDayTime(card.Start);
  const auto& r = card.Report;
  double L = scaleLength(r.Length);
  v.MeLine = healthLine(r.Me.Health, L);
  v.ThemLine = healthLine(r.Them.Health, L);
  v.MeCC = ccBars(r.Me.CC, L);
  v.ThemCC = ccBars(r.Them.CC, L);
  v.Marks = marks(r.Me.Cooldowns, true, L);
  auto theirs = marks(r.Them.Cooldowns, false, L);
  v.Marks.insert(v.Marks.end(), theirs.begin(), theirs.end());
  v.Ticks = ticks(L);
  v.MeBuild = buildLine(r.Me.Build);
  v.ThemBuild = buildLine(r.Them.Build);
  return v;
}

std::vector<duelView> duelViews(const std::vector<desktop::DuelCard>& cards) {
  std::vector<duelView> out;
  out.reserve(cards.size());
  for (const auto& c : cards) out.push_back(duelChart(c));
  return out;
}

}  // namespace ostrel::ui::detail
