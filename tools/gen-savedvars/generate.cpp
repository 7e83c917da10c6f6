/*
 * Turns a seed and a few counts into the text of a Lua saved-variables file that assigns one
 * table, OstrelDB. Records are built first as plain rows, each hashed over its fields and linked
 * to the one before it from the same character; then one of two writers turns the rows into text.
 * One writer appends the text by hand with shuffled keys, the other builds a table tree and has
 * luasv print it. Both derive the chain heads from the finished rows and draw duels from a
 * generator of their own, so the same options give the same data in either layout.
 */
#include "tools/gen-savedvars/generate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/luasv/luasv.h"

namespace ostrel::gensv {

namespace {

// Order matters here: makeRows favours the first three names and makeDuels uses no others, so
// moving a name changes how often it appears.
constexpr std::array<std::string_view, 8> kOwnNames = {
    "Thrallbane", "Kezzik", "Aenwyn", "Drogmar", "Lyssa", "Brontus", "Vexa", "Oakhelm"};
// Each entry needs its dash: makeDuels cuts name from realm at the first one, while records store
// the entry whole as a victim or killer name.
constexpr std::array<std::string_view, 12> kFoes = {
    "Arthon-Kazzak", "Belvyn-Kazzak", "Corrin-Draenor", "Daelis-Kazzak",
    "Eryn-Draenor",  "Faolan-Kazzak", "Gwyn-Draenor",   "Halvor-Draenor",
    "Ilsa-Kazzak",   "Jorund-Kazzak", "Kaelen-Kazzak",  "Lorien-Draenor"};
constexpr std::array<std::string_view, 10> kZones = {
    "Arathi Basin",     "Warsong Gulch", "Alterac Valley", "Hillsbrad",   "Stranglethorn",
    "Eye of the Storm", "Nagrand",       "Hellfire",       "Tarren Mill", "Ashenvale"};

constexpr std::array<std::string_view, 9> kClasses = {
    "WARRIOR", "MAGE", "ROGUE", "PRIEST", "WARLOCK", "HUNTER", "DRUID", "SHAMAN", "PALADIN"};
constexpr std::array<std::string_view, 5> kRaces = {"Orc", "Troll", "Scourge", "Tauren",
                                                    "BloodElf"};

// One fighter in a duel. talents holds three point counts, which both writers number from 1 as Lua
// arrays are.
struct DuelSide {
  std::string guid, name, cls, race, spec;
  int64_t level, specId;
  double health, mana;
  std::vector<int64_t> talents;
};

// startAt and endAt are whole Unix seconds, while length is in seconds with tenths, so endAt is
// rounded up past the real end.
struct DuelRow {
  std::string id, zone, result;
  int64_t startAt, endAt, mapId;
  double x, y, length;
  bool fled, toTheDeath;
  DuelSide me, them;
};

// One record before it is written. The hash covers kind, id, prev, t and data; origin and seq
// enter it only through id, and live not at all.
struct Row {
  std::string kind, id, origin, prev, hash;
  int64_t seq, t;
  bool live;
  std::vector<std::pair<std::string, std::string>> data;  // sorted by key
};

// The addon's own hash: Adler-32 of kind, id, prev, t and the data lines, joined by line feeds.
std::string addonHash(const Row& r) {
  std::string text = r.kind + "\n" + r.id + "\n" + r.prev + "\n" + std::to_string(r.t);
  // The lines go in as stored, so the same pairs in another order would give another hash. That is
  // why data has to be sorted by key.
  for (const auto& [k, v] : r.data) text += "\n" + k + "=" + v;
  // With a null buffer zlib returns Adler-32's starting value, which the next call carries on
  // from.
  uLong a = adler32(0L, Z_NULL, 0);
  a = adler32(a, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  // Padded to eight lowercase hex digits, so leading zeros are kept and each hash has the same
  // length.
  return fmt::format("{:08x}", static_cast<uint32_t>(a));
}

// The own characters' full names as the addon writes them in records, chains and duels: name and
// realm with a blank between.
std::vector<std::string> origins(const Options& opt) {
  std::vector<std::string> out;
  for (std::string_view n : kOwnNames) out.push_back(fmt::format("{} {}", n, opt.realm));
  return out;
}

// Each origin's chain head: its newest sequence number and that record's hash.
std::map<std::string, std::pair<int64_t, std::string>> chainHeads(const std::vector<Row>& rows) {
  std::map<std::string, std::pair<int64_t, std::string>> heads;
  for (const Row& r : rows) {
    auto& h = heads[r.origin];
    // A new map entry starts at sequence 0 and real ones start at 1, so an origin's first row
    // always replaces it. Comparing numbers makes the result independent of the order of the rows.
    if (r.seq > h.first) h = {r.seq, r.hash};
  }
  return heads;
}

// Builds the records oldest first, carrying each origin's last sequence number and hash along in
// chains. Everything comes from one generator, so adding, removing or reordering a pick changes
// all the data after it for a given seed.
std::vector<Row> makeRows(const Options& opt) {
  std::mt19937_64 rng(opt.seed);
  // Gives an index from 0 to n - 1. n must be at least 1, since n - 1 would wrap around for zero.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::vector<std::string> kOrigins = origins(opt);
  std::map<std::string, std::pair<int64_t, std::string>> chains;  // origin -> last seq, hash
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(opt.records));
  int64_t t = 1'700'000'000;
  for (int64_t i = 0; i < opt.records; ++i) {
    Row r;
    // One roll in three chooses among all eight characters, the others among the first three. Each
    // of those three thus gets 19/72 of the records on average and each of the other five 3/72,
    // which yields both long and short chains.
    const std::string& origin = kOrigins[pick(pick(3) == 0 ? kOrigins.size() : 3)];
    // These are references into the map: raising seq here and assigning prevHash below is what
    // moves the chain forward.
    auto& [seq, prevHash] = chains[origin];
    r.seq = ++seq;
    r.origin = origin;
    r.id = fmt::format("{}:{}", origin, r.seq);
    // The first record of a chain has no predecessor and names "0" instead.
    r.prev = prevHash.empty() ? "0" : prevHash;
    // Steps of 20 to 419 seconds, shared by all origins, so times rise strictly across the whole
    // list and within each chain.
    t += 20 + static_cast<int64_t>(pick(400));
    r.t = t;
    size_t kind = pick(10);
    // Rolls 0 to 4 are kills, 5 to 7 deaths, 8 and 9 assists: half, three tenths and a fifth.
    r.kind = kind < 5 ? "kill" : kind < 8 ? "death" : "assist";
    r.data.emplace_back(r.kind == "death" ? "killerName" : "victimName", kFoes[pick(kFoes.size())]);
    // Appending the zone last keeps data sorted, as "zone" follows both "killerName" and
    // "victimName". A new key must be put in at its sorted place.
    if (pick(4) == 0) r.data.emplace_back("zone", kZones[pick(kZones.size())]);
    r.live = pick(8) == 0;
    // Must come after every field it covers is set; the next record of this origin then stores the
    // result as its prev.
    r.hash = addonHash(r);
    prevHash = r.hash;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Duels fought by the account's characters against foes; a random source of their own, so the
// records don't change when duels are asked for.
std::vector<DuelRow> makeDuels(const Options& opt) {
  std::mt19937_64 rng(opt.seed ^ 0xd1e1d1e1d1e1d1e1ULL);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto side = [&](std::string_view name, std::string_view realm) {
    DuelSide d;
    d.guid = fmt::format("Player-{}-{:08X}", 1000 + pick(500), uint32_t(rng()));
    d.name = fmt::format("{} {}", name, realm);
    // Levels run from 60 to 70. Below, health is 0 to 100 in tenths and mana 0 to 100 in whole
    // steps.
    d.level = 60 + int64_t(pick(11));
    d.cls = kClasses[pick(kClasses.size())];
    d.race = kRaces[pick(kRaces.size())];
    d.spec = "Arms";
    d.specId = 71;
    d.health = double(pick(1001)) / 10;
    d.mana = double(pick(101));
    d.talents = {int64_t(pick(41)), int64_t(pick(41)), int64_t(pick(21))};
    return d;
  };
  std::vector<DuelRow> out;
  out.reserve(size_t(std::max<int64_t>(opt.duels, 0)));
  int64_t t = 1'700'000'000;
  for (int64_t i = 0; i < opt.duels; ++i) {
    DuelRow d;
    std::string_view own = kOwnNames[pick(3)];
    std::string_view foe = kFoes[pick(kFoes.size())];
    size_t dash = foe.find('-');
    t += 60 + int64_t(pick(3600));
    d.startAt = t;
    // From 2.0 to 161.9 seconds. Dropping the fraction and adding one puts endAt after the true
    // end: 2.0 gives start + 3, 161.9 gives start + 162.
    d.length = double(20 + pick(1600)) / 10;
    d.endAt = t + int64_t(d.length) + 1;
    // Start times rise by at least 60 seconds, so no two duels here share an ID. The part before
    // ":duel:" equals me.name, which side() builds from the same name and realm.
    d.id = fmt::format("{} {}:duel:{}", own, opt.realm, d.startAt);
    d.zone = kZones[pick(kZones.size())];
    d.mapId = 1400 + int64_t(pick(100));
    d.x = double(pick(10001)) / 100;
    d.y = double(pick(10001)) / 100;
    d.fled = pick(10) == 0;
    d.toTheDeath = pick(5) == 0;
    // A duel someone fled has no winner, and the won-or-lost roll is then not drawn at all.
    d.result = d.fled ? "none" : pick(2) == 0 ? "won" : "lost";
    d.me = side(own, opt.realm);
    d.them = side(foe.substr(0, dash), foe.substr(dash + 1));
    out.push_back(std::move(d));
  }
  return out;
}

// Writes the shortest digits that read back as the same double, so 12.3 stays 12.3.
std::string num(double v) { return fmt::format("{}", v); }

// The game's writer: tab indentation, every key in brackets, keys in hash order (here shuffled).
class GameWriter {
 public:
  explicit GameWriter(uint64_t seed) : rng_(seed ^ 0x9e3779b97f4a7c15ULL) {}

  // The value is copied as it stands: strings must go through str() first, numbers and booleans
  // are passed bare. The key isn't escaped either, so it has to be a plain name.
  void field(int depth, std::string_view key, std::string_view quoted) {
    out.append(static_cast<size_t>(depth), '\t');
    out += "[\"";
    out += key;
    out += "\"] = ";
    out += quoted;
    out += ",\n";
  }
  std::string str(std::string_view s) {
    std::string q;
    luasv::AppendQuoted(q, s);
    return q;
  }
  // Unlike field(), this escapes the key, because origins and record IDs contain the realm from
  // the options.
  void open(int depth, std::string_view key) {
    out.append(static_cast<size_t>(depth), '\t');
    out += "[";
    luasv::AppendQuoted(out, key);
    out += "] = {\n";
  }
  void openIndex(int depth, int64_t index) {
    out.append(static_cast<size_t>(depth), '\t');
    out += fmt::format("[{}] = {{\n", index);
  }
  // Needs the depth its open() was given, or the indentation goes wrong. The trailing comma fits
  // nested tables only, so generateGame closes the outermost one itself.
  void close(int depth) {
    out.append(static_cast<size_t>(depth), '\t');
    out += "},\n";
  }
  template <class T>
  void shuffle(std::vector<T>& v) {
    std::shuffle(v.begin(), v.end(), rng_);
  }

  std::string out;

 private:
  std::mt19937_64 rng_;
};

void writeGameSide(GameWriter& w, std::string_view key, const DuelSide& d) {
  w.open(3, key);
  w.field(4, "guid", w.str(d.guid));
  w.field(4, "name", w.str(d.name));
  w.field(4, "level", std::to_string(d.level));
  w.field(4, "class", w.str(d.cls));
  w.field(4, "race", w.str(d.race));
  w.field(4, "spec", w.str(d.spec));
  w.field(4, "specId", std::to_string(d.specId));
  w.field(4, "health", num(d.health));
  w.field(4, "mana", num(d.mana));
  w.open(4, "talents");
  for (size_t i = 0; i < d.talents.size(); i++)
    w.out += std::string(5, '\t') + fmt::format("[{}] = {},\n", i + 1, d.talents[i]);
  w.close(4);
  w.close(3);
}

// Duels form an array numbered from 1 in order of start time, and their keys keep a fixed order. A
// field added here belongs in emitDuels too, or the two styles will differ.
void writeGameDuels(GameWriter& w, const std::vector<DuelRow>& duels) {
  w.open(1, "duels");
  for (size_t i = 0; i < duels.size(); i++) {
    const DuelRow& d = duels[i];
    w.openIndex(2, int64_t(i + 1));
    w.field(3, "id", w.str(d.id));
    w.field(3, "startAt", std::to_string(d.startAt));
    w.field(3, "endAt", std::to_string(d.endAt));
    w.field(3, "fled", d.fled ? "true" : "false");
    w.field(3, "toTheDeath", d.toTheDeath ? "true" : "false");
    w.field(3, "zone", w.str(d.zone));
    w.field(3, "mapId", std::to_string(d.mapId));
    w.field(3, "x", num(d.x));
    w.field(3, "y", num(d.y));
    writeGameSide(w, "me", d.me);
    writeGameSide(w, "them", d.them);
    w.field(3, "length", num(d.length));
    w.field(3, "result", w.str(d.result));
    w.close(2);
  }
  w.close(1);
}

std::string generateGame(const Options& opt, const std::vector<Row>& rows) {
  GameWriter w(opt.seed);
  // A rough size to save reallocations; the string still grows if the text is longer.
  w.out.reserve(static_cast<size_t>(opt.records) * 260 + 4096);
  w.out += "\nOstrelDB = {\n";
  w.field(1, "accountMark", w.str(opt.accountMark));
  w.field(1, "faction", w.str("Horde"));
  w.open(1, "chains");
  // Only characters with at least one record get a chain, listed in name order.
  for (const auto& [origin, head] : chainHeads(rows)) {
    w.open(2, origin);
    w.field(3, "seq", std::to_string(head.first));
    w.field(3, "lastHash", w.str(head.second));
    w.close(2);
  }
  w.close(1);
  w.open(1, "records");
  // Shuffles pointers instead of rows, so the rows stay in place and aren't copied.
  std::vector<const Row*> order;
  order.reserve(rows.size());
  for (const Row& r : rows) order.push_back(&r);
  w.shuffle(order);
  // Each number stands for a case in the switch below, so a new field needs both. The list is
  // reshuffled for every record, giving each its own key order.
  std::vector<int> fields = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (const Row* r : order) {
    w.open(2, r->id);
    w.shuffle(fields);
    for (int f : fields) {
      switch (f) {
        case 0:
          w.field(3, "kind", w.str(r->kind));
          break;
        case 1:
          w.field(3, "id", w.str(r->id));
          break;
        case 2:
          w.field(3, "origin", w.str(r->origin));
          break;
        case 3:
          w.field(3, "prev", w.str(r->prev));
          break;
        case 4:
          w.field(3, "hash", w.str(r->hash));
          break;
        case 5:
          w.field(3, "seq", std::to_string(r->seq));
          break;
        case 6:
          w.field(3, "t", std::to_string(r->t));
          break;
        case 7:
          // The key is left out when false, and generateEmit does the same.
          if (r->live) w.field(3, "live", "true");
          break;
        case 8:
          w.open(3, "data");
          for (const auto& [k, v] : r->data) w.field(4, k, w.str(v));
          w.close(3);
          break;
      }
    }
    w.close(2);
  }
  w.close(1);
  if (opt.duels > 0) writeGameDuels(w, makeDuels(opt));
  w.out += "}\n";
  return std::move(w.out);
}

luasv::TablePtr emitSide(const DuelSide& d) {
  auto t = luasv::NewTable();
  t->Set("guid", d.guid);
  t->Set("name", d.name);
  t->Set("level", d.level);
  t->Set("class", d.cls);
  t->Set("race", d.race);
  t->Set("spec", d.spec);
  t->Set("specId", d.specId);
  t->Set("health", d.health);
  t->Set("mana", d.mana);
  auto talents = luasv::NewTable();
  for (size_t i = 0; i < d.talents.size(); i++) talents->Set(int64_t(i + 1), d.talents[i]);
  t->Set("talents", talents);
  return t;
}

luasv::TablePtr emitDuels(const std::vector<DuelRow>& duels) {
  auto out = luasv::NewTable();
  for (size_t i = 0; i < duels.size(); i++) {
    const DuelRow& d = duels[i];
    auto t = luasv::NewTable();
    t->Set("id", d.id);
    t->Set("startAt", d.startAt);
    t->Set("endAt", d.endAt);
    t->Set("fled", d.fled);
    t->Set("toTheDeath", d.toTheDeath);
    t->Set("zone", d.zone);
    t->Set("mapId", d.mapId);
    t->Set("x", d.x);
    t->Set("y", d.y);
    t->Set("me", emitSide(d.me));
    t->Set("them", emitSide(d.them));
    t->Set("length", d.length);
    t->Set("result", d.result);
    out->Set(int64_t(i + 1), t);
  }
  return out;
}

// Builds the same content as generateGame as a tree of luasv tables and leaves quoting and layout
// to luasv::Emit.
std::string generateEmit(const Options& opt, const std::vector<Row>& rows) {
  auto db = luasv::NewTable();
  db->Set("accountMark", opt.accountMark);
  db->Set("faction", "Horde");
  auto chains = luasv::NewTable();
  auto records = luasv::NewTable();
  std::vector<const Row*> byID;
  for (const Row& r : rows) byID.push_back(&r);
  // IDs compare as text, so a character's record 10 comes before its record 2.
  std::sort(byID.begin(), byID.end(), [](const Row* a, const Row* b) { return a->id < b->id; });
  for (const Row* r : byID) {
    auto rec = luasv::NewTable();
    auto data = luasv::NewTable();
    for (const auto& [k, v] : r->data) data->Set(k, v);
    rec->Set("data", data);
    rec->Set("hash", r->hash);
    rec->Set("id", r->id);
    rec->Set("kind", r->kind);
    if (r->live) rec->Set("live", true);
    rec->Set("origin", r->origin);
    rec->Set("prev", r->prev);
    rec->Set("seq", r->seq);
    rec->Set("t", r->t);
    records->Set(r->id, rec);
  }
  for (const auto& [origin, head] : chainHeads(rows)) {
    auto row = luasv::NewTable();
    row->Set("seq", head.first);
    row->Set("lastHash", head.second);
    chains->Set(origin, row);
  }
  db->Set("chains", chains);
  db->Set("records", records);
  if (opt.duels > 0) db->Set("duels", emitDuels(makeDuels(opt)));
  auto text = luasv::Emit({{"OstrelDB", db}});
  // A failed Emit comes back as an empty string, with its error dropped.
  return text ? *text : std::string();
}

}  // namespace

// The rows are made before the style is looked at, so the style can't affect which records come
// out.
std::string Generate(const Options& opt) {
  std::vector<Row> rows = makeRows(opt);
  return opt.style == Style::Game ? generateGame(opt, rows) : generateEmit(opt, rows);
}

// Joins name and realm with a dash, where origins() uses a blank, and keeps the same order, so an
// index means the same character in both lists.
std::vector<std::string> Characters(const Options& opt) {
  std::vector<std::string> out;
  for (std::string_view n : kOwnNames) out.push_back(fmt::format("{}-{}", n, opt.realm));
  return out;
}

}  // namespace ostrel::gensv
