// Duel coaching: the player's own finished duels queued as the saved file shows them, each
// coached once the combat log covers it (its window cut out of the logs with the minute index,
// the fight model rebuilt, the coach's findings), and kept as a card of the status snapshot and
// as a duel report of its account for the link addon.
//
// queueDuels runs in an account's step, which the page's Link action runs on a page task while
// the main loop may be coaching: both hold the coach's lock for their whole run, so the queue, the
// done marks, the cards and the accounts' report maps are only ever changed by one of them at a
// time.
#include <algorithm>
#include <memory>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/file.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/coach_internal.h"
#include "internal/desktop/duelreport_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {

namespace detail {

namespace {

// The label of the addon's race token where it differs from the token.
std::string_view raceLabel(std::string_view race) {
  if (race == "Scourge") return "Forsaken";
  if (race == "NightElf") return "Night Elf";
  return race;
}

// "WARRIOR" -> "Warrior".
std::string classWord(std::string_view cls) {
  std::string out = base::ToLowerASCII(cls);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

std::string duelResult(std::string_view winner) {
  if (winner == "me") return "won";
  if (winner == "them") return "lost";
  return "";
}

std::string opponentLabel(const protocol::DuelSide& s) {
  if (!s.Name.empty()) return s.Name;
  std::vector<std::string> words;
  if (s.Level > 0) words.push_back("level " + std::to_string(s.Level));
  if (!s.Race.empty()) words.emplace_back(raceLabel(s.Race));
  if (!s.Class.empty()) words.push_back(classWord(s.Class));
  if (words.empty()) return "an unknown player";
  std::string out = words[0];
  for (size_t i = 1; i < words.size(); ++i) out += " " + words[i];
  return out;
}

base::WallTime previousDuelEnd(const std::vector<protocol::Duel>& duels, const protocol::Duel& d) {
  const std::string owner = duelOwner(d);
  int64_t end = 0;
  for (const protocol::Duel& o : duels)
    if (o.ID != d.ID && o.Start < d.Start && duelOwner(o) == owner) end = std::max(end, o.Finish);
  if (end <= 0) return {};
  return base::FromUnixSeconds(end) + std::chrono::seconds(2);
}

coach::DuelInfo coachDuel(bool tournament, const protocol::Duel& d) {
  coach::DuelInfo info;
  info.MyClass = d.Me.Class;
  info.MyRace = d.Me.Race;
  info.MyLevel = static_cast<int>(d.Me.Level);  // 1 to 100 by the duel reader's checks
  info.TheirClass = d.Them.Class;
  info.TheirRace = d.Them.Race;
  info.TheirLevel = static_cast<int>(d.Them.Level);
  info.Result = duelResult(d.Winner);
  info.MyTalents = duelLoadout(d.Me);
  info.TheirTalents = duelLoadout(d.Them);
  info.TournamentOn = tournament;
  return info;
}

DuelCard duelCard(const combatlog::Fight* fight, const std::vector<coach::Finding>& findings,
                  bool linesFound, const protocol::Duel& d, const coach::DuelInfo& info) {
  DuelCard c;
  c.ID = d.ID;
  c.Character = duelOwner(d);
  c.Opponent = opponentLabel(d.Them);
  c.Result = duelResult(d.Winner);
  c.Zone = d.Zone;
  c.Start = base::FromUnixSeconds(d.Start);
  c.NoLog = fight == nullptr;
  c.Findings = findings;
  c.MyTalentsUnread = !d.Me.Loadout.empty() && !info.MyTalents;
  c.TheirTalentsUnread = !d.Them.Loadout.empty() && !info.TheirTalents;
  c.MyClass = d.Me.Class;
  c.MySpec = d.Me.Spec;
  c.MyLevel = d.Me.Level;
  c.TheirClass = d.Them.Class;
  c.TheirSpec = d.Them.Spec;
  if (fight) {
    c.Report = duelReport(*fight, findings, d, info);
  } else {
    c.Report.Start = d.Start;
    c.Report.NoLog = true;
    c.Report.Why = std::string(linesFound ? kWhyNoBlow : kWhyNoLog);
  }
  return c;
}

void pruneDuelReports(linkaddon::DuelReportMap& reports) {
  while (reports.size() > kMaxDuelReports) {
    auto oldest = reports.begin();
    for (auto it = reports.begin(); it != reports.end(); ++it)
      if (it->second.Start < oldest->second.Start) oldest = it;  // map order: smaller ID first
    reports.erase(oldest);
  }
}

std::vector<DuelCard> duelCoach::keepCard(DuelCard card) {
  std::erase_if(cards, [&](const DuelCard& c) { return c.ID == card.ID; });
  cards.push_back(std::move(card));
  std::stable_sort(cards.begin(), cards.end(),
                   [](const DuelCard& a, const DuelCard& b) { return a.Start > b.Start; });
  if (cards.size() > kMaxDuelCards) cards.resize(kMaxDuelCards);
  return cards;
}

}  // namespace detail

void detail::duelCoach::setDuelCard(DuelCard card) {
  std::vector<DuelCard> copy = keepCard(std::move(card));
  base::MutexLock status(app_.statusMu);
  app_.status.Duels = std::move(copy);
}

std::shared_ptr<linkaddon::DuelReportMap> detail::duelCoach::duelReportsOf(const Account& acc) {
  detail::coachLock l(mu);
  return acc.impl().duelReports;
}

void detail::duelCoach::queueDuels(Account& acc, const std::vector<protocol::Duel>& duels,
                                   const std::map<std::string, std::string>& guids,
                                   const std::set<std::string>& own) {
  detail::coachLock l(mu);
  Account::Impl& a = acc.impl();

  // The reports (and done marks) of duels the file no longer lists are forgotten; a file that
  // lists no duel at all forgets nothing.
  if (!duels.empty() && a.duelReports) {
    std::set<std::string_view> listed;
    for (const protocol::Duel& d : duels) listed.insert(d.ID);
    auto kept = std::make_shared<linkaddon::DuelReportMap>();
    bool forgot = false;
    for (const auto& [id, r] : *a.duelReports) {
      if (listed.contains(id)) {
        kept->emplace(id, r);
      } else {
        done.erase(id);
        forgot = true;
      }
    }
    if (forgot) {
      a.duelReports = kept;
      if (a.catchup) a.catchup->DuelReports = kept;
    }
  }

  const base::WallTime now = app_.clock();
  for (const protocol::Duel& d : duels) {
    const std::string owner = detail::duelOwner(d);
    auto g = guids.find(d.ID);
    if (!own.contains(owner) || g == guids.end() || g->second.empty() || d.Finish == 0 ||
        done.contains(d.ID) || now - base::FromUnixSeconds(d.Finish) > detail::kDuelQueueFor)
      continue;
    if (waiting.contains(d.ID)) continue;
    waiting.emplace(d.ID,
                    detail::waitingDuel{&acc, d, g->second, detail::previousDuelEnd(duels, d)});
    DuelCard card;
    card.ID = d.ID;
    card.Account = a.name;
    card.Character = owner;
    card.Opponent = detail::opponentLabel(d.Them);
    card.Result = detail::duelResult(d.Winner);
    card.Zone = d.Zone;
    card.Start = base::FromUnixSeconds(d.Start);
    card.Waiting = true;
    setDuelCard(std::move(card));
  }
}

void detail::duelCoach::coachDuels(const base::Context& ctx,
                                   const std::vector<AccountPtr>& accounts) {
  if (app_.cfg.GameDir.empty()) return;
  detail::coachLock l(mu);
  // The game's Logs folder, held below the game folder held, in whatever case it has on disk:
  // every log is looked at and read relative to it. None while a link the rule refuses stands in
  // its place (the next pass looks again). Found again each pass: a Logs made anew (removed, and
  // made again by the game) is indexed afresh.
  auto held = app_.gameSub("Logs");
  if (held && index && !index->holds(*held)) index.reset();
  if (!index) {
    if (!held) return;
    const std::string logs = held->Path();
    index = std::make_shared<detail::logIndex>(
        logs, app_.log, detail::kIndexPass, std::make_shared<const base::Folder>(std::move(*held)));
  }
  detail::logIndex& index = *this->index;
  const base::WallTime now = app_.clock();

  if (waiting.empty() || !index.ready()) {
    // Keeps the index current in the background; the pass never waits for it, except in a run
    // of one pass, which has no later pass to coach in.
    index.startBuild(ctx, now);
    if (waiting.empty() || !app_.cfg.OnePass) return;
    index.waitBuild();
    if (!index.ready()) return;
  }
  index.refresh(ctx, now);
  if (ctx.Done()) return;  // the run is ending: the index may be short of the logs' ends

  bool write = false;
  std::vector<std::string> ids;
  for (const auto& [id, w] : waiting) ids.push_back(id);
  for (const std::string& id : ids) {
    const detail::waitingDuel w = waiting.at(id);
    const protocol::Duel& d = w.duel;
    const base::WallTime start = base::FromUnixSeconds(d.Start);
    const base::WallTime finish = base::FromUnixSeconds(d.Finish);
    const base::WallTime from = start - detail::kDuelLead, to = finish + detail::kDuelTrail;

    std::vector<std::string> needles{w.me, d.Them.GUID};
    detail::cutLines cut = index.cut(from, to, needles);
    if (!cut.reaches && now - finish < detail::kDuelLogWait) continue;  // the log may still come
    const bool reached = cut.reaches;
    std::optional<combatlog::Fight> fight =
        combatlog::BuildFight(cut.lines, w.me, d.Them.GUID, start, finish, w.after);
    if (fight && d.Them.GUID.empty()) {
      // The model chose the opponent: cut again with its GUID and build once more.
      std::string them = fight->Them.GUID;
      needles[1] = them;
      cut = index.cut(from, to, needles);
      fight = combatlog::BuildFight(cut.lines, w.me, them, start, finish, w.after);
    }
    waiting.erase(id);
    done.insert(id);

    const bool tournament = app_.cfg.TournamentRules ? app_.cfg.TournamentRules() : false;
    coach::DuelInfo info = detail::coachDuel(tournament, d);
    std::vector<coach::Finding> findings;
    if (fight) findings = coach::Analyse(&*fight, info);
    DuelCard card =
        detail::duelCard(fight ? &*fight : nullptr, findings, !cut.lines.empty(), d, info);
    Account::Impl& a = w.acc->impl();
    card.Account = a.name;
    card.Report.Partial = fight.has_value() && !reached;
    linkaddon::DuelReport report = card.Report;
    setDuelCard(std::move(card));
    if (fight)
      app_.log->Info("duel analysed", {{"duel", id}, {"findings", findings.size()}});
    else
      app_.log->Info("duel not analysed", {{"duel", id}, {"why", report.Why}});

    auto next = a.duelReports ? std::make_shared<linkaddon::DuelReportMap>(*a.duelReports)
                              : std::make_shared<linkaddon::DuelReportMap>();
    next->insert_or_assign(id, std::move(report));
    detail::pruneDuelReports(*next);
    a.duelReports = std::move(next);
    if (a.catchup) {
      a.catchup->DuelReports = a.duelReports;
      write = true;
    }
  }
  if (write) writeCatchups_(accounts);
}

}  // namespace ostrel::desktop
