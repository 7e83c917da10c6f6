// The addon's duels from the saved file (OstrelDB.duels): read field by field into wire duels,
// the own side's GUID kept apart, and uploaded in calls of at most 50, each marked in the
// account's state so it is never sent again.
#include <unicode/uchar.h>

#include <set>
#include <string>

#include "internal/base/number.h"
#include "internal/base/utf8.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/coach_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/desktop/upload_internal.h"
#include "internal/luasv/luasv.h"
#include "internal/stats/stats.h"

namespace ostrel::desktop::detail {

namespace {

// Reads one duel entry; any failed check sets bad, and nothing clears it. An absent key is no
// fault and leaves the zero value.
struct duelFields {
  const luasv::Table& t;
  bool bad = false;

  std::string str(std::string_view key, size_t limit) {
    const luasv::Value& v = t.Get(key);
    if (v.IsNil()) return "";
    if (!v.IsString() || v.AsString().size() > limit) {
      bad = true;
      return "";
    }
    return std::string(v.AsString());
  }
  std::optional<double> num(std::string_view key, double lo, double hi) {
    const luasv::Value& v = t.Get(key);
    if (v.IsNil()) return std::nullopt;
    double d = v.AsNumber();
    if (!v.IsNumber() || !(d >= lo && d <= hi)) {  // NaN fails both
      bad = true;
      return std::nullopt;
    }
    return d;
  }
  int64_t whole(std::string_view key, double lo, double hi) {
    auto d = num(key, lo, hi);
    return d ? base::ToInt64Trunc(*d).value_or(0) : 0;  // the bounds keep it within 64 bits
  }
  bool flag(std::string_view key) {
    const luasv::Value& v = t.Get(key);
    if (v.IsNil()) return false;
    if (!v.IsBool()) bad = true;
    return v.AsBool();
  }
  const luasv::Table* table(std::string_view key) {
    const luasv::Value& v = t.Get(key);
    if (v.IsNil()) return nullptr;
    if (!v.IsTable()) bad = true;
    return v.TableOrNull();
  }
  protocol::DuelSide side(std::string_view key);
};

// Letters, marks and numbers of any script, the apostrophe, the blank and the hyphen.
bool sideNameOK(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    i += r.width;
    if (r.r == '\'' || r.r == ' ' || r.r == '-') continue;
    if (r.r == base::kRuneError && r.width == 1) return false;
    uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r.r));
    if (!(mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK))) return false;
  }
  return true;
}

bool loadoutOK(std::string_view s) {
  if (s.empty() || s.size() > 512) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/' || c == '=' || c == '_' || c == '-'))
      return false;
  return true;
}

protocol::DuelSide duelFields::side(std::string_view key) {
  protocol::DuelSide s;
  const luasv::Table* st = table(key);
  if (!st) return s;
  duelFields f{*st};
  s.GUID = f.str("guid", 64);
  s.Name = f.str("name", 64);
  s.Level = f.whole("level", 1, 100);
  s.Class = f.str("class", 16);
  s.Race = f.str("race", 24);
  s.Spec = f.str("spec", 32);
  s.Health = f.num("health", 0, 100);
  s.Mana = f.num("mana", 0, 100);
  // specId and loadout count only when they pass; otherwise they are ignored.
  if (const luasv::Value& v = st->Get("specId"); v.IsNumber())
    s.SpecID = base::WholeIn(v.AsNumber(), 1, 100'000).value_or(0);
  if (const luasv::Value& v = st->Get("loadout"); v.IsString() && loadoutOK(v.AsString()))
    s.Loadout = v.AsString();
  if (const luasv::Table* tal = f.table("talents")) {
    size_t n = tal->Len();
    if (n > 4) f.bad = true;
    for (size_t i = 1; i <= n && !f.bad; ++i) {
      const luasv::Value& v = tal->Get(static_cast<int64_t>(i));
      double d = v.AsNumber();
      if (!v.IsNumber() || !(d >= 0 && d <= 100))
        f.bad = true;
      else
        s.Talents.push_back(*base::ToInt64Trunc(d));
    }
  }
  if (!s.GUID.empty() && !s.GUID.starts_with("Player-")) f.bad = true;
  if (!s.Name.empty() && !sideNameOK(s.Name)) f.bad = true;
  if (f.bad) bad = true;
  return s;
}

// Owner ":duel:" start: the owner 1 to 64 characters without ":" holding a blank, the start
// 1 to 12 digits that are exactly the decimal form of start.
bool duelIDOK(std::string_view id, int64_t start) {
  size_t colon = id.find(':');
  if (colon == std::string_view::npos || id.substr(colon, 6) != ":duel:") return false;
  std::string_view owner = id.substr(0, colon), digits = id.substr(colon + 6);
  size_t runes = base::RuneCount(owner);
  if (runes < 1 || runes > 64 || owner.find(' ') == std::string_view::npos) return false;
  if (digits.empty() || digits.size() > 12) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return digits == std::to_string(start);
}

}  // namespace

