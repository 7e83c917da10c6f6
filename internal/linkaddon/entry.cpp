// The catch-up entry table of one account and the rows of its sections, built from protocol's
// field tables (protocol/table.h), which say where the addon's keys differ from the wire's. Lists
// become tables keyed 1..n, maps tables keyed by their (string) keys; every number is a Lua
// number. The writer sorts every table's keys, so the order in which keys are set doesn't matter.
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "internal/linkaddon/catchup.h"
#include "internal/linkaddon/catchup_internal.h"
#include "internal/linkaddon/duelreport_internal.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/protocol/record.h"
#include "internal/protocol/table.h"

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

// Overrides of the table-driven rows where the addon's format takes a record apart from its
// table; declared before the row builder, which calls them after filling a row.
template <class T>
void finishRow(const T&, const TablePtr&) {}
// A cosmetic's values go with its card: without a card neither c nor v is written.
void finishRow(const protocol::Cosmetic& c, const TablePtr& t) {
  if (!c.Card) t->Set("v", Value());
}
// The daily challenge's row has no hot key (the weekly rows have it, also when false).
void finishRow(const protocol::Challenges&, const TablePtr& t) {
  if (luasv::Table* daily = t->Get("daily").TableOrNull()) daily->Set("hot", Value());
}

template <class T>
Value luaOf(const T& v, bool wireKeys = false);

template <class T, class M>
void setField(const TablePtr&, const protocol::NotInLua<T, M>&, const T&, bool) {}

// Sets one field of a record's table in its row (table.h: the Lua key, kOmit and kLuaKeep).
template <class T, class M>
void setField(const TablePtr& t, const protocol::Field<T, M>& f, const T& v, bool wireKeys) {
  const M& m = v.*f.member;
  if ((f.flags & protocol::kOmit) && !(f.flags & protocol::kLuaKeep) && protocol::IsEmpty(m))
    return;
  t->Set(Value(wireKeys ? f.key : f.LuaKey()), luaOf(m, (f.flags & protocol::kLuaWireKeys) != 0));
}

// The record's row by its table, under its Lua keys or, with wireKeys, its JSON keys.
template <class T>
TablePtr rowOf(const T& v, bool wireKeys = false) {
  TablePtr t = NewTable();
  std::apply([&](const auto&... f) { (setField(t, f, v, wireKeys), ...); },
             protocol::Table<T>::fields);
  finishRow(v, t);
  return t;
}

// A value as the addon reads it: an absent optional is nil; wireKeys reaches the records of
// the value, not the records inside them.
template <class T>
Value luaOf(const T& v, bool wireKeys) {
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (protocol::IsOptional<T>::value) {
    return v ? luaOf(*v, wireKeys) : Value();
  } else if constexpr (protocol::IsVector<T>::value || protocol::IsArray<T>::value) {
    return listOf(v, [&](const auto& e) { return luaOf(e, wireKeys); });
  } else if constexpr (protocol::IsMap<T>::value) {
    return keyed(v, [&](const auto& e) { return luaOf(e, wireKeys); });
  } else if constexpr (std::is_same_v<T, protocol::DataValue>) {
    // An addon record's data holds booleans, numbers and texts only.
    return std::visit(
        [](const auto& x) -> Value {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, bool> || std::is_same_v<X, double> ||
                        std::is_same_v<X, std::string>)
            return Value(x);
          else
            return Value();
        },
        v);
  } else {
    return Value(rowOf(v, wireKeys));
  }
}

// Only the two ruleset words the addon knows, exactly as written.
TablePtr rulesetsTable(const std::map<std::string, std::string>& rulesets) {
  TablePtr t = NewTable();
  for (const auto& [k, v] : rulesets)
    if (v == "pvp" || v == "normal") t->Set(Value(k), Value(v));
  return t;
}

// Users by name; nameless users are left out and a later user replaces an earlier namesake.
TablePtr ostrelUsersTable(const std::vector<protocol::OstrelUser>& users) {
  TablePtr t = NewTable();
  for (const protocol::OstrelUser& u : users)
    if (!u.N.empty()) t->Set(Value(u.N), rowOf(u));
  return t;
}

}  // namespace

namespace detail {

TablePtr recordRow(const record::Record& r) { return rowOf(protocol::FromRecord(r)); }

TablePtr challengesTable(const protocol::Challenges& c) { return rowOf(c); }

TablePtr guildKosTable(const std::vector<protocol::GuildKosBook>& books) {
  return luaOf(books).AsTable();
}

TablePtr eventsTable(const std::vector<protocol::CalendarEvent>& events) {
  return luaOf(events).AsTable();
}

TablePtr racesTable(const protocol::RaceState& r) { return rowOf(r); }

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

TablePtr entryWithoutRecords(const Catchup& c) {
  const protocol::CatchUpFeeds& f = c.Feeds;
  // The feeds by their table: each under its key, those that may be left out only when present.
  TablePtr e = rowOf(f);
  e->Set("t", c.T);
  e->Set("records", NewTable());
  if (!f.Rulesets.empty()) e->Set("rulesets", rulesetsTable(f.Rulesets));
  if (!f.OstrelUsers.empty()) e->Set("ostrelUsers", ostrelUsersTable(f.OstrelUsers));
  // The achievements go with their definitions, whatever the map holds.
  if (!f.AchievementDefs.empty()) e->Set("achievements", luaOf(f.Achievements));
  if (c.DuelReports && !c.DuelReports->empty())
    e->Set("duelReports", detail::duelReportsTable(*c.DuelReports));
  if (!c.ReportsReceived.empty()) e->Set("reportsReceived", texts(c.ReportsReceived));
  if (f.GuildWars && !detail::setWars(e, *f.GuildWars))
    for (std::string_view key : detail::kWarKeys) e->Set(Value(key), Value());
  if (!c.Actions.empty()) e->Set("actions", detail::actionsTable(c.Actions));
  if (!c.Unnamed.empty()) e->Set("unnamed", texts(c.Unnamed));
  return e;
}

TablePtr entryTable(const Catchup& c) {
  TablePtr e = entryWithoutRecords(c);
  TablePtr records = NewTable();
  double n = 0;
  for (const record::RecordPtr& r : c.Records)
    if (r) records->Set(++n, detail::recordRow(*r));
  e->Set("records", records);
  return e;
}

WriteResult WriteCatchup(const base::FolderArg& game,
                         const std::map<std::string, Catchup>& catchups) {
  std::map<std::string, TablePtr> entries;
  for (const auto& [mark, c] : catchups)
    if (ValidMark(mark)) entries.emplace(mark, entryTable(c));
  return WriteCatchupEntries(game, entries);
}

}  // namespace ostrel::linkaddon
