// Duel reports: a coached duel as the link addon shows it in the game and the status page draws
// it, filled from the fight model, the coach's findings and the duel record. Pure: nothing here
// reads a file, the clock or shared state.
#include <utility>

#include "internal/combatlog/tables.h"
#include "internal/desktop/duelreport_internal.h"

namespace ostrel::desktop::detail {

namespace {

using namespace std::chrono_literals;

// The report's letter of a fight-model event kind; "" for a kind without one.
std::string_view eventLetter(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kLetters[] = {
      {"cast", "c"}, {"start", "s"},   {"hit", "h"},       {"miss", "m"},   {"tick", "k"},
      {"heal", "e"}, {"control", "x"}, {"interrupt", "i"}, {"dispel", "d"}, {"died", "D"},
  };
  for (const auto& [k, letter] : kLetters)
    if (k == kind) return letter;
  return "";
}

// A cast that lands: a blow (hit, miss or control) of the same spell by the same side, not its
// pet's, from 200 ms before the cast to 1.5 s after it.
bool blowNear(const std::vector<combatlog::Event>& events, size_t at) {
  const combatlog::Event& c = events[at];
  for (size_t i = 0; i < events.size(); ++i) {
    if (i == at) continue;
    const combatlog::Event& e = events[i];
    if (e.Mine != c.Mine || e.Pet || e.SpellID != c.SpellID) continue;
    if (e.Kind != "hit" && e.Kind != "miss" && e.Kind != "control") continue;
    if (e.At >= c.At - 200ms && e.At <= c.At + 1500ms) return true;
  }
  return false;
}

}  // namespace

double reportSeconds(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  int64_t whole = d.count() / 1'000'000'000, ns = d.count() % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(ns) / 1e9;
}

std::shared_ptr<const talents::Loadout> duelLoadout(const protocol::DuelSide& s) {
  if (s.Loadout.empty()) return nullptr;
  auto l = talents::Decode(s.Loadout);
  if (!l) return nullptr;
  if (!s.Class.empty() && s.Class != (*l)->Class) return nullptr;
  return *l;
}

std::optional<linkaddon::DuelBuild> duelBuild(const protocol::DuelSide& s) {
  std::shared_ptr<const talents::Loadout> l = duelLoadout(s);
  if (!l) return std::nullopt;
  linkaddon::DuelBuild b;
  // The duel reader keeps specId within 1 to 100,000.
  b.Spec = talents::DisplaySpec(static_cast<int>(s.SpecID), s.Spec, l.get());
  b.Points.assign(l->Points.begin(), l->Points.end());
  b.Talents = talents::Key(*l, 8);
  return b;
}

linkaddon::DuelReportSide reportSide(const combatlog::Side& s, combatlog::Offset firstBlow) {
  linkaddon::DuelReportSide out;
  out.Damage = s.DamageDealt();
  const combatlog::Offset lower = firstBlow <= 0ns ? firstBlow : 0ns;
  out.Health.push_back({0, s.StartHealth(firstBlow)});
  for (const combatlog::HealthPoint& p : s.Health)
    if (p.At >= lower) out.Health.push_back({reportSeconds(p.At), p.Pct});
  for (const combatlog::CCSpan& c : s.CC)
    out.CC.push_back(
        {std::string(c.Control.Name), reportSeconds(c.Start), reportSeconds(c.End), c.Ended});
  for (const combatlog::Use& u : s.Used)
    if (u.At >= lower && !combatlog::IsShapeshift(u.Spell))
      out.Cooldowns.push_back({u.Spell, reportSeconds(u.At)});
  return out;
}

std::vector<linkaddon::DuelEvent> reportEvents(const std::vector<combatlog::Event>& events) {
  std::vector<linkaddon::DuelEvent> out;
  out.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const combatlog::Event& e = events[i];
    if (e.Kind == "cast" && blowNear(events, i)) continue;
    linkaddon::DuelEvent r;
    r.T = reportSeconds(e.At);
    r.Mine = e.Mine;
    r.Pet = e.Pet;
    r.Kind = std::string(eventLetter(e.Kind));
    r.SpellID = e.SpellID;
    r.Amount = e.Amount;
    r.Crit = e.Crit;
    r.Health = e.Health;
    r.Tick = e.Tick;
    r.End = reportSeconds(e.End);
    r.Note = e.Note;
    r.OtherID = e.OtherID;
    out.push_back(std::move(r));
  }
  return out;
}

linkaddon::DuelReport duelReport(const combatlog::Fight& fight,
                                 const std::vector<coach::Finding>& findings,
                                 const protocol::Duel& d, const coach::DuelInfo& info) {
  linkaddon::DuelReport r;
  r.Start = d.Start;
  r.Length = reportSeconds(fight.Length);
  r.Me = reportSide(fight.Me, fight.FirstBlow);
  r.Them = reportSide(fight.Them, fight.FirstBlow);
  r.Me.Build = duelBuild(d.Me);
  r.Them.Build = duelBuild(d.Them);
  if (info.TournamentOn) r.Mode = "tournament";
  for (const coach::Finding& f : findings) {
    r.Findings.push_back({f.Rule, f.Text, f.Tip, f.Score});
    if (f.Rule == "opener") r.Opener = f.Text;
  }
  if (r.Opener.empty())
    if (std::optional<coach::Finding> o = coach::Opener(fight, info)) r.Opener = o->Text;
  r.Events = reportEvents(fight.Events);
  return r;
}

}  // namespace ostrel::desktop::detail
