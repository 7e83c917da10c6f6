// The saved-file reader: one WoW account's OstrelHollowmere.lua into savedData. Nothing in the
// file is trusted: every section is optional, every entry is checked for its Lua type, form and
// range, and an entry that fails is left out without a word while the rest of its section is
// still read. Numbers become integers only through base's checked conversions, so a NaN, an
// infinity or a value beyond 64 bits leaves its entry out instead of reaching a cast.
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/number.h"
#include "internal/desktop/saved_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/luasv/luasv.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop::detail {

bool isPlayerGUID(std::string_view s, size_t maxLen) {
  return s.starts_with("Player-") && s.size() <= maxLen;
}

bool isPlainName(std::string_view s, size_t maxLen) {
  return !s.empty() && s.size() <= maxLen && s.find('|') == std::string_view::npos &&
         s.find('\n') == std::string_view::npos;
}

namespace {

bool isFaction(std::string_view f) { return f == "Horde" || f == "Alliance"; }

void readMarkAndFaction(const luasv::Table& db, savedData& out) {
  if (const luasv::Value& m = db.Get("accountMark"); m.IsString()) out.mark = m.AsString();
  if (std::string_view f = db.Get("faction").AsString(); isFaction(f)) out.faction = f;
}

void readSyncChannel(const luasv::Table& db, savedData& out) {
  const luasv::Table* t = tableOf(db, "syncChannel");
  if (!t) return;
  double e = num(*t, "e");
  std::string_view n = str(*t, "n"), p = str(*t, "p");
  if (n.empty()) return;
  if (!((!p.empty() && e >= 1) || (p.empty() && e >= 0))) return;
  auto epoch = base::ToInt64Trunc(e);
  if (!epoch) return;
  out.readings.syncChannel = protocol::SyncChannel{*epoch, std::string(n), std::string(p)};
}

void readChannelState(const luasv::Table& db, savedData& out) {
  const luasv::Table* t = tableOf(db, "syncChannelState");
  if (!t) return;
  double at = num(*t, "at"), epoch = num(*t, "epoch");
  if (!(at > 0 && epoch >= 0)) return;
  auto a = base::ToInt64Trunc(at), e = base::ToInt64Trunc(epoch);
  if (!a || !e) return;
  out.readings.channelState =
      protocol::ChannelState{flag(*t, "mainRefused"), flag(*t, "mainOpen"), *a, *e};
}

void readChannel(const luasv::Table& db, savedData& out) {
  const luasv::Table* t = tableOf(db, "channel");
  if (!t) return;
  std::string_view name = str(*t, "name"), realm = str(*t, "realm");
  double members = num(*t, "members"), at = num(*t, "t");
  if (name.empty() || realm.empty() || !(members > 0) || !(at > 0)) return;
  auto m = base::ToInt64Trunc(members), tt = base::ToInt64Trunc(at);
  if (!m || !tt) return;
  out.readings.channel = protocol::ChannelCount{std::string(name), std::string(realm), *m, *tt};
}

void readRealm(const luasv::Table& db, savedData& out) {
  const luasv::Table* t = tableOf(db, "realm");
  if (!t) return;
  double id = num(*t, "id");
  std::string_view name = str(*t, "name");
  if (!(id > 0 && id < 1e9) || name.empty() || name.size() > 64) return;
  out.readings.realm = protocol::RealmInfo{*base::ToInt64Trunc(id), std::string(name)};
}

void readChains(const luasv::Table& db, savedData& out) {
  const luasv::Table* t = tableOf(db, "chains");
  if (!t) return;
  for (const auto& [k, v] : *t) {
    const luasv::Table* row = v.TableOrNull();
    if (!k.IsString() || k.AsString().empty() || !row) continue;
    double seq = num(*row, "seq");
    if (!(seq > 0)) continue;
    auto s = base::ToInt64Trunc(seq);
    if (!s) continue;
    std::string origin(k.AsString());
    out.chains[origin] = *s;
    out.heads[origin] = chainHead{*s, std::string(str(*row, "lastHash"))};
  }
}

void readVersions(const luasv::Table& db, savedData& out) {
  const luasv::Table* t = tableOf(db, "addonVersions");
  if (!t) return;
  for (const auto& [k, v] : *t) {
    const luasv::Table* row = v.TableOrNull();
    if (!k.IsString() || k.AsString().empty() || !row) continue;
    std::string_view ver = str(*row, "v");
    double at = num(*row, "t");
    if (ver.empty() || !(at > 0)) continue;
    auto tt = base::ToInt64Trunc(at);
    if (!tt) continue;
    out.readings.versions[std::string(k.AsString())] =
        protocol::AddonVersion{std::string(ver), *tt};
  }
}

void readResetAt(const luasv::Table& db, savedData& out) {
  const luasv::Table* t = tableOf(db, "signing");
  if (!t) return;
  double r = num(*t, "resetAt");
  if (r >= 1 && r <= 1099511627776.0) out.resetAt = *base::ToInt64Trunc(r);
}

}  // namespace

