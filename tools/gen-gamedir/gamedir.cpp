#include "tools/gen-gamedir/gamedir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <png.h>

#include "internal/base/file.h"
#include "internal/combatlog/duelgen.h"
#include "internal/combatlog/lines.h"
#include "internal/luasv/luasv.h"
#include "internal/record/record.h"
#include "internal/testsupport/gamefolder/gamefolder.h"
#include "tools/gen-combatlog/duels.h"
#include "tools/gen-combatlog/generate.h"
#include "tools/gen-savedvars/generate.h"

namespace ostrel::gengamedir {

namespace {

constexpr std::array<const char*, 6> kRealms = {"Aggra",  "Silvermoon", "Ravencrest",
                                                "Kazzak", "Tarren",     "Outland"};

// <prefix>/dosdevices/c: pointing at ../drive_c, as Wine makes it.
base::Result<void> driveLink(const std::string& prefix) {
  OSTREL_RETURN_IF_ERROR(gamefolder::MakeDir(base::JoinPath(prefix, "dosdevices")));
  std::string link = base::JoinPath(prefix, "dosdevices/c:");
  struct stat st{};
  if (::lstat(link.c_str(), &st) == 0) return {};
  if (::symlink("../drive_c", link.c_str()) != 0)
    return base::Fail(base::SysError("linking " + link, errno));
  return {};
}

// A level-60 build of each class the duel generator gives its duellists, as the addon saves it
// for a side of a duel: the class-wide specialisation the game names, the points spent per
// talent tree and the loadout export string that the game writes for them (every talent bought
// at full rank).
struct classBuild {
  std::string_view cls;
  int64_t specID;
  std::string_view spec;
  std::array<int64_t, 3> points;
  std::string_view loadout;
};
constexpr classBuild kBuilds[] = {
    // Arms to Mortal Strike with Sweeping Strikes; Fury to Blood Craze and Improved Execute.
    {"WARRIOR", 1491, "Warrior", {31, 20, 0}, "CMdBAAAAAAAAAAAAAAAAAAAAAAGjZmZMzYmxMmBAAAA"},
    // Assassination to Lethality and Relentless Strikes; Combat to Adrenaline Rush.
    {"ROGUE", 1488, "Rogue", {21, 30, 0}, "CAdBAAAAAAAAAAAAAAAAAAAAAAwgZmZYmZmZmZGAAMAD"},
    // Arcane Concentration; Frost to Ice Barrier with Shatter, Ice Block and Cold Snap.
    {"MAGE", 1482, "Mage", {12, 0, 39}, "CocBAAAAAAAAAAAAAAAAAAAAAMMzMDzMzMzAAAAAMGD"},
    // Affliction to Siphon Life and Nightfall; Destruction to Conflagrate with Ruin.
    {"WARLOCK", 1490, "Warlock", {21, 0, 30}, "CIdBAAAAAAAAAAAAAAAAAAAAAAMzMjZmBAAAGzYYGzA"},
    // Beast Mastery to Frenzy and Intimidation; Marksmanship to Improved Arcane Shot.
    {"HUNTER", 1485, "Hunter", {31, 20, 0}, "C0cBAAAAAAAAAAAAAAAAAAAAAwMzYMDzMAAAAGzMA"},
    // Retribution to Repentance with Seal of Command, a little Holy and Protection.
    {"PALADIN", 1486, "Paladin", {11, 5, 35}, "C4cBAAAAAAAAAAAAAAAAAAAAAAYMAAmZMzMzYmxMDAA"},
    // Discipline to Inner Focus and Mental Strength; Shadow to Silence and Vampiric Embrace.
    {"PRIEST", 1487, "Priest", {21, 0, 30}, "C8cBAAAAAAAAAAAAAAAAAAAAAgZmxMjZmBzgZmZYAAAA"},
};

// The class's build in the form of a saved duel side ("spec", "specId", "talents" with the
// points per tree, "loadout"); nothing for a class without one.
void addBuild(luasv::Table& side, std::string_view cls) {
  for (const classBuild& b : kBuilds) {
    if (b.cls != cls) continue;
    side.Set("spec", std::string(b.spec));
    side.Set("specId", b.specID);
    luasv::TablePtr points = luasv::NewTable();
    for (int64_t p : b.points) points->Set(int64_t(points->Len() + 1), p);
    side.Set("talents", luasv::Value(points));
    side.Set("loadout", std::string(b.loadout));
    return;
  }
}

// The logging character of the generated combat log.
constexpr const char* kLoggerGUID = "Player-4701-0C0FFEE1";

// The saved file with one more own record: a kill by the character that names its GUID and
// faction, so the program knows which account owns the combat log's character.
base::Result<std::string> withIdentity(const std::string& text, const std::string& origin) {
  OSTREL_ASSIGN_OR_RETURN(luasv::Globals g, luasv::Parse(text));
  auto db = g.find("OstrelDB");
  luasv::Table* t = db == g.end() ? nullptr : db->second.TableOrNull();
  luasv::Table* recs = t ? t->Get("records").TableOrNull() : nullptr;
  if (!recs) return base::Failf("the generated saved file holds no records table");
  record::Record r;
  r.Kind = "kill";
  r.Origin = origin;
  r.Seq = 1;
  r.ID = origin + ":1";
  r.Prev = "0";
  r.T = 1'700'000'000;
  r.Data = {{"killer", std::string(kLoggerGUID)},
            {"killerName", origin},
            {"killerFaction", std::string("Horde")},
            {"victim", std::string("Player-4701-0F00BEEF")},
            {"victimName", std::string("Gorm Stonemaul")},
            {"victimFaction", std::string("Alliance")}};
  r.Hash = record::AddonHash(r);
  recs->Set(r.ID, luasv::Value(record::ToTable(r)));
  // It takes the place of the first record of the character's chain: the records after it are
  // chained to it again and the chain's head follows, so the chain stays whole and all of it
  // counts as the character's own.
  std::string prev = r.Hash;
  int64_t seq = 1;
  for (;; ++seq) {
    std::string id = origin + ":" + std::to_string(seq + 1);
    auto next = record::fromTable(recs->Get(id));
    if (!next) break;
    next->Prev = prev;
    next->Hash = record::AddonHash(*next);
    prev = next->Hash;
    recs->Set(id, luasv::Value(record::ToTable(*next)));
  }
  if (luasv::Table* chains = t->Get("chains").TableOrNull()) {
    luasv::TablePtr head = luasv::NewTable();
    head->Set("seq", seq);
    head->Set("lastHash", prev);
    chains->Set(origin, luasv::Value(head));
  }
  return luasv::Emit(g);
}

struct duelsAndLog {
  std::string saved;               // the saved file with the duels added
  std::vector<std::string> lines;  // the log's lines, in time order
  std::vector<std::string> ids;
  int64_t firstMs = 0;
};

// n generated duels of the character (its full name "Name Realm"), one every 6 minutes, the last
// starting 10 minutes before now: each an entry of OstrelDB.duels and the duel's lines moved to
// its time, followed 20 s after its end by a bystander's line, so the log reaches past it. The
// lines' stamps are written at the zone offset given (minutes east of UTC).
base::Result<duelsAndLog> addDuels(const std::string& text, const std::string& owner, int64_t n,
                                   uint64_t seed, base::WallTime now, int utcOffsetMinutes) {
  OSTREL_ASSIGN_OR_RETURN(luasv::Globals g, luasv::Parse(text));
  auto db = g.find("OstrelDB");
  luasv::Table* t = db == g.end() ? nullptr : db->second.TableOrNull();
  if (!t) return base::Failf("the generated saved file holds no OstrelDB table");
  if (!t->Get("duels").TableOrNull()) t->Set("duels", luasv::Value(luasv::NewTable()));
  luasv::Table* duels = t->Get("duels").TableOrNull();
  duelsAndLog out;
  const int64_t nowS = base::UnixSeconds(now);
  std::vector<std::pair<int64_t, std::string>> lines;  // (ms, line)
  for (int64_t i = 0; i < n; ++i) {
    gencombatlog::GeneratedDuel gd = gencombatlog::GenerateDuel(seed * 1000 + uint64_t(i));
    const gencombatlog::DuelOutcome& o = gd.outcome;
    const int64_t start = nowS - 600 - (n - 1 - i) * 360;
    const int64_t startMs = start * 1000;
    for (const std::string& l : gd.lines) {
      auto cut = combatlog::cutLine(l);
      auto at = cut ? combatlog::parseTime(cut->stamp) : std::nullopt;
      if (!at) continue;
      int64_t ms = startMs + base::UnixMillis(*at) - combatlog::duelgen::kBaseUnixMs;
      lines.emplace_back(
          ms, gencombatlog::StampText(ms, utcOffsetMinutes) + "  " + std::string(cut->rest));
    }
    int64_t after = startMs + o.endMs + 20000;
    lines.emplace_back(after,
                       gencombatlog::StampText(after, utcOffsetMinutes) +
                           "  SPELL_CAST_SUCCESS,Player-4701-0B000001,\"Vex-Hollowmere\",0x514,"
                           "0x0,0000000000000000,nil,0x80000000,0x80000000,1459,"
                           "\"Arcane Intellect\",0x40");
    const int64_t finish = start + (o.endMs + 999) / 1000;
    std::string id = fmt::format("{}:duel:{}", owner, start);
    auto side = [](const std::string& guid, const std::string& name, const std::string& cls,
                   const std::string& race) {
      luasv::TablePtr s = luasv::NewTable();
      s->Set("guid", guid);
      s->Set("name", name);
      s->Set("level", int64_t(60));
      s->Set("class", cls);
      s->Set("race", race);
      addBuild(*s, cls);
      return s;
    };
    luasv::TablePtr e = luasv::NewTable();
    e->Set("id", id);
    e->Set("startAt", start);
    e->Set("endAt", finish);
    e->Set("zone", "Durotar");
    e->Set("mapId", int64_t(1411));
    e->Set("length", double(o.lengthMs) / 1000);
    e->Set("result", o.winner == "me" ? "won" : "lost");
    e->Set("me", side(o.me.guid, owner, o.me.cls, "Troll"));
    e->Set("them", side(o.them.guid, "Grub Stonemaul", o.them.cls, "Orc"));
    duels->Set(int64_t(duels->Len() + 1), luasv::Value(e));
    out.ids.push_back(std::move(id));
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!lines.empty()) out.firstMs = lines.front().first;
  for (auto& [ms, l] : lines) out.lines.push_back(std::move(l));
  OSTREL_ASSIGN_OR_RETURN(out.saved, luasv::Emit(g));
  return out;
}

// Every byte but ASCII letters and digits as %XX, as the addon escapes query values.
std::string escapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      out.push_back(char(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Line i of a generated General.log: mostly the game's own lines; every fourth one the addon's,
// for the accounts in turn (live records of their characters above the saved files' numbers,
// presences, tax actions, guildless rosters, census sightings), and a broken one now and then.
std::string generalLine(const Written& w, int64_t i, uint64_t seed) {
  constexpr std::string_view stamp = "12/15 02:04:25.123  ";
  if (i % 4 != 3 || w.accounts.empty())
    return fmt::format("{}Time played this level: {} minutes\n", stamp, i + int64_t(seed));
  int64_t k = i / 4;
  const Written::Account& acc = w.accounts[size_t(k) % w.accounts.size()];
  std::string mark = fmt::format("GenMark{:04}", (size_t(k) % w.accounts.size()) + 1);
  std::string origin =
      acc.characters.empty() ? "Nobody Nowhere" : acc.characters[size_t(k) % acc.characters.size()];
  std::string guid = fmt::format("Player-4701-{:08X}", 0x100000 + k % 64);
  int64_t t = 1765765465 + k;
  switch (k % 6) {
    case 0: {
      record::Record r;
      r.Kind = "kill";
      r.Origin = origin;
      r.Seq = 1'000'000 + k;
      r.ID = origin + ":" + std::to_string(r.Seq);
      r.Prev = "00000000";
      r.T = t;
      r.Data = {{"victimName", std::string("Someone Else")}, {"live", true}};
      r.Hash = record::AddonHash(r);
      return fmt::format(
          "{}[Lua] OSTRELR1 {} "
          "k=kill&i={}&o={}&p=00000000&h={}&s={}&t={}&d.live=btrue&d.victimName=s{}\n",
          stamp, mark, escapeQuery(r.ID), escapeQuery(origin), r.Hash, r.Seq, t,
          escapeQuery("Someone Else"));
    }
    case 1:
      return fmt::format("{}[Lua] OSTRELP1 {} gate-{} {} {} Horde - {} Gen{}\n", stamp, mark, k % 5,
                         t / 300, 1 + k % 10, guid, k);
    case 2:
      return fmt::format("{}[Lua] OSTRELA1 {} tax id=gen-{}&t={}&guid={}&percent={}\n", stamp, mark,
                         k, t, guid, k % 101);
    case 3:
      return fmt::format("{}[Lua] OSTRELG1 {} reporter={}&at={}&realm=4701&guild=\n", stamp, mark,
                         guid, t);
    case 4:
      return fmt::format("{}[Lua] OSTRELC1 {} census 7 {} {} {} {} -\n", stamp, mark, guid, t,
                         k % 40, k % 30);
    default:
      // Broken on purpose: a bad escape, a wrong hash, a presence of a lower-case faction.
      switch (k % 3) {
        case 0:
          return fmt::format("{}[Lua] OSTRELR1 {} k=kill&i=%zz\n", stamp, mark);
        case 1:
          return fmt::format("{}[Lua] OSTRELA1 {} tax id=gen-{}&t=0\n", stamp, mark, k);
        default:
          return fmt::format("{}[Lua] OSTRELP1 {} gate-1 {} 3 horde - {} X\n", stamp, mark, t / 300,
                             guid);
      }
  }
}

// A screenshot as the game writes it: RGB, w x h, a scene of smooth colour with a lighter box
// in the middle where the addon shows the character.
base::Result<void> writeScreenshot(const std::string& path, int w, int h) {
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return base::Fail(base::SysError("creating " + path, errno));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_byte> row(size_t(w) * 3);
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return base::Failf("writing {}", path);
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, uint32_t(w), uint32_t(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      bool inBox = x > w * 3 / 10 && x < w * 7 / 10 && y > h / 4 && y < h * 3 / 4;
      row[size_t(x) * 3 + 0] = png_byte(inBox ? 200 : x * 120 / w);
      row[size_t(x) * 3 + 1] = png_byte(inBox ? 180 : y * 120 / h);
      row[size_t(x) * 3 + 2] = png_byte(inBox ? 150 : 60);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(f) != 0) return base::Failf("writing {}", path);
  return {};
}

// The saved file with a calling-card pick, an idea and a bug report for each character, and a
// poster shot of the first one taken at `shot` (Unix seconds).
base::Result<std::string> addCards(const std::string& text, const std::vector<std::string>& names,
                                   int64_t shot) {
  OSTREL_ASSIGN_OR_RETURN(luasv::Globals g, luasv::Parse(text));
  auto db = g.find("OstrelDB");
  luasv::Table* t = db == g.end() ? nullptr : db->second.TableOrNull();
  if (!t) return base::Failf("the generated saved file holds no OstrelDB table");
  luasv::TablePtr picks = luasv::NewTable(), reports = luasv::NewTable(), shots = luasv::NewTable();
  static constexpr std::array<const char*, 3> kPlates = {"gold", "silver", "bronze"};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& who = names[i];
    luasv::TablePtr p = luasv::NewTable();
    p->Set("t", shot - 3600 + int64_t(i));
    p->Set("p", kPlates[i % kPlates.size()]);
    p->Set("b", "thin");
    p->Set("e", "wolf");
    p->Set("g", "night");
    p->Set("s1", "hk");
    p->Set("s2", "kills");
    p->Set("s3", "duels");
    picks->Set(who, luasv::Value(p));
    for (int k = 0; k < 2; ++k) {
      int64_t at = shot - 1800 + int64_t(i) * 10 + k;
      luasv::TablePtr r = luasv::NewTable();
      r->Set("at", at);
      r->Set("kind", k == 0 ? "idea" : "bug");
      r->Set("character", who);
      r->Set("addonVersion", "1.4.0");
      r->Set("text", k == 0 ? "Show my duels on the map." : "The tracker froze after a duel.");
      if (k == 1) {
        luasv::TablePtr log = luasv::NewTable();
        log->Set(1, "tracker: duel ended");
        log->Set(2, "tracker: no update for 30 s");
        r->Set("log", luasv::Value(log));
      }
      reports->Set(who + ":report:" + std::to_string(at), luasv::Value(r));
    }
  }
  if (!names.empty()) {
    luasv::TablePtr s = luasv::NewTable();
    s->Set("who", names[0]);
    s->Set("t", shot);
    s->Set("l", 0.3);
    s->Set("top", 0.25);
    s->Set("r", 0.7);
    s->Set("b", 0.75);
    shots->Set(1, luasv::Value(s));
  }
  t->Set("cardPicks", luasv::Value(picks));
  t->Set("reports", luasv::Value(reports));
  t->Set("posterShots", luasv::Value(shots));
  return luasv::Emit(g);
}

}  // namespace

base::Result<Written> Write(const Options& opt) {
  if (opt.out.empty()) return base::Failf("no output folder");
  if (opt.accounts < 0 || opt.records < 0 || opt.duels < 0)
    return base::Failf("counts must not be negative");
  Written w;
  w.prefix = opt.out;
  OSTREL_RETURN_IF_ERROR(gamefolder::MakeDir(opt.out));
  OSTREL_RETURN_IF_ERROR(driveLink(opt.out));
  OSTREL_ASSIGN_OR_RETURN(auto wow, gamefolder::GameFolder::Make(base::JoinPath(
                                        opt.out, "drive_c/Program Files (x86)/World of Warcraft")));
  OSTREL_ASSIGN_OR_RETURN(gamefolder::Client client, wow.AddClient("_razariz_"));
  w.gameDir = client.Dir();
  OSTREL_RETURN_IF_ERROR(client.Exe("Wow.exe"));
  OSTREL_RETURN_IF_ERROR(client.ConfigWtf());
  OSTREL_RETURN_IF_ERROR(client.AddOn("OstrelHollowmere"));
  OSTREL_RETURN_IF_ERROR(gamefolder::MakeDir(client.Path("Logs")));

  for (int64_t i = 0; i < opt.accounts; ++i) {
    Written::Account acc;
    acc.name = fmt::format("ACCOUNT{}", i + 1);
    gensv::Options g;
    g.records = opt.records;
    g.duels = opt.duels;
    g.seed = opt.seed + uint64_t(i) * 7919;
    std::string realm = kRealms[size_t(i) % kRealms.size()];
    if (i >= int64_t(kRealms.size())) realm += std::to_string(i / int64_t(kRealms.size()) + 1);
    g.realm = realm;
    g.accountMark = fmt::format("GenMark{:04}", i + 1);
    std::string saved = gensv::Generate(g);
    std::vector<std::string> chars = gensv::Characters(g);
    if (i == 0 && opt.combatlog > 0 && !chars.empty()) {
      std::string origin = chars[0];
      for (char& c : origin)
        if (c == '-') c = ' ';
      OSTREL_ASSIGN_OR_RETURN(saved, withIdentity(saved, origin));
      w.combatLog = client.Path("Logs/WoWCombatLog-121526_100000.txt");
      // Streamed to the file a piece at a time: a log of gigabytes is never held in memory.
      std::FILE* f = std::fopen(w.combatLog.c_str(), "wbe");
      if (!f) return base::Fail(base::SysError("creating " + w.combatLog, errno));
      bool ok = true;
      gencombatlog::Generate({.seed = opt.seed,
                              .bytes = uint64_t(opt.combatlog),
                              .meGUID = kLoggerGUID,
                              .meName = chars[0],
                              .utcOffsetMinutes = opt.utcOffsetMinutes,
                              .blockWidth = opt.blockWidth},
                             [&](std::string_view piece) {
                               ok = ok &&
                                    std::fwrite(piece.data(), 1, piece.size(), f) == piece.size();
                             });
      if (std::fclose(f) != 0 || !ok) return base::Failf("writing {}", w.combatLog);
    }
    if (i == 0 && opt.duelsWithLog > 0 && !chars.empty()) {
      std::string owner = chars[0];
      for (char& c : owner)
        if (c == '-') c = ' ';
      base::WallTime now = opt.now == base::WallTime{} ? base::SystemClock().Now() : opt.now;
      OSTREL_ASSIGN_OR_RETURN(duelsAndLog dl, addDuels(saved, owner, opt.duelsWithLog, opt.seed,
                                                       now, opt.utcOffsetMinutes));
      saved = std::move(dl.saved);
      std::time_t s = dl.firstMs / 1000 - 60;
      std::tm tm{};
      gmtime_r(&s, &tm);
      w.duelLog = client.Path(fmt::format("Logs/WoWCombatLog-{:02}{:02}{:02}_{:02}{:02}{:02}.txt",
                                          tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100, tm.tm_hour,
                                          tm.tm_min, tm.tm_sec));
      std::string log;
      for (const std::string& l : dl.lines) log += l + "\n";
      OSTREL_RETURN_IF_ERROR(base::WriteFileAtomic(w.duelLog, log, {.mode = 0644, .sync = false}));
      w.duelIDs = std::move(dl.ids);
    }
    if (i == 0 && opt.cards) {
      std::vector<std::string> full = chars;
      for (std::string& n : full)
        for (char& c : n)
          if (c == '-') c = ' ';
      base::WallTime now = opt.now == base::WallTime{} ? base::SystemClock().Now() : opt.now;
      int64_t shot = base::UnixSeconds(now) - 60;
      OSTREL_ASSIGN_OR_RETURN(saved, addCards(saved, full, shot));
      OSTREL_RETURN_IF_ERROR(gamefolder::MakeDir(client.Path("Screenshots")));
      std::time_t s = shot;
      std::tm tm{};
      gmtime_r(&s, &tm);  // a name in UTC: the program reads the name as local time or as UTC
      w.screenshot = client.Path(
          fmt::format("Screenshots/WoWScrnShot_{:02}{:02}{:02}_{:02}{:02}{:02}.png", tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec));
      OSTREL_RETURN_IF_ERROR(writeScreenshot(w.screenshot, 1920, 1080));
      struct timespec times[2] = {{shot + 1, 0}, {shot + 1, 0}};
      if (::utimensat(AT_FDCWD, w.screenshot.c_str(), times, 0) != 0)
        return base::Fail(base::SysError("setting the time of " + w.screenshot, errno));
    }
    OSTREL_ASSIGN_OR_RETURN(acc.savedFile, client.SavedFile(acc.name, saved));
    for (const std::string& ch : chars) {
      OSTREL_RETURN_IF_ERROR(
          client.CharacterSavedFile(acc.name, realm, ch, "OstrelCharDB = {\n}\n"));
      std::string full = ch;
      for (char& c : full)
        if (c == '-') c = ' ';
      acc.characters.push_back(std::move(full));
    }
    w.accounts.push_back(std::move(acc));
  }
  if (opt.generalLog > 0) {
    std::string path = client.Path("Logs/General.log");
    std::FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f) return base::Fail(base::SysError("creating " + path, errno));
    bool ok = true;
    for (int64_t i = 0; i < opt.generalLog && ok; ++i) {
      std::string line = generalLine(w, i, uint64_t(opt.seed));
      ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    }
    if (std::fclose(f) != 0 || !ok) return base::Failf("writing {}", path);
  }
  return w;
}

}  // namespace ostrel::gengamedir