std::optional<protocol::Duel> readDuel(const luasv::Table& entry) {
  duelFields f{entry};
  protocol::Duel d;
  d.ID = f.str("id", 96);
  d.Start = f.whole("startAt", 1, 1e12);
  d.Finish = f.whole("endAt", 1, 1e12);
  d.Fled = f.flag("fled");
  d.ToTheDeath = f.flag("toTheDeath");
  std::string zone = f.str("zone", 64);
  d.MapID = f.whole("mapId", 0, 1'000'000);
  d.X = f.num("x", 0, 100);
  d.Y = f.num("y", 0, 100);
  d.Me = f.side("me");
  d.Them = f.side("them");
  d.Length = f.num("length", 0, 3600).value_or(0);
  std::string result = f.str("result", 8);
  bool known = true;
  if (result == "won")
    d.Winner = "me";
  else if (result == "lost")
    d.Winner = "them";
  else if (result != "none" && !result.empty())
    known = false;

  d.Zone = stats::NormalizeZone(zone);
  if (!stats::KnownZone(d.Zone, static_cast<int>(d.MapID)) && !stats::PlainZone(d.Zone))
    d.Zone.clear();
  // The own GUID reaches the coaching through readDuelGUIDs instead.
  d.Me.Name.clear();
  d.Me.GUID.clear();

  if (f.bad || !known || !duelIDOK(d.ID, d.Start) || (d.Finish != 0 && d.Finish < d.Start))
    return std::nullopt;
  return d;
}

std::vector<protocol::Duel> readDuels(const luasv::Value& db) {
  std::vector<protocol::Duel> out;
  const luasv::Table* t = db.TableOrNull();
  const luasv::Table* duels = t ? t->Get("duels").TableOrNull() : nullptr;
  if (!duels) return out;
  for (const auto& [k, v] : *duels)
    if (const luasv::Table* e = v.TableOrNull())
      if (auto d = readDuel(*e)) out.push_back(std::move(*d));
  return out;
}

std::map<std::string, std::string> readDuelGUIDs(const luasv::Value& db) {
  std::map<std::string, std::string> out;
  const luasv::Table* t = db.TableOrNull();
  const luasv::Table* duels = t ? t->Get("duels").TableOrNull() : nullptr;
  if (!duels) return out;
  for (const auto& [k, v] : *duels) {
    const luasv::Table* e = v.TableOrNull();
    if (!e) continue;
    const luasv::Value& id = e->Get("id");
    const luasv::Table* me = e->Get("me").TableOrNull();
    if (!id.IsString() || id.AsString().empty() || !me) continue;
    std::string_view g = me->Get("guid").AsString();
    if (g.size() >= 7 && g.size() <= 64 && g.starts_with("Player-"))
      out[std::string(id.AsString())] = g;
  }
  return out;
}

std::string duelOwner(const protocol::Duel& d) {
  size_t at = d.ID.find(":duel:");
  return at == std::string::npos ? d.ID : d.ID.substr(0, at);
}

}  // namespace ostrel::desktop::detail

namespace ostrel::desktop {

detail::uploadEnd detail::duelUploads::uploadDuels(const base::Context& ctx, Account& acc,
                                                   const std::vector<protocol::Duel>& duels,
                                                   const std::set<std::string>& own) {
  Account::Impl& a = acc.impl();
  if (a.needsLogin) return detail::uploadEnd::finished;
  std::vector<protocol::Duel> todo;
  for (const protocol::Duel& d : duels)
    if (own.contains(detail::duelOwner(d))) todo.push_back(d);

  // Another process on the same data folder may be sending this account's duels too: the two
  // take turns (upload_internal.h), so a duel the other one sent is left out.
  detail::uploadEnd end = detail::uploadEnd::finished;
  auto duelKey = [](const protocol::Duel& d) -> const std::string& { return d.ID; };
  auto turn = detail::uploadMarked(
      a.st, todo, detail::kDuelBatch, duelKey,
      [&](detail::uploadBatch<protocol::Duel>& b) REQUIRES(detail::theEngine) {
        apiclient::Outcome<protocol::DuelResult> got = a.client->UploadDuels(ctx, b.items);
        // Results come back even beside an error (an answer that broke off after them): each
        // marks its duel, but only a duel this call sent.
        detail::resultMarks m = detail::markResults(b, got.Value(), *app_.log, "duel refused");
        if (m.stranger)
          app_.log->Warn("the server answered for a duel that was not sent", {{"account", a.name}});
        if (!got.Err())
          app_.log->Info("duels uploaded", {{"sent", b.items.size()}, {"kept", m.kept}});
        if (m.marked > 0 || !got.Err())
          if (auto s = a.st.Save(); !s) app_.log->Warn("saving state", {{"err", s.error()}});
        if (got.Err()) {
          if (base::Is(*got.Err(), apiclient::ErrSlowDown))
            end = detail::uploadEnd::cutShort;
          else
            app_.log->Warn("duel upload", {{"err", *got.Err()}});
          return detail::batchEnd::stop;
        }
        return detail::batchEnd::next;
      });
  if (!turn) app_.log->Warn("upload lock", {{"account", a.name}, {"err", turn.error()}});
  return end;
}

}  // namespace ostrel::desktop
