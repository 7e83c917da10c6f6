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

constexpr std::array<std::string_view, 8> kOrigins = {"Thrallbane-Aggra", "Kezzik-Aggra",  "Aenwyn-Aggra",
                                                       "Drogmar-Aggra",    "Lyssa-Aggra",   "Brontus-Aggra",
                                                       "Vexa-Aggra",       "Oakhelm-Aggra"};
constexpr std::array<std::string_view, 12> kFoes = {"Arthon-Kazzak", "Belvyn-Kazzak", "Corrin-Draenor", "Daelis-Kazzak",
                                                    "Eryn-Draenor",  "Faolan-Kazzak", "Gwyn-Draenor",   "Halvor-Draenor",
                                                    "Ilsa-Kazzak",   "Jorund-Kazzak", "Kaelen-Kazzak",  "Lorien-Draenor"};
constexpr std::array<std::string_view, 10> kZones = {"Arathi Basin", "Warsong Gulch", "Alterac Valley", "Hillsbrad",
                                                     "Stranglethorn", "Eye of the Storm", "Nagrand", "Hellfire",
                                                     "Tarren Mill", "Ashenvale"};

struct Row {
  std::string kind, id, origin, prev, hash;
  int64_t seq, t;
  bool live;
  std::vector<std::pair<std::string, std::string>> data;  // sorted by key
};

// The addon's own hash: Adler-32 of kind, id, prev, t and the data lines, joined by line feeds.
std::string addonHash(const Row& r) {
  std::string text = r.kind + "\n" + r.id + "\n" + r.prev + "\n" + std::to_string(r.t);
  for (const auto& [k, v] : r.data) text += "\n" + k + "=" + v;
  uLong a = adler32(0L, Z_NULL, 0);
  a = adler32(a, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  return fmt::format("{:08x}", static_cast<uint32_t>(a));
}

std::vector<Row> makeRows(const Options& opt) {
  std::mt19937_64 rng(opt.seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::map<std::string_view, std::pair<int64_t, std::string>> chains;  // origin -> last seq, hash
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(opt.records));
  int64_t t = 1'700'000'000;
  for (int64_t i = 0; i < opt.records; ++i) {
    Row r;
    std::string_view origin = kOrigins[pick(pick(3) == 0 ? kOrigins.size() : 3)];
    auto& [seq, prevHash] = chains[origin];
    r.seq = ++seq;
    r.origin = origin;
    r.id = fmt::format("{}:{}", origin, r.seq);
    r.prev = prevHash.empty() ? "0" : prevHash;
    t += 20 + static_cast<int64_t>(pick(400));
    r.t = t;
    size_t kind = pick(10);
    r.kind = kind < 5 ? "kill" : kind < 8 ? "death" : "assist";
    r.data.emplace_back(r.kind == "death" ? "killerName" : "victimName", kFoes[pick(kFoes.size())]);
    if (pick(4) == 0) r.data.emplace_back("zone", kZones[pick(kZones.size())]);
    r.live = pick(8) == 0;
    r.hash = addonHash(r);
    prevHash = r.hash;
    rows.push_back(std::move(r));
  }
  return rows;
}

// The game's writer: tab indentation, every key in brackets, keys in hash order (here shuffled).
class GameWriter {
 public:
  explicit GameWriter(uint64_t seed) : rng_(seed ^ 0x9e3779b97f4a7c15ULL) {}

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
  void open(int depth, std::string_view key) {
    out.append(static_cast<size_t>(depth), '\t');
    out += "[";
    luasv::AppendQuoted(out, key);
    out += "] = {\n";
  }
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

std::string generateGame(const Options& opt, const std::vector<Row>& rows) {
  GameWriter w(opt.seed);
  w.out.reserve(static_cast<size_t>(opt.records) * 260 + 4096);
  w.out += "\nOstrelDB = {\n";
  w.field(1, "accountMark", w.str("A7K2Q9"));
  w.field(1, "faction", w.str("Horde"));
  w.open(1, "chains");
  std::map<std::string, int64_t> heads;
  for (const Row& r : rows) heads[r.origin] = r.seq;
  for (const auto& [origin, seq] : heads) w.field(2, origin, std::to_string(seq));
  w.close(1);
  w.open(1, "records");
  std::vector<const Row*> order;
  order.reserve(rows.size());
  for (const Row& r : rows) order.push_back(&r);
  w.shuffle(order);
  std::vector<int> fields = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (const Row* r : order) {
    w.open(2, r->id);
    w.shuffle(fields);
    for (int f : fields) {
      switch (f) {
        case 0: w.field(3, "kind", w.str(r->kind)); break;
        case 1: w.field(3, "id", w.str(r->id)); break;
        case 2: w.field(3, "origin", w.str(r->origin)); break;
        case 3: w.field(3, "prev", w.str(r->prev)); break;
        case 4: w.field(3, "hash", w.str(r->hash)); break;
        case 5: w.field(3, "seq", std::to_string(r->seq)); break;
        case 6: w.field(3, "t", std::to_string(r->t)); break;
        case 7:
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
  w.out += "}\n";
  return std::move(w.out);
}

std::string generateEmit(const std::vector<Row>& rows) {
  auto db = luasv::NewTable();
  db->Set("accountMark", "A7K2Q9");
  db->Set("faction", "Horde");
  auto chains = luasv::NewTable();
  auto records = luasv::NewTable();
  std::vector<const Row*> byID;
  for (const Row& r : rows) byID.push_back(&r);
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
    chains->Set(r->origin, r->seq);
  }
  db->Set("chains", chains);
  db->Set("records", records);
  auto text = luasv::Emit({{"OstrelDB", db}});
  return text ? *text : std::string();
}

}  // namespace

std::string Generate(const Options& opt) {
  std::vector<Row> rows = makeRows(opt);
  return opt.style == Style::Game ? generateGame(opt, rows) : generateEmit(rows);
}

}  // namespace ostrel::gensv
