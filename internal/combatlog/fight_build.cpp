// BuildFight: keeps the duel's lines, learns pet owners, finds the opponent and the first blow,
// feeds every line to the builder and closes what is still open. Also the side queries and the
// position samples behind the distances.
#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "internal/combatlog/fight.h"
#include "internal/combatlog/fight_internal.h"

namespace ostrel::combatlog {

using namespace std::chrono_literals;

namespace detail {

// Overflow needs two operands of the same sign, so the sign of b alone tells which limit was
// passed: INT64_MAX + 1 gives INT64_MAX, INT64_MIN + -1 gives INT64_MIN.
int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// A difference overflows only when the signs differ, so here a negative b means the result went
// past the top.
int64_t subSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

namespace {

constexpr std::string_view kClassTokens[] = {"WARRIOR", "PALADIN", "HUNTER",  "ROGUE", "PRIEST",
                                             "SHAMAN",  "MAGE",    "WARLOCK", "DRUID"};
constexpr std::string_view kRaceTokens[] = {"Human", "Dwarf",   "NightElf", "Gnome",
                                            "Orc",   "Scourge", "Tauren"};

// Racial and class-ability names, gathered once from the tables.
const std::unordered_set<std::string_view>& abilityNames() {
  // Built on the first call and then shared. The set holds views, so it relies on the tables'
  // names staying alive as long as it does.
  static const std::unordered_set<std::string_view> names = [] {
    std::unordered_set<std::string_view> s;
    for (std::string_view race : kRaceTokens) {
      if (auto r = RaceRacial(race)) s.insert(r->Name);
    }
    for (std::string_view cls : kClassTokens) {
      for (const Ability& a : ClassAbilities(cls)) s.insert(a.Name);
    }
    return s;
  }();
  return names;
}

}  // namespace

bool tracked(std::string_view name) {
  return IsConsumable(name) || isFreedomEffect(name) || isOtherUse(name) ||
         abilityNames().contains(name) || TalentAbility(name).has_value();
}

// ---- owners

void ownerMap::note(const fightLine& line) {
  const Fields& f = line.f;
  if (const auto& b = line.block) {
    std::string_view unit = f[b->unit()], own = f[b->owner()];
    // A unit that names itself as owner is skipped, so a player never becomes its own pet in the
    // map.
    if (own.starts_with("Player-") && own != unit) owners_[unit] = own;
  }
  // The summoner is field 1 and the summoned unit field 5. BuildFight keeps only lines with more
  // than 8 fields, so both exist here.
  if (line.event == "SPELL_SUMMON" && f[1].starts_with("Player-")) owners_[f[5]] = f[1];
}

// One lookup with no chain: a GUID without a known owner, such as a player's, comes back
// unchanged. petOwner relies on that to tell a pet from a duellist.
std::string_view ownerMap::operator()(std::string_view guid) const {
  auto it = owners_.find(guid);
  if (it != owners_.end() && !it->second.empty()) return it->second;
  return guid;
}

// ---- builder basics

fightBuilder::fightBuilder(std::string_view me, std::string_view them, const ownerMap& owner,
                           Time start)
    : owner_(owner), anchorAt_(start), start_(start) {
  me_.side.GUID = me;
  them_.side.GUID = them;
}

duellist* fightBuilder::side(std::string_view guid) {
  return const_cast<duellist*>(std::as_const(*this).side(guid));
}
duellist* fightBuilder::sideExact(std::string_view guid) {
  return const_cast<duellist*>(std::as_const(*this).sideExact(guid));
}

// Resolves a pet to its owner first, so a pet's GUID finds the owner's duellist; sideExact matches
// the two players alone.
const duellist* fightBuilder::side(std::string_view guid) const { return sideExact(owner_(guid)); }

const duellist* fightBuilder::sideExact(std::string_view guid) const {
  if (guid == me_.side.GUID) return &me_;
  if (guid == them_.side.GUID) return &them_;
  return nullptr;
}

duellist* fightBuilder::petOwner(std::string_view guid) {
  std::string_view o = owner_(guid);
  // An unchanged GUID means no owner is known, so a duellist is never reported as its own pet.
  if (o == guid) return nullptr;
  return sideExact(o);
}

void fightBuilder::act(duellist* d, Offset r) {
  // The first call wins. FromStealth is a snapshot of the stealth state at that call, so the state
  // must still hold its old value when the action that ends stealth is reported here.
  if (d->side.Acted) return;
  d->side.Acted = true;
  d->side.FirstAction = r;
  d->side.FromStealth = d->st.stealthed;
}

void fightBuilder::record(duellist* d, Event e) {
  // Mine is set from the acting duellist whatever the caller put in the event; timelineControls
  // depends on it to find the controlled side.
  e.Mine = isMe(d);
  events_.push_back(std::move(e));
}

bool fightBuilder::blow(const fightLine& line) const {
  const Fields& f = line.f;
  // The source is resolved through its owner but the target is not: a pet's attack on a player is
  // a blow, an attack on a pet is none. The s == t test also drops what a player or its own pet
  // does to that player.
  const duellist* s = side(f[1]);
  const duellist* t = sideExact(f[5]);
  if (!s || !t || s == t) return false;
  std::string_view e = line.event;
  if (damageEvent(e) || e.ends_with("_MISSED")) return true;
  // An applied aura counts only when its spell id, field 9, is in the controls table. Kept lines
  // may have just 9 fields, hence the size test.
  if (e == "SPELL_AURA_APPLIED" && f.size() > 9) {
    auto id = readInt(f[9]);
    return id && ControlBySpell(*id).has_value();
  }
  return false;
}

// Picks the first blow in three steps: the earliest blow no more than 5 s before the start;
// failing that, the last blow if it is at most 30 s before; then back over gaps of up to 4 s. The
// steps compare neighbours, so the lines must be in time order.
std::optional<Time> fightBuilder::anchor(std::span<const fightLine> lines, Time from,
                                         Time start) const {
  std::vector<Time> blows;
  for (const fightLine& l : lines) {
    if (l.t >= from && blow(l)) blows.push_back(l.t);
  }
  if (blows.empty()) return std::nullopt;
  size_t i = 0;
  while (i < blows.size() && blows[i] < start - 5s) i++;
  // Every blow lies more than 5 s before the start, so the last one is the closest candidate.
  if (i == blows.size()) {
    i = blows.size() - 1;
    if (blows[i] < start - 30s) return std::nullopt;
  }
  while (i > 0 && blows[i] - blows[i - 1] <= 4s) i--;
  // The walk back is bounded by from alone, not by the 5 s or 30 s limits. With blows at -9, -5,
  // -1 and 2 s it starts at -5 s, crosses the 4 s gap and returns -9 s.
  return blows[i];
}

// Misses can give a first blow but set none of these, so a duel of misses alone yields no model.
bool fightBuilder::empty() const {
  return !me_.side.HitAny && !them_.side.HitAny && me_.side.CC.empty() && them_.side.CC.empty();
}

void fightBuilder::finish(Time end) {
  // A blow in the grace after the end lengthens the fight: with the end at 10 s and the last blow
  // at 11.5 s, the length is 11.5 s. It must be set before the loop, which closes open spans with
  // it.
  length_ = std::max<Offset>(end - start_, lastBlow_);
  for (duellist* d : {&me_, &them_}) {
    Side& s = d->side;
    // Open controls and casts end with the fight. One begun in the grace after the end (lines up
    // to 2 s later are kept) ends where it began, with no length, rather than before its start;
    // it stays in the lists so that the counts and the timeline keep it.
    for (auto& [spell, idx] : d->st.openCC) {
      CCSpan& c = s.CC[idx];
      c.End = std::max(c.Start, length_);  // Ended stays "fight end"
    }
    d->st.openCC.clear();
    d->st.brokenCC.clear();
    // openCast is the index plus one, so that 0 can mean no cast is open.
    if (d->st.openCast > 0) {
      Cast& c = s.Casts[d->st.openCast - 1];
      c.End = std::max(c.Start, length_);
      d->st.openCast = 0;
    }
    for (auto& [name, idx] : d->st.openAuras) {
      AuraSpan& a = s.Auras[idx];
      a.End = std::max(a.End, length_);
      auto cap = auraMaxDurationMs(a.SpellID);
      // A missed removal line would leave the aura on until the end, so a known limit cuts it. One
      // begun at 5 s with a 10 s limit in a 30 s fight ends at 15 s as "inferred"; one lasting
      // exactly its limit keeps its end word.
      if (cap && *cap > 0 && std::chrono::milliseconds(*cap) < a.End - a.Start) {
        a.End = a.Start + std::chrono::milliseconds(*cap);
        a.Ended = "inferred";
      }
    }
    d->st.openAuras.clear();

    std::map<std::string_view, size_t> bySpell;
    s.Dealt.clear();
    for (const Hit& h : s.Hits) {
      // The map remembers each spell's index in Dealt, and a new spell gets the index of the entry
      // pushed next. Its keys are views into Hits, which must not change during the loop.
      auto [it, fresh] = bySpell.try_emplace(h.Spell, s.Dealt.size());
      if (fresh) s.Dealt.push_back(AbilityDamage{h.Spell, 0, 0, 0});
      AbilityDamage& a = s.Dealt[it->second];
      a.Damage = addSat(a.Damage, h.Amount);
      a.Hits++;
      if (h.Crit) a.Crits++;
    }
    // Sorting has to wait until the sums are done, because it moves the entries the indexes point
    // to. Spell names are unique here, so the order is fully determined.
    std::sort(s.Dealt.begin(), s.Dealt.end(), [](const AbilityDamage& a, const AbilityDamage& b) {
      if (a.Damage != b.Damage) return a.Damage > b.Damage;
      return a.Spell < b.Spell;
    });
  }
}

// Fills the end, the end word and the breaking spell of every "control" event from its span.
void fightBuilder::timelineControls() {
  for (Event& e : events_) {
    if (e.Kind != "control") continue;
    // Mine marks who applied the control, so the span lies on the opposite side.
    const Side& controlled = e.Mine ? them_.side : me_.side;
    for (const CCSpan& c : controlled.CC) {
      // Spell and start together identify the span, since the same spell may land several times in
      // one duel.
      if (c.SpellID == e.SpellID && c.Start == e.At) {
        e.End = c.End;
        e.Note = c.Ended;
        if (!c.BrokenBy.empty()) e.Other = c.BrokenBy;
        break;
      }
    }
  }
}

Fight fightBuilder::take(Time start, std::chrono::nanoseconds seen) {
  // Must run before the moves below, as it reads both sides and the events, and after finish,
  // which gives open spans their end. The builder is spent once this returns.
  timelineControls();
  Fight fight;
  fight.Start = start;
  fight.FirstBlow = firstBlow_;
  fight.Length = length_;
  fight.Seen = seen;
  fight.Me = std::move(me_.side);
  fight.Them = std::move(them_.side);
  fight.Events = std::move(events_);
  return fight;
}

}  // namespace detail

// ---- BuildFight

namespace {

// Damage traded between me and every other player after from; the candidates by total,
// largest first, then by GUID.
std::vector<std::string_view> opponents(std::span<const detail::fightLine> lines,
                                        std::string_view me, const detail::ownerMap& owner,
                                        Time from) {
  std::unordered_map<std::string_view, int64_t> total;
  for (const detail::fightLine& l : lines) {
    if (l.t < from || !detail::damageEvent(l.event)) continue;
    const auto& b = l.block;
    // The amount's index depends on the line's block, so a line without one, or cut short before
    // the amount, adds nothing.
    if (!b || l.f.size() <= b->amount()) continue;
    int64_t amount = detail::atoi64(l.f[b->amount()]);
    std::string_view src = owner(l.f[1]), dst = l.f[5];
    if (src == me && dst.starts_with("Player-") && dst != me) {
      total[dst] = detail::addSat(total[dst], amount);
    } else if (dst == me && src.starts_with("Player-") && src != me) {
      total[src] = detail::addSat(total[src], amount);
    }
  }
  // Hash map order is unspecified, so the totals are copied out and sorted, with the GUID breaking
  // ties, to make the choice repeatable.
  std::vector<std::pair<std::string_view, int64_t>> sorted(total.begin(), total.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::string_view> out;
  out.reserve(sorted.size());
  for (const auto& [guid, sum] : sorted) out.push_back(guid);
  return out;
}

}  // namespace

std::optional<Fight> BuildFight(std::span<const std::string_view> lines, std::string_view me,
                                std::string_view them, Time start, Time end, Time since) {
  // Limits which blows and damage count, not which lines are kept. Earlier lines are still fed,
  // because they show uses, auras and pet owners.
  const Time from = std::max(since, start - 120s);

  std::vector<detail::fightLine> kept;
  for (std::string_view text : lines) {
    auto cut = cutLine(text);
    if (!cut) continue;
    auto t = parseTime(cut->stamp);
    // Lines up to 2 s past the end stay, to catch late effects of the duel. There is no lower
    // limit.
    if (!t || *t > end + 2s) continue;
    Fields f;
    if (!splitFields(cut->rest, f)) continue;
    // Lets the later code read fields 1 to 8 without checking the size.
    if (f.size() <= 8) continue;
    std::string_view event = f[0];
    // The block is read from the fields, so this has to come before they are moved into the kept
    // line.
    std::optional<Block> block = advancedBlock(event, f);
    kept.push_back(detail::fightLine{*t, event, std::move(f), block});
  }

  // Owners are gathered from every kept line before anything is fed, so a pet's hit is credited
  // even when the line that names its owner comes later.
  detail::ownerMap owner;
  for (const detail::fightLine& l : kept) owner.note(l);

  std::string_view opponent = them;
  if (opponent.empty()) {
    bool found = false;
    for (std::string_view candidate : opponents(kept, me, owner, from)) {
      // The trial builder is fed nothing; it only tests whether this candidate has a first blow.
      // If not, the player with the next largest total is tried.
      detail::fightBuilder trial(me, candidate, owner, start);
      if (trial.anchor(kept, from, start)) {
        opponent = candidate;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  // Catches a caller that names me as the opponent; opponents never returns me.
  if (opponent == me) return std::nullopt;

  detail::fightBuilder b(me, opponent, owner, start);
  auto anchorAt = b.anchor(kept, from, start);
  if (!anchorAt) return std::nullopt;
  // The anchor has to be set before the first feed, since lines before the first blow are treated
  // differently.
  b.setAnchor(*anchorAt);
  for (const detail::fightLine& l : kept) b.feed(l);
  if (b.empty()) return std::nullopt;
  b.finish(end);
  // An anchor was found, so kept is not empty. When the log begins after the start the reach is 0,
  // not negative.
  std::chrono::nanoseconds seen = std::max<std::chrono::nanoseconds>(start - kept.front().t, 0ns);
  return b.take(start, seen);
}

std::optional<Fight> BuildFight(std::span<const std::string> lines, std::string_view me,
                                std::string_view them, Time start, Time end, Time since) {
  // The views borrow the caller's strings for this call only, which is enough because the Fight
  // owns its own.
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return BuildFight(std::span<const std::string_view>(views), me, them, start, end, since);
}

// ---- model queries

std::chrono::nanoseconds Fight::Span() const {
  return std::max<std::chrono::nanoseconds>(Length - FirstBlow, 1s);
}

bool Side::ControlledAt(Offset at) const {
  for (const CCSpan& c : CC) {
    // The end is excluded, so a span closed where it began covers no offset at all.
    if (c.Control.Kind != "root" && c.Start <= at && at < c.End) return true;
  }
  return false;
}

int64_t Side::DamageDealt() const {
  int64_t sum = 0;
  // Reads the sums that finish builds, so it is 0 before then; DealtBetween adds up the single
  // hits instead.
  for (const AbilityDamage& a : Dealt) sum = detail::addSat(sum, a.Damage);
  return sum;
}

int64_t Side::DealtBetween(Offset from, Offset to) const {
  int64_t sum = 0;
  for (const Hit& h : Hits) {
    if (from <= h.At && h.At < to) sum = detail::addSat(sum, h.Amount);
  }
  return sum;
}

double Side::HealthAt(Offset at) const {
  double pct = 100;
  for (const HealthPoint& p : Health) {
    // There is no early exit: the last listed point that qualifies wins, so the points must be in
    // time order.
    if (p.At <= at) pct = p.Pct;
  }
  return pct;
}

double Side::StartHealth(Offset at) const {
  double pct = 100;
  for (const HealthPoint& p : Health) {
    // Strictly earlier, so a change at the offset itself is left out: with a single point of 80 at
    // 1 s, StartHealth gives 100 there and HealthAt gives 80.
    if (p.At < at) pct = p.Pct;
  }
  return pct;
}

const Use* Side::UsedSpell(std::string_view spell, Offset from) const {
  for (const Use& u : Used) {
    if (u.Spell == spell && u.At >= from) return &u;
  }
  return nullptr;
}

Readiness Side::Ready(std::string_view spell, std::chrono::nanoseconds cooldown, Offset at,
                      std::chrono::nanoseconds seen) const {
  for (const Use& u : Used) {
    // A use exactly one cooldown ago no longer blocks, and uses after the offset are ignored.
    if (u.Spell == spell && u.At <= at && at - u.At < cooldown) return Readiness::OnCooldown;
  }
  // at + seen is how much log precedes the offset. With a 30 s cooldown at 10 s, a reach of 20 s
  // would have shown a use that still matters, so the spell is ready; with 15 s one could be
  // hidden.
  if (at + seen >= cooldown) return Readiness::Ready;
  return Readiness::Maybe;
}

const AuraSpan* Side::AuraAt(std::string_view name, Offset at) const {
  for (const AuraSpan& a : Auras) {
    if (a.Name == name && a.Start <= at && at <= a.End) return &a;
  }
  return nullptr;
}

// ---- positions

namespace {

Offset absDiff(Offset a, Offset b) { return a > b ? a - b : b - a; }

}  // namespace

namespace detail {

std::optional<Position> positionAt(std::span<const Position> ps, Offset at) {
  size_t i = 0;
  while (i < ps.size() && ps[i].At < at) i++;
  return PositionAround(ps, i, at);
}

std::optional<Position> nearest(std::span<const Position> ps, Offset at) {
  const Position* best = nullptr;
  Offset bestD{0};
  for (const Position& p : ps) {
    Offset d = absDiff(p.At, at);
    if (d > kPositionSpan) continue;
    // The tie is settled by time and not by list order, so this works on unsorted samples too.
    if (!best || d < bestD || (d == bestD && p.At < best->At)) {
      best = &p;
      bestD = d;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace detail

std::optional<Position> PositionAround(std::span<const Position> ps, size_t i, Offset at) {
  if (i == 0) {
    // No sample lies before the instant, so there is nothing to interpolate from and the first one
    // must be within the snap distance.
    if (!ps.empty() && ps[0].At - at <= kPositionSnap) return ps[0];
    return std::nullopt;
  }
  if (i < ps.size()) {
    const Position& later = ps[i];
    if (later.At == at) return later;
    const Position& earlier = ps[i - 1];
    // The second test keeps the division below from dividing by zero when two samples share an
    // offset.
    if (later.At - earlier.At <= kPositionSpan && later.At > earlier.At) {
      // Samples at 1 s (0, 0) and 2.5 s (30, 60) read at 2 s give a fraction of 2/3 and the point
      // (20, 40).
      double frac = static_cast<double>((at - earlier.At).count()) /
                    static_cast<double>((later.At - earlier.At).count());
      return Position{at, earlier.X + (later.X - earlier.X) * frac,
                      earlier.Y + (later.Y - earlier.Y) * frac};
    }
  }
  // The nearer of the samples on either side (only the last one when none lies after), within
  // kPositionSnap; the earlier one on a tie.
  const Position* best = nullptr;
  const Position* before = &ps[i - 1];
  if (absDiff(before->At, at) <= kPositionSnap) best = before;
  if (i < ps.size()) {
    const Position* after = &ps[i];
    Offset d = absDiff(after->At, at);
    // The strict comparison leaves a tie with the earlier sample.
    if (d <= kPositionSnap && (!best || d < absDiff(best->At, at))) best = after;
  }
  if (!best) return std::nullopt;
  return *best;
}

namespace {

std::optional<double> distanceOf(const std::optional<Position>& a,
                                 const std::optional<Position>& b) {
  if (!a || !b) return std::nullopt;
  // hypot avoids the overflow that squaring very large coordinates would cause.
  return std::hypot(a->X - b->X, a->Y - b->Y);
}

}  // namespace

std::optional<double> Distance(const Side& a, const Side& b, Offset at) {
  // Each side picks its sample on its own, so the two may lie up to 4 s apart in time;
  // PairedDistance reads both sides closer to the same instant.
  return distanceOf(detail::nearest(a.Positions, at), detail::nearest(b.Positions, at));
}

std::optional<double> PairedDistance(const Side& a, const Side& b, Offset at) {
  return distanceOf(detail::positionAt(a.Positions, at), detail::positionAt(b.Positions, at));
}

}  // namespace ostrel::combatlog