void readPlayers(const luasv::Table& db, savedData& out) {
  // Both tables share one row form; the name is under "name" in players and under "n" in names.
  for (auto [section, nameKey] : {std::pair{"players", "name"}, std::pair{"names", "n"}}) {
    const luasv::Table* t = tableOf(db, section);
    if (!t) continue;
    for (const auto& [k, v] : *t) {
      const luasv::Table* row = v.TableOrNull();
      if (!k.IsString() || !isPlayerGUID(k.AsString()) || !row) continue;
      std::string guid(k.AsString());
      // Only the full form "Name Realm" is a name worth keeping.
      if (std::string_view n = str(*row, nameKey); n.find(' ') != std::string_view::npos)
        out.names[guid] = n;
      if (std::string_view c = str(*row, "class"); !c.empty()) out.classes[guid] = c;
      if (std::string_view s = str(*row, "sex"); s == "male" || s == "female") out.sexes[guid] = s;
      const luasv::Value& g = row->Get("g");
      double gt = num(*row, "gt");
      if (g.IsString() && gt > 0)
        if (auto tt = base::ToInt64Trunc(gt))
          out.guilds[guid] = guildSeen{std::string(g.AsString()), *tt};
    }
  }
}

namespace {

// What the file's parsed globals hold.
base::Result<savedData> fromGlobals(const luasv::Globals& globals) {
  savedData out;
  auto it = globals.find("OstrelDB");
  if (it == globals.end()) return out;
  const luasv::Value& dbv = it->second;
  if (const luasv::Table* db = dbv.TableOrNull()) {
    // The sections are independent of one another, except that names is read after players and
    // overrides what it gives.
    readMarkAndFaction(*db, out);
    out.posters = readPosterShots(*db);
    out.cards = readCardPicks(*db);
    out.duels = readDuels(dbv);
    out.duelGUIDs = readDuelGUIDs(dbv);
    out.reports = readReports(*db);
    readSyncChannel(*db, out);
    readChannelState(*db, out);
    readChannel(*db, out);
    out.readings.guildKos = readGuildKos(*db);
    readRealm(*db, out);
    out.readings.season = readPvpSeason(*db);
    readChains(*db, out);
    readVersions(*db, out);
    readBlizzRanks(*db, out);
    readHonor(*db, out);
    readPresence(*db, out);
    readGuildRanks(*db, out);
    readRequestAnswers(*db, out);
    out.addonKeys = readAddonKeys(*db);
    readResetAt(*db, out);
    readPlayers(*db, out);
  }
  // An OstrelDB that is not a table (nil included) fails here, in the record reader.
  OSTREL_ASSIGN_OR_RETURN(out.records, record::FromOstrelDB(dbv));
  return out;
}

}  // namespace

base::Result<savedData> parseSaved(std::string_view bytes) {
  OSTREL_ASSIGN_OR_RETURN(luasv::Globals globals, luasv::Parse(bytes));
  return fromGlobals(globals);
}

namespace {

fileStamp stampOf(const struct stat& st) {
  return fileStamp{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

template <class ParseFn>
base::Result<savedData> readWith(const std::string& path, ParseFn parse) {
  // A file that needs more memory than its reader may take fails alone, naming itself, and the
  // other accounts go on; so does any other allocation failure while it is read.
  try {
    auto globals = parse();
    if (!globals && base::Is(globals.error(), luasv::ErrMemoryLimit))
      return base::Fail(base::Wrap(globals.error(), "reading {}", path));
    if (!globals) return base::Fail(globals.error());
    return fromGlobals(*globals);
  } catch (const std::bad_alloc&) {
    return base::Failf("reading {}: out of memory", path);
  }
}

}  // namespace

base::Result<savedData> readSaved(const std::string& path) {
  return readWith(path, [&] { return luasv::ParseFile(path, kMaxSavedFileBytes); });
}

base::Result<savedData> readSaved(int fd, const std::string& path) {
  return readWith(path, [&] { return luasv::ParseOpenFile(fd, path, kMaxSavedFileBytes); });
}

base::Result<openedSaved> openSaved(const base::FolderArg& game, const std::string& account) {
  OSTREL_ASSIGN_OR_RETURN(base::Folder g, game.Open());
  const std::string rel = base::JoinPath(base::JoinPath("WTF/Account", account), "SavedVariables");
  auto dir = g.Sub(rel);
  if (!dir && !base::Is(dir.error(), base::ErrNotExist)) {
    // A way the link rule refuses: passed over as a file that can't be read.
    openedSaved out;
    out.path = base::JoinPath(g.PathOf(rel), wowpath::kSavedFile);
    out.refused = dir.error();
    return out;
  }
  if (!dir) return base::Fail(dir.error());
  const base::Folder& sv = *dir;
  OSTREL_ASSIGN_OR_RETURN(std::string name, sv.Entry(wowpath::kSavedFile));
  openedSaved out;
  out.path = sv.PathOf(name);
  struct stat st{};
  auto f = sv.OpenFile(name);
  if (!f) {
    if (base::Is(f.error(), base::ErrNotExist)) return base::Fail(f.error());
    // There, but not a file of the player's reached under the link rule: its entry's stamp, so
    // the refusal is said once until the entry changes.
    auto l = sv.Lstat(name);
    if (!l) return base::Fail(l.error());
    out.stamp = stampOf(*l);
    out.refused = f.error();
    return out;
  }
  if (::fstat(f->get(), &st) != 0) return base::Fail(base::SysError("stat " + out.path, errno));
  out.fd = std::move(*f);
  out.stamp = stampOf(st);
  return out;
}

}  // namespace ostrel::desktop::detail
