// The per-minute PvP tally: damage players deal to players of the other faction and healing
// given to allies under attack, summed per logging player, player, zone and minute.
//
// Rows stay until the owner takes them: a read may span hours of log before the owner takes
// the finished minutes, and none of them may be lost. The owner takes rows after every read,
// which bounds the map.
#include <algorithm>

#include "internal/combatlog/parser_state.h"

namespace ostrel::combatlog {
namespace {

constexpr int64_t kAttackedWindow = 30 * kSecond;
constexpr int64_t kRowCap = 60000;

bool isPlayer(std::string_view guid) { return guid.starts_with("Player-"); }

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
int64_t satSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

void Parser::State::tallyTime(int64_t t) {
  int64_t m = unixMinute(t);
  if (minute >= m) return;
  minute = m;
  std::erase_if(attackedUnits, [&](Unit* u) {
    if (!olderThan(t, u->attacked, kAttackedWindow)) return false;
    u->attacked = kNone;
    u->inAttackedList = false;
    return true;
  });
}

void Parser::State::tallyLine(std::string_view event, size_t b, int64_t t, int64_t srcFlags, int64_t dstFlags) {
  const std::string_view source = fields[1], dest = fields[5];
  if (me.empty() || fields.size() <= b + 21 || !isPlayer(dest)) return;
  auto amount = readInt(fields[b + 19]);
  if (!amount) return;
  int64_t over = readInt(fields[b + 21]).value_or(0);

  if (isDamage(event) && event != "ENVIRONMENTAL_DAMAGE") {
    std::string_view dealer = isPlayer(source) ? source : ownerOf(source);
    if (!isPlayer(dealer) || !opposite(srcFlags, dstFlags)) return;
    markAttacked(get(dest), t);
    addTally(dealer, srcFlags, t, satSub(*amount, std::max<int64_t>(0, over)), 0);
  } else if (event == "SPELL_HEAL" || event == "SPELL_PERIODIC_HEAL") {
    if (!isPlayer(source) || source == dest || !sameSide(srcFlags, dstFlags)) return;
    const Unit* d = find(dest);
    if (d == nullptr || !within(t, d->attacked, kAttackedWindow)) return;
    addTally(source, srcFlags, t, 0, satSub(*amount, over));
  } else {
    return;
  }
  addTally(dest, dstFlags, t, 0, 0);
}

void Parser::State::addTally(std::string_view guid, int64_t lineFlags, int64_t t, int64_t damage, int64_t healing) {
  if (zone.empty()) return;
  TallyKeyView key{me, guid, zone, unixMinute(t)};
  auto it = tally.find(key);
  if (it == tally.end()) {
    it = tally.emplace(TallyKey{std::string(key.me), std::string(key.guid), std::string(key.zone), key.minute},
                       TallyFigures{})
             .first;
  }
  TallyFigures& fig = it->second;
  const Unit* u = find(guid);
  if (u != nullptr) {
    std::string_view name = firstName(u->name);
    if (!name.empty() && fig.name != name) fig.name.assign(name);
  }
  fig.friendly = (u && u->hasFlags && (u->flags & kFlagReaction)) ? (u->flags & kFlagFriendly) != 0
                                                                   : (lineFlags & kFlagFriendly) != 0;
  fig.damage = satAdd(fig.damage, std::max<int64_t>(0, damage));
  fig.healing = satAdd(fig.healing, std::max<int64_t>(0, healing));
}

std::vector<TallyRow> Parser::State::takeTally(bool all) {
  struct Sorted {
    std::string order;  // Me + GUID + Zone
    TallyRow row;
  };
  std::vector<Sorted> rows;
  for (auto it = tally.begin(); it != tally.end();) {
    if (!all && it->first.minute >= minute) {
      ++it;
      continue;
    }
    auto node = tally.extract(it++);
    TallyKey& k = node.key();
    TallyFigures& v = node.mapped();
    Sorted s;
    s.order = k.me + k.guid + k.zone;
    s.row = TallyRow{std::move(k.me), std::move(k.guid), std::move(v.name), v.friendly, std::move(k.zone),
                     k.minute,        std::min(v.damage, kRowCap), std::min(v.healing, kRowCap)};
    rows.push_back(std::move(s));
  }
  std::sort(rows.begin(), rows.end(), [](const Sorted& a, const Sorted& b) {
    return a.row.Minute != b.row.Minute ? a.row.Minute < b.row.Minute : a.order < b.order;
  });
  std::vector<TallyRow> out;
  out.reserve(rows.size());
  for (Sorted& s : rows) out.push_back(std::move(s.row));
  return out;
}

std::vector<TallyRow> Parser::TakeTally() { return state().takeTally(false); }
std::vector<TallyRow> Parser::FlushTally() { return state().takeTally(true); }

}  // namespace ostrel::combatlog
