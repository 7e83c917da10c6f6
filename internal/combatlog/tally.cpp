// The per-minute PvP tally: damage players deal to players of the other faction and healing
// given to allies under attack, summed per logging player, player, zone and minute.
//
// Rows stay until the owner takes them: a read may span hours of log before the owner takes
// the finished minutes, and none of them may be lost. The owner takes rows after every read,
// which bounds the map.
#include <algorithm>
#include <array>
#include <cstring>

#include "internal/combatlog/parser_internal.h"

namespace ostrel::combatlog {

int CompareTallyKeys(const std::array<std::string_view, 3>& a,
                     const std::array<std::string_view, 3>& b) {
  size_t ia = 0, ib = 0, oa = 0, ob = 0;
  while (true) {
    while (ia < 3 && oa == a[ia].size()) ia++, oa = 0;
    while (ib < 3 && ob == b[ib].size()) ib++, ob = 0;
    if (ia == 3 || ib == 3) return (ia == 3 ? 0 : 1) - (ib == 3 ? 0 : 1);
    size_t k = std::min(a[ia].size() - oa, b[ib].size() - ob);
    if (int c = std::memcmp(a[ia].data() + oa, b[ib].data() + ob, k)) return c;
    oa += k;
    ob += k;
  }
}

namespace detail {
namespace {

constexpr int64_t kAttackedWindow = 30 * kSecond;
constexpr int64_t kRowCap = kTallyRowCap;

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

void ParserState::tallyTime(int64_t t) {
  int64_t m = unixMinute(t);
  if (minute >= m) return;
  minute = m;
  std::erase_if(attackedUnits, [&](UnitEntry* u) {
    if (!olderThan(t, u->attacked, kAttackedWindow)) return false;
    u->attacked = kNone;
    u->inAttackedList = false;
    return true;
  });
}

void ParserState::tallyLine(std::string_view event, const Block& b, int64_t t, int64_t srcFlags,
                            int64_t dstFlags, UnitEntry* src, UnitEntry* dst) {
  const std::string_view source = fields[1], dest = fields[5];
  if (me.empty() || fields.size() <= b.over() || !isPlayer(dest)) return;
  auto amount = readInt(fields[b.amount()]);
  if (!amount) return;
  int64_t over = readInt(fields[b.over()]).value_or(0);
  if (dst == nullptr) dst = &get(dest);  // a player's GUID is never empty

  if (isDamage(event) && event != "ENVIRONMENTAL_DAMAGE") {
    UnitEntry* dealerUnit = src;
    std::string_view dealer = source;
    if (!isPlayer(source)) {
      dealer = ownerOf(source);
      dealerUnit = nullptr;
    }
    if (!isPlayer(dealer) || !opposite(srcFlags, dstFlags)) return;
    markAttacked(*dst, t);
    addTally(dealer, dealerUnit, srcFlags, t, satSub(*amount, std::max<int64_t>(0, over)), 0);
  } else if (isHeal(event)) {
    if (!isPlayer(source) || source == dest || !sameSide(srcFlags, dstFlags)) return;
    if (!within(t, dst->attacked, kAttackedWindow)) return;
    // A negative overheal (the log writes -1 for none) adds nothing, as a negative overkill.
    addTally(source, src, srcFlags, t, 0, satSub(*amount, std::max<int64_t>(0, over)));
  } else {
    return;
  }
  addTally(dest, dst, dstFlags, t, 0, 0);
}

uint32_t ParserState::contextID() {
  if (context < contexts.size() && contexts[context]->me == me && contexts[context]->zone == zone)
    return context;
  auto it = contextIndex.find(TallyContextView{me, zone});
  if (it == contextIndex.end()) {
    it = contextIndex.emplace(TallyContext{me, zone}, static_cast<uint32_t>(contexts.size())).first;
    contexts.push_back(&it->first);
  }
  return context = it->second;
}

void ParserState::sweepContexts() {
  constexpr uint32_t kUnused = UINT32_MAX;
  std::vector<uint32_t> renumber(contexts.size(), kUnused);
  for (const auto& [k, v] : tally) renumber[k.ctx] = 0;
  uint32_t kept = 0;
  for (uint32_t& r : renumber) {
    if (r != kUnused) r = kept++;
  }
  if (kept == contexts.size()) return;
  std::vector<const TallyContext*> left;
  left.reserve(kept);
  for (size_t i = 0; i < contexts.size(); i++) {
    if (renumber[i] == kUnused) continue;
    left.push_back(contexts[i]);
  }
  for (auto it = contextIndex.begin(); it != contextIndex.end();) {
    if (renumber[it->second] == kUnused) {
      it = contextIndex.erase(it);
    } else {
      it->second = renumber[it->second];
      ++it;
    }
  }
  contexts = std::move(left);
  // The entries left carry the old numbers in their keys: move each node over with its new one.
  decltype(tally) moved;
  moved.reserve(tally.size());
  while (!tally.empty()) {
    auto node = tally.extract(tally.begin());
    node.key().ctx = renumber[node.key().ctx];
    moved.insert(std::move(node));
  }
  tally = std::move(moved);
  context = 0;  // only a hint: contextID checks it before use
  tallyGen++;   // the units' cached entries name contexts by their old numbers
}

void ParserState::addTally(std::string_view guid, UnitEntry* u, int64_t lineFlags, int64_t t,
                           int64_t damage, int64_t healing) {
  if (zone.empty()) return;
  const uint32_t ctx = contextID();
  const int64_t m = unixMinute(t);
  if (u == nullptr) u = find(guid);
  TallyFigures* fig;
  if (u && u->tallyFig && u->tallyGen == tallyGen && u->tallyCtx == ctx && u->tallyMinute == m) {
    fig = u->tallyFig;
  } else {
    TallyKeyView key{ctx, m, guid};
    auto it = tally.find(key);
    if (it == tally.end())
      it = tally.emplace(TallyKey{ctx, m, std::string(guid)}, TallyFigures{}).first;
    fig = &it->second;
    if (u) {
      u->tallyFig = fig;
      u->tallyGen = tallyGen;
      u->tallyCtx = ctx;
      u->tallyMinute = m;
    }
  }
  if (u != nullptr) {
    std::string_view name = firstName(u->name);
    if (!name.empty() && fig->name != name) fig->name.assign(name);
  }
  fig->friendly = (u && u->hasFlags && (u->flags & kFlagReaction))
                      ? (u->flags & kFlagFriendly) != 0
                      : (lineFlags & kFlagFriendly) != 0;
  fig->damage = satAdd(fig->damage, std::max<int64_t>(0, damage));
  fig->healing = satAdd(fig->healing, std::max<int64_t>(0, healing));
}

void ParserState::takeTally(bool all, const Parser::TallyTaker& to) {
  // The rows taken leave the table as they are found, so their GUIDs and names are moved into
  // the rows rather than copied, and no second walk of the table erases them.
  using Node = decltype(tally)::node_type;
  std::vector<Node> taken;
  taken.reserve(tally.size());  // at most the whole table, made room for once
  for (auto it = tally.begin(); it != tally.end();) {
    auto next = std::next(it);
    if (all || it->first.minute < minute) taken.push_back(tally.extract(it));
    it = next;
  }
  auto parts = [&](const TallyKey& k) {
    const TallyContext& c = *contexts[k.ctx];
    return std::array<std::string_view, 3>{c.me, k.guid, c.zone};
  };
  std::sort(taken.begin(), taken.end(), [&](const Node& a, const Node& b) {
    const TallyKey& x = a.key();
    const TallyKey& y = b.key();
    if (x.minute != y.minute) return x.minute < y.minute;
    if (x.ctx == y.ctx) {
      // The same player and zone on both sides (nearly every pair in one log): the joined texts
      // differ first inside the GUIDs unless one GUID begins the other.
      const size_t n = std::min(x.guid.size(), y.guid.size());
      if (int c = std::memcmp(x.guid.data(), y.guid.data(), n)) return c < 0;
      if (x.guid.size() == y.guid.size()) return false;
    }
    return CompareTallyKeys(parts(x), parts(y)) < 0;
  });
  to.count(taken.size());
  const TallyContext* told = nullptr;  // the context `where` was last told
  for (Node& n : taken) {
    TallyKey& k = n.key();
    TallyFigures& v = n.mapped();
    const TallyContext& c = *contexts[k.ctx];
    TallyRow r{{}, std::move(k.guid), std::move(v.name),           v.friendly,
               {}, k.minute,          std::min(v.damage, kRowCap), std::min(v.healing, kRowCap)};
    if (to.where) {
      if (told != &c) to.where(c.me, c.zone);
      told = &c;
    } else {
      r.Me = c.me;
      r.Zone = c.zone;
    }
    to.take(std::move(r));
  }
  if (!taken.empty()) {
    tallyGen++;
    taken.clear();  // the nodes go before the contexts they name are swept
    sweepContexts();
  }
}

}  // namespace detail

namespace {

std::vector<TallyRow> takeAll(detail::ParserState& s, bool all) {
  std::vector<TallyRow> out;
  s.takeTally(all, {.count = [&](size_t n) { out.reserve(n); },
                    .take = [&](TallyRow&& r) { out.push_back(std::move(r)); }});
  return out;
}

}  // namespace

std::vector<TallyRow> Parser::TakeTally() { return takeAll(state(), false); }
std::vector<TallyRow> Parser::FlushTally() { return takeAll(state(), true); }
void Parser::TakeTally(const TallyTaker& to) { state().takeTally(false, to); }
void Parser::FlushTally(const TallyTaker& to) { state().takeTally(true, to); }

}  // namespace ostrel::combatlog
