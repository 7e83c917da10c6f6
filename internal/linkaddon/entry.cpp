// The catch-up entry table of one account and the row builders of its sections. Lists become
// tables keyed 1..n, maps tables keyed by their (string) keys; every number is a Lua number.
// The writer sorts every table's keys, so the order in which keys are set doesn't matter.
#include <string_view>

#include "internal/linkaddon/catchup.h"
#include "internal/linkaddon/catchup_internal.h"
#include "internal/linkaddon/duelreport_internal.h"
#include "internal/linkaddon/linkaddon.h"

namespace ostrel::linkaddon {

using luasv::NewTable;
using luasv::TablePtr;
using luasv::Value;

namespace {

// A list table keyed 1..n, one row per element.
template <class T, class F>
TablePtr listOf(const T& items, F row) {
  TablePtr t = NewTable();
  double i = 0;
  for (const auto& item : items) t->Set(++i, row(item));
  return t;
}

// A table keyed by the map's keys, one row per entry.
template <class M, class F>
TablePtr keyed(const M& items, F row) {
  TablePtr t = NewTable();
  for (const auto& [k, v] : items) t->Set(Value(k), row(v));
  return t;
}

Value text(const std::string& s) { return Value(s); }

TablePtr texts(const std::vector<std::string>& items) { return listOf(items, text); }

// Sets the key only when the text is not empty.
void setNonEmpty(const TablePtr& t, std::string_view key, const std::string& v) {
  if (!v.empty()) t->Set(Value(key), Value(v));
}

TablePtr recordRow(const record::Record& r) {
  TablePtr t = NewTable();
  t->Set("kind", r.Kind);
  t->Set("id", r.ID);
  t->Set("origin", r.Origin);
  t->Set("seq", r.Seq);
  t->Set("prev", r.Prev);
  t->Set("t", r.T);
  t->Set("hash", r.Hash);
  TablePtr data = NewTable();
  for (const auto& [k, v] : r.Data)
    data->Set(Value(k), std::visit([](const auto& x) { return Value(x); }, v));
  t->Set("data", data);
  return t;
}

TablePtr noticeRow(const protocol::Notice& n) {
  TablePtr t = NewTable();
  t->Set("b", n.Bounty);
  t->Set("g", n.Target);
  t->Set("n", n.TargetName);
  t->Set("a", n.Amount);
  t->Set("p", n.Poster);
  t->Set("t", n.T);
  return t;
}

TablePtr channelRow(const protocol::SyncChannel& c) {
  TablePtr t = NewTable();
  t->Set("e", c.Epoch);
  t->Set("n", c.Name);
  setNonEmpty(t, "p", c.Password);
  return t;
}

TablePtr requestRow(const protocol::BountyRequest& r) {
  TablePtr t = NewTable();
  t->Set("id", r.ID);
  t->Set("character", r.Character);
  t->Set("targetName", r.TargetName);
  t->Set("amount", r.Amount);
  t->Set("t", r.T);
  t->Set("expires", r.Expires);
  setNonEmpty(t, "target", r.Target);
  setNonEmpty(t, "guild", r.Guild);
  return t;
}

TablePtr linkRow(const protocol::LinkPeer& l) {
  TablePtr t = NewTable();
  t->Set("n", l.Name);
  t->Set("r", l.Realm);
  t->Set("t", l.T);
  return t;
}

// Only the two ruleset words the addon knows, exactly as written.
TablePtr rulesetsTable(const std::map<std::string, std::string>& rulesets) {
  TablePtr t = NewTable();
  for (const auto& [k, v] : rulesets)
    if (v == "pvp" || v == "normal") t->Set(Value(k), Value(v));
  return t;
}

TablePtr blizzRankRow(const protocol::BlizzRank& r) {
  TablePtr t = NewTable();
  t->Set("r", r.R);
  t->Set("s", r.S);
  t->Set("t", r.T);
  t->Set("f", r.F);
  return t;
}

// Users by name; nameless users are left out and a later user replaces an earlier namesake.
TablePtr ostrelUsersTable(const std::vector<protocol::OstrelUser>& users) {
  TablePtr t = NewTable();
  for (const protocol::OstrelUser& u : users) {
    if (u.N.empty()) continue;
    TablePtr row = NewTable();
    row->Set("g", u.G);
    row->Set("f", u.F);
    row->Set("t", u.T);
    t->Set(Value(u.N), row);
  }
  return t;
}

TablePtr achievementDefRow(const protocol::AchievementDef& d) {
  TablePtr t = NewTable();
  t->Set("id", d.ID);
  t->Set("name", d.Name);
  t->Set("text", d.Text);
  return t;
}

TablePtr medalRow(const protocol::Medal& m) {
  TablePtr t = NewTable();
  t->Set("b", m.Board);
  t->Set("m", m.Metal);
  t->Set("n", m.Count);
  return t;
}

TablePtr threeStats(const std::array<std::string, 3>& stats) { return listOf(stats, text); }

TablePtr cosmeticRow(const protocol::Cosmetic& c) {
  TablePtr t = NewTable();
  setNonEmpty(t, "e", c.Emblem);
  setNonEmpty(t, "s", c.Signature);
  setNonEmpty(t, "f", c.Frame);
  setNonEmpty(t, "t", c.Stamp);
  if (c.Card) {
    TablePtr card = NewTable();
    card->Set("p", c.Card->Plate);
    card->Set("b", c.Card->Border);
    card->Set("e", c.Card->Emblem);
    card->Set("g", c.Card->Background);
    card->Set("s", threeStats(c.Card->Stats));
    t->Set("c", card);
    t->Set("v", texts(c.Values));
  }
  return t;
}

TablePtr myCardRow(const protocol::MyCard& m) {
  TablePtr t = NewTable();
  TablePtr card = NewTable();
  card->Set("plate", m.Card.Plate);
  card->Set("border", m.Card.Border);
  card->Set("emblem", m.Card.Emblem);
  card->Set("background", m.Card.Background);
  card->Set("stats", threeStats(m.Card.Stats));
  t->Set("card", card);
  t->Set("unlocked", texts(m.Unlocked));
  t->Set("stats", keyed(m.Stats, text));
  return t;
}

TablePtr weekBoardsRow(const protocol::WeekBoards& w) {
  TablePtr t = NewTable();
  t->Set("start", w.Start);
  t->Set("ends", w.End);
  t->Set("boards", keyed(w.Boards, [](const std::vector<protocol::BoardLine>& lines) {
           return listOf(lines, [](const protocol::BoardLine& l) {
             TablePtr row = NewTable();
             row->Set("n", l.Name);
             setNonEmpty(row, "f", l.Faction);
             row->Set("v", l.Value);
             return row;
           });
         }));
  return t;
}

TablePtr addonKeyRow(const protocol::CatchUpAddonKey& k) {
  TablePtr t = NewTable();
  t->Set("n", k.N);
  t->Set("g", k.G);
  t->Set("k", k.K);
  t->Set("t", k.T);
  return t;
}

TablePtr layerRow(const protocol::FightLayer& l) {
  TablePtr t = NewTable();
  t->Set("active", l.Active);
  t->Set("deaths", l.Deaths);
  t->Set("since", l.Since);
  return t;
}

TablePtr challengeRow(const protocol::ChallengeInfo& c) {
  TablePtr t = NewTable();
  t->Set("id", c.ID);
  t->Set("name", c.Name);
  t->Set("text", c.Text);
  t->Set("target", c.Target);
  t->Set("points", c.Points);
  return t;
}

TablePtr progressRow(const protocol::ChallengeProgress& p) {
  TablePtr t = NewTable();
  t->Set("n", p.N);
  t->Set("done", p.Done);
  return t;
}

TablePtr raceRow(const protocol::RaceInfo& r) {
  TablePtr t = NewTable();
  t->Set("n", r.N);
  t->Set("zone", r.Zone);
  t->Set("mapID", r.MapID);
  t->Set("start", r.Start);
  t->Set("end", r.End);
  t->Set("state", r.State);
  t->Set("horde", r.Horde);
  t->Set("alliance", r.Alliance);
  t->Set("final", r.Final);
  t->Set("points", listOf(r.Points, [](const protocol::RacePoint& p) {
           TablePtr row = NewTable();
           row->Set("id", p.ID);
           row->Set("name", p.Name);
           row->Set("x", p.X);
           row->Set("y", p.Y);
           row->Set("r", p.R);
           row->Set("weight", p.Weight);
           row->Set("bonus", p.Bonus);
           setNonEmpty(row, "holder", p.Holder);
           return row;
         }));
  t->Set("guilds", listOf(r.Guilds, [](const protocol::RaceGuild& g) {
           TablePtr row = NewTable();
           row->Set("name", g.Name);
           row->Set("f", g.F);
           row->Set("influence", g.Influence);
           row->Set("kills", g.Kills);
           row->Set("minutes", g.Minutes);
           return row;
         }));
  setNonEmpty(t, "winner", r.Winner);
  setNonEmpty(t, "mayDeclare", r.MayDeclare);
  if (r.At != 0) t->Set("at", r.At);
  return t;
}

}  // namespace

namespace detail {

TablePtr challengesTable(const protocol::Challenges& c) {
  TablePtr t = NewTable();
  t->Set("t", c.T);
  t->Set("day", c.Day);
  t->Set("dayEnds", c.DayEnds);
  t->Set("weekEnds", c.WeekEnds);
  t->Set("allThreeBonus", c.AllThreeBonus);
  if (c.Season) {
    TablePtr s = NewTable();
    s->Set("name", c.Season->Name);
    s->Set("startsAt", c.Season->StartsAt);
    s->Set("endsAt", c.Season->EndsAt);
    t->Set("season", s);
  }
  t->Set("hot", listOf(c.Hot, [](const protocol::HotZone& h) {
           TablePtr row = NewTable();
           row->Set("zone", h.Zone);
           row->Set("band", h.Band);
           return row;
         }));
  if (c.Daily) t->Set("daily", challengeRow(*c.Daily));  // the daily row has no hot key
  t->Set("weekly", listOf(c.Weekly, [](const protocol::ChallengeInfo& w) {
           TablePtr row = challengeRow(w);
           row->Set("hot", w.Hot);
           return row;
         }));
  t->Set("me", keyed(c.Me, [](const protocol::ChallengeMe& m) {
           TablePtr row = NewTable();
           row->Set("daily", progressRow(m.Daily));
           row->Set("streak", m.Streak);
           row->Set("points", m.Points);
           row->Set("week", m.Week);
           row->Set("weekly", listOf(m.Weekly, progressRow));
           row->Set("recent", listOf(m.Recent, [](const protocol::ChallengeDone& d) {
                      TablePtr done = NewTable();
                      done->Set("name", d.Name);
                      done->Set("points", d.Points);
                      done->Set("at", d.At);
                      return done;
                    }));
           return row;
         }));
  return t;
}

TablePtr guildKosTable(const std::vector<protocol::GuildKosBook>& books) {
  return listOf(books, [](const protocol::GuildKosBook& b) {
    TablePtr row = NewTable();
    row->Set("guild", b.Guild);
    if (b.Settings) {
      TablePtr s = NewTable();
      s->Set("enabled", b.Settings->Enabled);
      s->Set("mode", b.Settings->Mode);
      s->Set("rank", b.Settings->Rank);
      s->Set("discord", b.Settings->Discord);
      s->Set("t", b.Settings->T);
      s->Set("by", b.Settings->By);
      row->Set("settings", s);
    }
    row->Set("entries", listOf(b.Entries, [](const protocol::GuildKosEntry& e) {
               TablePtr entry = NewTable();
               entry->Set("kind", e.Kind);
               entry->Set("name", e.Name);
               entry->Set("state", e.State);
               entry->Set("by", e.By);
               entry->Set("at", e.At);
               entry->Set("eby", e.EBy);
               entry->Set("t", e.T);
               setNonEmpty(entry, "guid", e.GUID);
               setNonEmpty(entry, "reason", e.Reason);
               setNonEmpty(entry, "dby", e.DBy);
               return entry;
             }));
    return row;
  });
}

TablePtr eventsTable(const std::vector<protocol::CalendarEvent>& events) {
  return listOf(events, [](const protocol::CalendarEvent& e) {
    TablePtr row = NewTable();
    row->Set("id", e.ID);
    row->Set("title", e.Title);
    row->Set("startsAt", e.StartsAt);
    row->Set("kind", e.Kind);
    if (e.EndsAt != 0) row->Set("endsAt", e.EndsAt);
    if (e.AllDay) row->Set("allDay", true);
    setNonEmpty(row, "location", e.Location);
    setNonEmpty(row, "link", e.Link);
    return row;
  });
}

TablePtr racesTable(const protocol::RaceState& r) {
  TablePtr t = NewTable();
  t->Set("battlegroup", r.Battlegroup);
  t->Set("ruleset", r.Ruleset);
  t->Set("tonight", listOf(r.Tonight, raceRow));
  t->Set("tomorrow", listOf(r.Tomorrow, [](const protocol::RaceNext& n) {
           TablePtr row = NewTable();
           row->Set("n", n.N);
           row->Set("zone", n.Zone);
           row->Set("start", n.Start);
           row->Set("end", n.End);
           return row;
         }));
  return t;
}

TablePtr actionsTable(const std::map<std::string, ActionAnswer>& actions) {
  return keyed(actions, [](const ActionAnswer& a) {
    TablePtr row = NewTable();
    row->Set("action", a.Action);
    row->Set("ok", a.OK);
    row->Set("at", a.At);
    setNonEmpty(row, "code", a.Code);
    setNonEmpty(row, "detail", a.Detail);
    return row;
  });
}

}  // namespace detail

TablePtr entryTable(const Catchup& c) {
  const protocol::CatchUpFeeds& f = c.Feeds;
  TablePtr e = NewTable();
  e->Set("t", c.T);
  TablePtr records = NewTable();
  double n = 0;
  for (const record::RecordPtr& r : c.Records)
    if (r) records->Set(++n, recordRow(*r));
  e->Set("records", records);
  e->Set("notices", listOf(f.Notices, noticeRow));
  if (f.SyncChannel) e->Set("channel", channelRow(*f.SyncChannel));
  if (!f.Requests.empty()) e->Set("requests", listOf(f.Requests, requestRow));
  if (f.Challenges) e->Set("challenges", detail::challengesTable(*f.Challenges));
  if (!f.Links.empty()) e->Set("links", listOf(f.Links, linkRow));
  if (!f.GuildKos.empty()) e->Set("guildKos", detail::guildKosTable(f.GuildKos));
  if (!f.Rulesets.empty()) e->Set("rulesets", rulesetsTable(f.Rulesets));
  if (!f.BlizzRanks.empty()) e->Set("blizzRanks", keyed(f.BlizzRanks, blizzRankRow));
  if (!f.OstrelUsers.empty()) e->Set("ostrelUsers", ostrelUsersTable(f.OstrelUsers));
  if (!f.AchievementDefs.empty()) {
    e->Set("achievementDefs", listOf(f.AchievementDefs, achievementDefRow));
    e->Set("achievements", keyed(f.Achievements, texts));
  }
  if (!f.Medals.empty())
    e->Set("medals", keyed(f.Medals, [](const std::vector<protocol::Medal>& m) {
             return listOf(m, medalRow);
           }));
  if (!f.Cosmetics.empty()) e->Set("cosmetics", keyed(f.Cosmetics, cosmeticRow));
  if (!f.MyCards.empty()) e->Set("myCards", keyed(f.MyCards, myCardRow));
  if (!f.Playstyle.empty()) e->Set("playstyle", keyed(f.Playstyle, texts));
  if (f.WeekBoards) e->Set("weekBoards", weekBoardsRow(*f.WeekBoards));
  if (!f.AddonKeys.empty()) e->Set("addonKeys", listOf(f.AddonKeys, addonKeyRow));
  if (c.DuelReports && !c.DuelReports->empty())
    e->Set("duelReports", detail::duelReportsTable(*c.DuelReports));
  if (!c.ReportsReceived.empty()) e->Set("reportsReceived", texts(c.ReportsReceived));
  if (f.Events) e->Set("events", detail::eventsTable(*f.Events));
  if (f.Races) e->Set("races", detail::racesTable(*f.Races));
  if (f.GuildWars && !detail::setWars(e, *f.GuildWars))
    for (std::string_view key : detail::kWarKeys) e->Set(Value(key), Value());
  if (!c.Actions.empty()) e->Set("actions", detail::actionsTable(c.Actions));
  if (!f.Layers.empty()) e->Set("layers", keyed(f.Layers, layerRow));
  if (!c.Unnamed.empty()) e->Set("unnamed", texts(c.Unnamed));
  return e;
}

WriteResult WriteCatchup(const std::string& gameDir,
                         const std::map<std::string, Catchup>& catchups) {
  std::map<std::string, TablePtr> entries;
  for (const auto& [mark, c] : catchups)
    if (ValidMark(mark)) entries.emplace(mark, entryTable(c));
  return WriteCatchupEntries(gameDir, entries);
}

}  // namespace ostrel::linkaddon
