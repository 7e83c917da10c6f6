// The coach's entry point, its registry of rules and the small text and span functions every
// rule shares.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "internal/coach/coach_internal.h"

namespace ostrel::coach {
namespace detail {

// The order is part of the behaviour: rules run in it, and findings of equal score keep it.
constexpr RuleEntry kRegistry[] = {
    {"opener", Opener},
    {"controlled", Controlled},
    {"unused", UnusedAnswers},
    {"own-break", OwnBreaks},
    {"interrupts", Interrupts},
    {"diminishing", Diminishing},
    {"racial", RacialUnused},
    {"damage", DamageRace},
    {"immune", Immune},
    {"rooted", Rooted},
    {"interrupt-trade", InterruptTrade},
    {"vanish-dot", VanishDot},
    {"tournament", Tournament},
    {"soul-link", SoulLink},
    {"range", Range},
    {"defensive-timing", DefensiveTiming},
    {"shatter", Shatter},
    {"cc-window", CCWindow},
    {"level-gap", LevelGap},
};
// A rule added to or taken from the table has to change this count too. Matchups is not in the
// table, because Analyse calls it by itself before the loop over the rules.
static_assert(std::size(kRegistry) == 19);

std::span<const RuleEntry> registry() { return kRegistry; }

// ---- texts

std::string clock(Offset d) {
  // Rounded to the nearest whole second, halves away from zero; 128 bits so no offset overflows.
  __int128 ns = d.count();
  bool neg = ns < 0;
  __int128 mag = neg ? -ns : ns;
  int64_t s = static_cast<int64_t>((mag + 500'000'000) / 1'000'000'000);
  // The sign depends on the rounded value, so -0.4 s reads "0:00" and not "-0:00", while -1.5 s
  // reads "-0:02". Rounding comes before the split into minutes, so 59.6 s becomes "1:00" and
  // never "0:60".
  return fmt::format("{}{}:{:02}", neg && s > 0 ? "-" : "", s / 60, s % 60);
}

std::string between(Offset from, Offset to) {
  std::string a = clock(from), b = clock(to);
  // The rounded texts are compared, not the offsets: 10.1 s to 10.4 s reads "at 0:10" although
  // time passed between them.
  if (a == b) return "at " + a;
  return "from " + a + " to " + b;
}

double seconds(Offset d) { return static_cast<double>(d.count()) / 1e9; }

std::string secs(Offset d) { return fmt::format("{:.1f} s", seconds(d)); }

std::string fixed0(double v) { return fmt::format("{:.0f}", v); }

std::string list(std::span<const std::string> items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// A NaN comes out as NaN: every comparison with it is false, so std::max and std::min both return
// their first argument. rankFindings puts such a score last.
double clamp(double x) { return std::min(std::max(x, 0.0), 1.0); }

int64_t pct(int64_t part, int64_t whole) {
  if (whole <= 0) return 0;
  // Adding half of whole before the division does the rounding: 1 of 8 is (100 + 4) / 8 = 13. The
  // product is taken in 128 bits because part * 100 could overflow 64, and the result is clamped
  // before it is narrowed.
  __int128 r = (static_cast<__int128>(part) * 100 + whole / 2) / whole;
  return static_cast<int64_t>(std::clamp<__int128>(r, INT64_MIN, INT64_MAX));
}

// ---- spans

std::vector<const CCSpan*> held(std::span<const CCSpan> spans) {
  // The pointers refer to the caller's spans, so they are good only as long as that storage lives
  // and is not reallocated.
  std::vector<const CCSpan*> out;
  out.reserve(spans.size());
  for (const CCSpan& s : spans) {
    if (s.Control.Kind != "root") out.push_back(&s);
  }
  return out;
}

std::vector<Chain> merged(std::span<const CCSpan* const> spans, Offset until, Offset gap) {
  std::vector<const CCSpan*> sorted(spans.begin(), spans.end());
  // Equal starts are ordered by end, then by control name, so the chain names (and the evidence
  // that quotes them) never depend on the order the spans came in.
  std::sort(sorted.begin(), sorted.end(), [](const CCSpan* a, const CCSpan* b) {
    if (a->Start != b->Start) return a->Start < b->Start;
    if (a->End != b->End) return a->End < b->End;
    return a->Control.Name < b->Control.Name;
  });
  std::vector<Chain> chains;
  for (const CCSpan* s : sorted) {
    Offset end = std::min(s->End, until);
    // Drops empty spans and those that start at or after until. The chains that remain all have a
    // positive length and end no later than until.
    if (!(s->Start < end)) continue;
    // Since the spans are sorted by start, only the last chain can still be extended. An overlap
    // makes the difference negative, so it joins as well. With a gap of 1 s, 0-4 s and 5-8 s
    // become one chain 0-8 s.
    if (!chains.empty() && s->Start - chains.back().to <= gap) {
      // The maximum matters when a span lies inside the chain: 2-4 s after 0-10 s must not shorten
      // it to 4 s.
      chains.back().to = std::max(chains.back().to, end);
      chains.back().names.push_back(s->Control.Name);
    } else {
      chains.push_back(Chain{s->Start, end, {s->Control.Name}});
    }
  }
  return chains;
}

Offset controlledBetween(std::span<const CCSpan* const> spans, Offset from, Offset to) {
  Offset sum{0};
  // Merging with no gap makes overlapping controls count once, and free time between them not at
  // all. For spans 2-6 s and 4-9 s and a window of 3-8 s, the chain is 2-8 s and the sum 5 s.
  for (const Chain& c : merged(spans, to, Offset::zero())) {
    Offset a = std::max(c.from, from), b = std::min(c.to, to);
    if (b > a) sum += b - a;
  }
  return sum;
}

Offset heldBetween(const Side& side, Offset from, Offset to) {
  std::vector<const CCSpan*> h = held(side.CC);
  return controlledBetween(h, from, to);
}

Offset freeTime(const Side& side, Offset from, Offset to) {
  return to - from - heldBetween(side, from, to);
}

void Cover::add(Offset start, Offset end) {
  // Empty and reversed intervals are left out here, so build and between only meet intervals of
  // positive length.
  if (start < end) iv_.emplace_back(start, end);
}

void Cover::build() {
  std::sort(iv_.begin(), iv_.end());
  std::vector<std::pair<Offset, Offset>> out;
  out.reserve(iv_.size());
  for (const auto& [a, b] : iv_) {
    // Overlapping and touching intervals are joined, which leaves them disjoint with both starts
    // and ends ascending. The binary search in between relies on the ascending ends.
    if (!out.empty() && a <= out.back().second) {
      out.back().second = std::max(out.back().second, b);
    } else {
      out.emplace_back(a, b);
    }
  }
  iv_ = std::move(out);
}

Offset Cover::between(Offset from, Offset to) const {
  Offset sum{0};
  // Finds the first interval that ends after from. With 1-3 s and 5-9 s and a window of 3-6 s, the
  // first is skipped because it ends at 3 s, and the second adds 1 s.
  auto it = std::lower_bound(
      iv_.begin(), iv_.end(), from,
      [](const std::pair<Offset, Offset>& iv, Offset x) { return iv.second <= x; });
  for (; it != iv_.end() && it->first < to; ++it) {
    Offset a = std::max(it->first, from), b = std::min(it->second, to);
    if (b > a) sum += b - a;
  }
  return sum;
}

Cover heldCover(const Side& side) {
  Cover c;
  for (const CCSpan& s : side.CC) {
    // This filter must stay the same as the one in held, or the two ways of measuring held time
    // would disagree.
    if (s.Control.Kind != "root") c.add(s.Start, s.End);
  }
  c.build();
  return c;
}

void appendTalentNote(std::vector<std::string>& evidence, const talents::Loadout* loadout,
                      std::string_view name) {
  if (loadout == nullptr) return;
  std::optional<talents::Node> n = talents::Has(loadout, name);
  // The tree number is checked against the loadout's own list because it indexes Trees just below.
  if (!n || n->Tree < 0 || n->Tree >= static_cast<int>(loadout->Trees.size())) return;
  std::string line = fmt::format("{} is one of their talents ({})", name,
                                 loadout->Trees[static_cast<size_t>(n->Tree)]);
  // Callers can pass the same evidence list repeatedly; a talent already noted is not added twice.
  if (std::find(evidence.begin(), evidence.end(), line) == evidence.end())
    evidence.push_back(std::move(line));
}

bool castIn(const Side& side, Offset from, Offset to) {
  for (const combatlog::Cast& c : side.Casts) {
    // Only the start of a cast counts, with both ends of the window included. A cast begun before
    // from does not count even if it finishes inside.
    if (c.Start >= from && c.Start <= to) return true;
  }
  return false;
}

combatlog::Readiness ready(const Fight& f, const Side& side, std::string_view spell,
                           Offset cooldown, Offset at) {
  return side.Ready(spell, cooldown, at, f.Seen);
}

void rankFindings(std::vector<Finding>& findings, size_t cap) {
  // Largest score first, equal scores in their order; a score that is not a number after all.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    // Without the two NaN checks a NaN would compare equal to every score, which breaks the strict
    // weak ordering std::stable_sort requires.
    if (std::isnan(a.Score)) return false;
    if (std::isnan(b.Score)) return true;
    return a.Score > b.Score;
  });
  if (findings.size() > cap) findings.resize(cap);
}

// ---- samples

Samples::Samples(const Side& side)
    : side_(&side),
      positionsSorted_(std::is_sorted(
          side.Positions.begin(), side.Positions.end(),
          [](const combatlog::Position& a, const combatlog::Position& b) { return a.At < b.At; })),
      healthSorted_(std::is_sorted(side.Health.begin(), side.Health.end(),
                                   [](const combatlog::HealthPoint& a,
                                      const combatlog::HealthPoint& b) { return a.At < b.At; })) {}

double Samples::healthAt(Offset at) const {
  if (!healthSorted_) return side_->HealthAt(at);
  const auto& h = side_->Health;
  // Finds the first sample after the instant, so the one before it is the latest known, and the
  // last recorded among equal times. With 80 at 2 s and 60 at 5 s, 4 s gives 80, 5 s gives 60, and
  // 1 s gives the default of 100.
  auto it = std::upper_bound(h.begin(), h.end(), at,
                             [](Offset x, const combatlog::HealthPoint& p) { return x < p.At; });
  return it == h.begin() ? 100 : std::prev(it)->Pct;
}

namespace {

Offset absDiff(Offset a, Offset b) { return a < b ? b - a : a - b; }

// Needs positions in time order; returns ps.size() when every sample is earlier.
size_t firstAtOrAfter(const std::vector<combatlog::Position>& ps, Offset at) {
  return static_cast<size_t>(
      std::lower_bound(ps.begin(), ps.end(), at,
                       [](const combatlog::Position& p, Offset x) { return p.At < x; }) -
      ps.begin());
}

std::optional<double> distanceOf(const std::optional<combatlog::Position>& a,
                                 const std::optional<combatlog::Position>& b) {
  if (!a || !b) return std::nullopt;
  return std::hypot(a->X - b->X, a->Y - b->Y);
}

}  // namespace

// The fight model's position at an instant, from the two samples around it.
std::optional<combatlog::Position> Samples::positionAt(Offset at) const {
  return combatlog::PositionAround(side_->Positions, firstAtOrAfter(side_->Positions, at), at);
}

// The sample nearest in time within combatlog::kPositionSpan; the earliest of equally near ones.
std::optional<combatlog::Position> Samples::nearest(Offset at) const {
  const auto& ps = side_->Positions;
  size_t i = firstAtOrAfter(ps, at);
  const combatlog::Position* best = nullptr;
  if (i > 0) {
    // The first of the samples that share the instant just before.
    size_t j = firstAtOrAfter(ps, ps[i - 1].At);
    if (absDiff(ps[j].At, at) <= combatlog::kPositionSpan) best = &ps[j];
  }
  // The strict comparison keeps the earlier sample on a tie: for 10 s, a sample at 9 s wins over
  // one at 11 s.
  if (i < ps.size() && absDiff(ps[i].At, at) <= combatlog::kPositionSpan &&
      (!best || absDiff(ps[i].At, at) < absDiff(best->At, at))) {
    best = &ps[i];
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<double> pairedDistance(const Samples& a, const Samples& b, Offset at) {
  // One unsorted side is enough to send both to the model's function, as it takes the two sides
  // together.
  if (!a.positionsSorted_ || !b.positionsSorted_)
    return combatlog::PairedDistance(*a.side_, *b.side_, at);
  return distanceOf(a.positionAt(at), b.positionAt(at));
}

std::optional<double> distance(const Samples& a, const Samples& b, Offset at) {
  if (!a.positionsSorted_ || !b.positionsSorted_)
    return combatlog::Distance(*a.side_, *b.side_, at);
  return distanceOf(a.nearest(at), b.nearest(at));
}

}  // namespace detail

std::optional<Finding> Opener(const combatlog::Fight& fight, const DuelInfo& info) {
  // The detail:: prefix is needed: a plain Opener would find this function and call itself without
  // end.
  return detail::Opener(fight, info);
}

std::vector<Finding> Analyse(const combatlog::Fight* fight, DuelInfo info) {
  // A model without an opponent, or without a blow or a control between the two, is no duel
  // (the fight builder never returns one): nothing to judge.
  if (fight == nullptr || fight->Me.GUID.empty() || fight->Them.GUID.empty() ||
      (!fight->Me.HitAny && !fight->Them.HitAny && fight->Me.CC.empty() &&
       fight->Them.CC.empty())) {
    return {};
  }
  std::vector<Finding> out = detail::Matchups(*fight, info);
  // Whatever the caller left in said is discarded. info is a by-value copy, so the caller's own
  // set does not change.
  info.said.clear();
  // Must come before the loop, since the rules get info as const and read said from it. It takes
  // the spells of every matchup finding, even one that the final cut to five drops.
  for (const Finding& f : out) info.said.insert(f.spells.begin(), f.spells.end());
  for (const detail::RuleEntry& r : detail::registry()) {
    std::optional<Finding> f = r.fn(*fight, info);
    if (!f) continue;
    // A rule that set its own name keeps it; the registry name only fills an empty one.
    if (f->Rule.empty()) f->Rule = r.name;
    out.push_back(std::move(*f));
  }
  detail::rankFindings(out, 5);
  return out;
}

}  // namespace ostrel::coach
