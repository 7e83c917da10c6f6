// The saved file's sections that the catch-up sends on: the PvP season, rank and honour
// readings, point presences, guild ranks and officers, answers to requests and the guilds'
// kill-on-sight books. Each reader checks every row and leaves out, without a word, a row that
// fails.
#include <cstdint>
#include <limits>

#include "internal/base/number.h"
#include "internal/desktop/saved_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/luasv/luasv.h"

namespace ostrel::desktop::detail {

namespace {

// Stands in as "no lower limit" where readPresence narrows a Lua number to an integer: only the
// upper limit is applied there, and the real lower limit is left to checkPresence.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// A whole number within bounds, for a field that must hold a number (missing is not one).
std::optional<int64_t> wholeField(const luasv::Table& t, std::string_view key, int64_t lo,
                                  int64_t hi) {
  const luasv::Value& v = t.Get(key);
  if (!v.IsNumber()) return std::nullopt;
  return base::WholeIn(v.AsNumber(), lo, hi);
}

// Compares ASCII ranges by hand instead of calling std::isalnum, so the result does not depend on
// the locale, and a byte of a multi-byte UTF-8 letter is refused whether char is signed or not.
bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// One pass with a single flag: "ab-12" passes, while "-ab", "ab--12" and "ab-" fail. The length
// limit is 32 bytes.
bool isLayer(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  bool afterDash = true;  // at the start a dash is as wrong as after a dash
  for (char c : s) {
    if (c == '-') {
      if (afterDash) return false;
      afterDash = true;
    } else if (isAlnum(c)) {
      afterDash = false;
    } else {
      return false;
    }
  }
  // Still set here when the text ended in a dash, which leaves the last run empty.
  return !afterDash;
}

// Looser about dashes than isLayer: they may lead, trail or repeat, so "-a--b" passes. Capital
// letters fail.
bool isPointID(std::string_view s) {
  if (s.empty() || s.size() > 48) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Builds the presence whatever the outcome, so the caller must look at the bool before using it. A
// bad layer does not fail the row: it is replaced by an empty one, and the presence can still
// pass.
std::pair<protocol::PointPresence, bool> checkPresence(std::string_view g, std::string_view n,
                                                       std::string_view f, std::string_view p,
                                                       int64_t s, int64_t c, std::string_view l) {
  protocol::PointPresence pp{std::string(g),
                             std::string(n),
                             std::string(f),
                             std::string(p),
                             s,
                             c,
                             isLayer(l) ? std::string(l) : std::string()};
  // The faction must be the full word here, unlike the "H" and "A" that readHonor takes. Both time
  // and count start at 1, so a zero in either fails the presence.
  bool ok = isPlayerGUID(g, 64) && isPlainName(n, 48) && (f == "Horde" || f == "Alliance") &&
            isPointID(p) && s >= 1 && s <= 10'000'000'000 && c >= 1 && c <= 10;
  return {std::move(pp), ok};
}

// All or nothing: one missing or out-of-range field gives no season at all. catchupReadings::take
// then keeps the season of the earlier read instead of replacing it with a partial one.
std::optional<protocol::PvpSeason> readPvpSeason(const luasv::Table& db) {
  const luasv::Table* t = tableOf(db, "pvpSeason");
  if (!t) return std::nullopt;
  auto season = wholeField(*t, "season", 0, 1000);
  // The only field here that may be negative: -1 is accepted, -2 drops the whole reading.
  auto week = wholeField(*t, "week", -1, 1000);
  auto endsAt = wholeField(*t, "endsAt", 0, 10'000'000'000);
  auto weekMax = wholeField(*t, "weekMax", 0, 100);
  auto seasonMax = wholeField(*t, "seasonMax", 0, 100);
  auto at = wholeField(*t, "at", 1, 10'000'000'000);
  if (!season || !week || !endsAt || !weekMax || !seasonMax || !at) return std::nullopt;
  return protocol::PvpSeason{*season, *week, *endsAt, *weekMax, *seasonMax, *at};
}

void readBlizzRanks(const luasv::Table& db, savedData& out) {
  const luasv::Table* t = tableOf(db, "blizzRanks");
  if (!t) return;
  for (const auto& [k, v] : *t) {
    const luasv::Table* row = v.TableOrNull();
    std::string_view key = k.AsString();
    // The type test comes first, so the key's text counts only when the key really is a string; a
    // numeric Lua key is skipped.
    if (!k.IsString() || key.empty() || key.size() > 48 || !row) continue;
    auto r = base::WholeIn(num(*row, "r"), 1, 14);
    auto s = base::WholeIn(num(*row, "s"), 1, 1000);
    double at = num(*row, "t");
    // Zero, a negative number and NaN all fail the comparison and leave tt empty, which drops the
    // row below. The fraction of a positive time is cut off.
    auto tt = at > 0 ? base::ToInt64Trunc(at) : std::nullopt;
    if (!r || !s || !tt) continue;
    out.readings.blizzRanks[std::string(key)] = protocol::BlizzRank{*r, *s, *tt, ""};
  }
}

// Two sections share the row checks for GUID, name and faction. The rows helper walks a section
// and hands each row that passes to a callback, which checks that section's own numbers and stores
// the reading under the GUID. A missing section returns from the helper only, so the other one is
// still read.
void readHonor(const luasv::Table& db, savedData& out) {
  auto rows = [&](std::string_view section, auto&& keep) {
    const luasv::Table* t = tableOf(db, section);
    if (!t) return;
    for (const auto& [k, v] : *t) {
      const luasv::Table* row = v.TableOrNull();
      if (!k.IsString() || !isPlayerGUID(k.AsString(), 64) || !row) continue;
      std::string_view n = str(*row, "n"), f = str(*row, "f");
      if (!isPlainName(n, 48) || (f != "H" && f != "A")) continue;
      // The callback gets its own strings, so it can move them into the reading.
      keep(std::string(k.AsString()), *row, std::string(n), std::string(f));
    }
  };
  rows("hkBook", [&](std::string guid, const luasv::Table& row, std::string n, std::string f) {
    auto hk = base::WholeIn(num(row, "hk"), 0, 10'000'000);
    auto at = base::WholeIn(num(row, "t"), 1, 10'000'000'000);
    if (!hk || !at) return;
    out.readings.hks[std::move(guid)] = protocol::HKReading{std::move(n), std::move(f), *hk, *at};
  });
  rows("myPvp", [&](std::string guid, const luasv::Table& row, std::string n, std::string f) {
    // Rank 0 is accepted here, whereas readBlizzRanks starts at 1.
    auto rank = base::WholeIn(num(row, "rank"), 0, 14);
    auto points = base::WholeIn(num(row, "points"), 0, 1'000'000'000);
    auto honor = base::WholeIn(num(row, "honor"), 0, 1'000'000'000);
    auto hk = base::WholeIn(num(row, "hk"), 0, 10'000'000);
    auto season = base::WholeIn(num(row, "season"), 0, 1000);
    auto at = base::WholeIn(num(row, "t"), 1, 10'000'000'000);
    if (!rank || !points || !honor || !hk || !season || !at) return;
    out.readings.myPvp[std::move(guid)] =
        protocol::MyPvp{std::move(n), std::move(f), *rank, *points, *honor, *hk, *season, *at};
  });
}

void readPresence(const luasv::Table& db, savedData& out) {
  const luasv::Table* t = tableOf(db, "presence");
  if (!t) return;
  for (const auto& [k, v] : *t) {
    const luasv::Table* row = v.TableOrNull();
    std::string_view key = k.AsString();
    if (!k.IsString() || key.empty() || key.size() > 128 || !row) continue;
    // Narrowing comes first because checkPresence takes integers. A time of 0 gets through this
    // step and is then refused there by s >= 1; a time above the upper limit stops here.
    auto s = base::WholeIn(num(*row, "s"), kMin64, 10'000'000'000);
    auto c = base::WholeIn(num(*row, "c"), kMin64, 10);
    if (!s || !c) continue;
    auto [pp, ok] = checkPresence(str(*row, "g"), str(*row, "n"), str(*row, "f"), str(*row, "p"),
                                  *s, *c, str(*row, "l"));
    // The key stays as the file has it; it is not rebuilt from the row.
    if (ok) out.readings.presence[std::string(key)] = std::move(pp);
  }
}

void readGuildRanks(const luasv::Table& db, savedData& out) {
  if (const luasv::Table* t = tableOf(db, "guildRanks")) {
    for (const auto& [k, v] : *t) {
      const luasv::Table* row = v.TableOrNull();
      // No length limit is passed, unlike in readHonor, so only the form of the GUID counts.
      if (!k.IsString() || !isPlayerGUID(k.AsString()) || !row) continue;
      double at = num(*row, "t");
      auto tt = at > 0 ? base::ToInt64Trunc(at) : std::nullopt;
      // The rank index has no range check: any number that fits an int64 is kept, including 0.
      auto ri = base::ToInt64Trunc(num(*row, "ri"));
      if (!tt || !ri) continue;
      out.readings.ranks[std::string(k.AsString())] = protocol::GuildRank{
          std::string(str(*row, "g")), std::string(str(*row, "rn")), *ri, flag(*row, "o"), *tt};
    }
  }
  if (const luasv::Table* t = tableOf(db, "guildOfficers")) {
    for (const auto& [k, v] : *t) {
      const luasv::Table* row = v.TableOrNull();
      if (!k.IsString() || k.AsString().empty() || !row) continue;
      double at = num(*row, "t");
      const luasv::Table* m = tableOf(*row, "m");
      auto tt = at > 0 ? base::ToInt64Trunc(at) : std::nullopt;
      // A row without a member table is dropped, but one whose table is empty, or whose members
      // all fail, is stored with no members.
      if (!tt || !m) continue;
      protocol::GuildOfficers g{*tt, {}};
      for (const auto& [mk, mv] : *m) {
        // The limit counts members kept, not rows seen: with 10 bad rows among 210, all 200 good
        // ones fit. Beyond that, the table's iteration order decides who is left out.
        if (g.Members.size() == 200) break;
        if (!mk.IsString() || !isPlayerGUID(mk.AsString()) || !mv.IsNumber()) continue;
        if (auto rank = base::ToInt64Trunc(mv.AsNumber()))
          g.Members[std::string(mk.AsString())] = *rank;
      }
      out.readings.officers[std::string(k.AsString())] = std::move(g);
    }
  }
}

void readRequestAnswers(const luasv::Table& db, savedData& out) {
  const luasv::Table* t = tableOf(db, "requestAnswers");
  if (!t) return;
  for (const auto& [k, v] : *t) {
    const luasv::Table* row = v.TableOrNull();
    std::string_view key = k.AsString();
    if (!k.IsString() || key.empty() || key.size() > 64 || !row) continue;
    bool idOK = true;
    // ASCII letters, digits and dashes only; one other character clears the flag for good.
    for (char c : key) idOK = idOK && (isAlnum(c) || c == '-');
    std::string_view st = str(*row, "state");
    if (!idOK || (st != "posted" && st != "discarded" && st != "refused")) continue;
    // The ID is stored twice, as the map key and inside the answer. The reason is passed on
    // unchecked and may be empty.
    out.readings.answers[std::string(key)] = protocol::RequestAnswer{
        std::string(key), std::string(st), std::string(str(*row, "reason"))};
  }
}

// An absent section gives nullopt, while a section with no usable row gives an empty map, so the
// caller can tell "no books in the file" from "books present, none valid".
std::optional<guildKosMap> readGuildKos(const luasv::Table& db) {
  const luasv::Table* t = tableOf(db, "guildKos");
  if (!t) return std::nullopt;
  guildKosMap out;
  for (const auto& [k, v] : *t) {
    const luasv::Table* row = v.TableOrNull();
    if (!k.IsString() || !row) continue;
    std::string_view key = k.AsString();
    // Takes the text before the first colon: "Horde:Some Guild" gives "Horde". Without a colon,
    // find returns npos and substr yields the whole key, so a bare "Horde" passes too. The guild's
    // name comes from the row, never from the key.
    std::string_view faction = key.substr(0, key.find(':'));
    std::string_view guild = str(*row, "guild");
    if ((faction != "Horde" && faction != "Alliance") || guild.empty()) continue;
    protocol::GuildKosBook book{std::string(guild), std::nullopt, {}};
    if (const luasv::Table* s = tableOf(*row, "settings")) {
      double at = num(*s, "t");
      std::string_view by = str(*s, "by");
      auto tt = at > 0 ? base::ToInt64Trunc(at) : std::nullopt;
      auto rank = base::ToInt64Trunc(num(*s, "rank"));
      // Settings that fail are left absent, but the book and its entries are still kept.
      if (tt && rank && !by.empty())
        book.Settings = protocol::GuildKosSettings{
            flag(*s, "enabled"), std::string(str(*s, "mode")), *rank, flag(*s, "discord"), *tt,
            std::string(by)};
    }
    if (const luasv::Table* entries = tableOf(*row, "entries")) {
      for (const auto& [ek, ev] : *entries) {
        // Counts entries kept, so skipped ones use up none of the 300.
        if (book.Entries.size() == 300) break;
        const luasv::Table* e = ev.TableOrNull();
        if (!e) continue;
        auto tt = base::ToInt64Trunc(num(*e, "t"));
        auto at = base::ToInt64Trunc(num(*e, "at"));
        std::string_view kind = str(*e, "kind"), name = str(*e, "name"), eby = str(*e, "eby");
        // The two times are held to different rules: t must be at least 1, while at only has to
        // convert to an integer. The guid, reason, state, by and dby texts are not checked and may
        // be empty.
        if (kind.empty() || name.empty() || eby.empty() || !tt || *tt < 1 || !at) continue;
        book.Entries.push_back(protocol::GuildKosEntry{
            std::string(kind), std::string(str(*e, "guid")), std::string(name),
            std::string(str(*e, "reason")), std::string(str(*e, "state")),
            std::string(str(*e, "by")), *at, std::string(str(*e, "dby")), std::string(eby), *tt});
      }
    }
    // Books of one faction collect in one list, in the table's iteration order; two rows naming
    // the same guild stay two books.
    out[std::string(faction)].push_back(std::move(book));
  }
  return out;
}

}  // namespace ostrel::desktop::detail
