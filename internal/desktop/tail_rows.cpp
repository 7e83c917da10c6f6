// The tail's tally rows: the parser's rows taken into the tail's list at a place of the log,
// each take's logging player and zone kept once for all of its rows and asked once whether they
// were sent, the rows a read staged between takes merged as one take would give them, and the
// list bounded.
#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>

#include "internal/desktop/tail_internal.h"

namespace ostrel::desktop {
namespace {

// Whether two pending rows are of the same logging player, player, zone and minute.
bool sameKey(const detail::pendingTally& a, const detail::pendingTally& b) {
  return a.row.Minute == b.row.Minute && a.take == b.take && a.row.GUID == b.row.GUID;
}

// A row's own figures, its texts moved out of it; its logging player and zone go to its take.
detail::pendingTally::figures figuresOf(combatlog::TallyRow&& r) {
  return {std::move(r.GUID), std::move(r.Name), r.Minute, r.Damage, r.Healing, r.Friendly};
}

// Adds a later part of a row's minute to the row, as the parser adds a line to its entry: the
// figures summed and capped (both parts are, and neither is negative), the name the later part
// saw if it saw one, its side.
void addPart(detail::pendingTally::figures& to, detail::pendingTally::figures&& part) {
  to.Damage = std::min(to.Damage + part.Damage, combatlog::kTallyRowCap);
  to.Healing = std::min(to.Healing + part.Healing, combatlog::kTallyRowCap);
  if (!part.Name.empty()) to.Name = std::move(part.Name);
  to.Friendly = part.Friendly;
}

}  // namespace

namespace detail {

void logTail::roomForTally(size_t n) {
  if (tally.capacity() - tally.size() < n)
    tally.reserve(std::max(tally.size() + n, 2 * tally.capacity()));
}

size_t logTail::boundTally() {
  if (tally.size() <= maxTally) return 0;
  size_t drop = tally.size() - maxTally;
  // The newest go: the oldest are the next to go up, and the marks stay before the dropped ones,
  // which the log still holds (the combatLog holds them back). Rows a failed upload put back at
  // the end are sorted back into the order they were taken in.
  std::stable_sort(tally.begin(), tally.end(), [](const pendingTally& a, const pendingTally& b) {
    const tallyTake &x = *a.take, &y = *b.take;
    return std::tie(x.read, x.at, x.flushed) < std::tie(y.read, y.at, y.flushed);
  });
  const auto from = tally.end() - ptrdiff_t(drop);
  overflow.insert(overflow.end(), std::make_move_iterator(from),
                  std::make_move_iterator(tally.end()));
  tally.erase(from, tally.end());
  return drop;
}

// One take's rows on their way into the list: each logging player and zone among them gets its
// tallyTake once, with `sent` asked once for all of its rows.
class logTail::tallyTaking {
 public:
  tallyTaking(logTail& t, base::WallTime read, int64_t at, bool flushed,
              const std::function<bool(const pendingTally&)>& sent)
      : t_(t), read_(read), at_(at), flushed_(flushed), sent_(sent) {}

  // The rows from here on are of this player and zone.
  void where(const std::string& me, const std::string& zone) REQUIRES(theEngine) {
    for (size_t i = 0; i < takes_.size(); i++) {
      if (takes_[i].take->me == me && takes_[i].take->zone == zone) {
        cur_ = i;
        return;
      }
    }
    auto take = std::make_shared<tallyTake>(tallyTake{me, zone, read_, t_.source, at_, flushed_});
    take->placed = !t_.ownerKnown || t_.ownerKnown(me);
    if (!t_.players.contains(me)) t_.players.insert(me);
    const bool sent = sent_(pendingTally{{}, take});
    takes_.push_back({std::move(take), sent});
    cur_ = takes_.size() - 1;
  }
  void take(combatlog::TallyRow&& r) REQUIRES(theEngine) {
    const known& k = takes_[cur_];
    if (k.sent) return;
    t_.tally.push_back({figuresOf(std::move(r)), k.take});
  }

 private:
  struct known {
    std::shared_ptr<const tallyTake> take;
    bool sent = false;
  };
  logTail& t_;
  const base::WallTime read_;
  const int64_t at_;
  const bool flushed_;
  const std::function<bool(const pendingTally&)>& sent_;
  std::vector<known> takes_;  // a take holds a few players and zones at most
  size_t cur_ = 0;
};

size_t logTail::keepTally(std::vector<combatlog::TallyRow> rows, int64_t at, bool flushed,
                          base::WallTime read,
                          const std::function<bool(const pendingTally&)>& sent) {
  roomForTally(rows.size());
  tallyTaking to(*this, read, at, flushed, sent);
  for (size_t i = 0; i < rows.size(); i++) {
    combatlog::TallyRow& r = rows[i];
    if (i == 0 || r.Me != rows[i - 1].Me || r.Zone != rows[i - 1].Zone) to.where(r.Me, r.Zone);
    to.take(std::move(r));
  }
  return boundTally();
}

void logTail::stageTally() { stageFrom(false); }

void logTail::stageFrom(bool flush) {
  const int64_t before = stagedLast;  // the latest minute of the steps before
  size_t cur = 0;
  combatlog::Parser::TallyTaker to{
      .count =
          [&](size_t n) REQUIRES(theEngine) {
            // Room for as many rows as the list keeps, once: staging grows over a whole pass.
            if (staged.capacity() - staged.size() < n)
              staged.reserve(
                  std::max({kMaxPendingTally, staged.size() + n, 2 * staged.capacity()}));
          },
      .take =
          [&](combatlog::TallyRow&& r) REQUIRES(theEngine) {
            if (r.Minute <= before) stagedBack = true;
            stagedLast = std::max(stagedLast, r.Minute);
            staged.push_back({figuresOf(std::move(r)), stagedTakes[cur]});
          },
      .where =
          [&](const std::string& me, const std::string& zone) REQUIRES(theEngine) {
            for (cur = 0; cur < stagedTakes.size(); cur++)
              if (stagedTakes[cur]->me == me && stagedTakes[cur]->zone == zone) return;
            stagedTakes.push_back(
                std::make_shared<tallyTake>(tallyTake{me, zone, {}, nullptr, 0, false}));
          }};
  if (flush)
    parser.FlushTally(to);
  else
    parser.TakeTally(to);
}

size_t logTail::closeStaged(bool flush, base::WallTime read,
                            const std::function<bool(const pendingTally&)>& sent) {
  for (const std::shared_ptr<tallyTake>& t : stagedTakes) {
    t->read = read;
    t->from = source;
    t->at = offset;
    t->flushed = flush;
    t->placed = !ownerKnown || ownerKnown(t->me);
    if (!players.contains(t->me)) players.insert(t->me);
  }
  if (stagedBack) {
    // A step took rows of a minute an earlier one had taken rows of too (the log went back in
    // time): one take would have given each row once, with every part of its minute, in the order
    // of minute and joined text. Ties of that text between different rows are broken by player
    // and zone.
    std::stable_sort(
        staged.begin(), staged.end(), [](const pendingTally& a, const pendingTally& b) {
          if (a.row.Minute != b.row.Minute) return a.row.Minute < b.row.Minute;
          if (int c = combatlog::CompareTallyKeys({a.take->me, a.row.GUID, a.take->zone},
                                                  {b.take->me, b.row.GUID, b.take->zone}))
            return c < 0;
          return std::tie(a.take->me, a.take->zone) < std::tie(b.take->me, b.take->zone);
        });
    size_t kept = 0;
    for (size_t i = 0; i < staged.size(); i++) {
      if (kept > 0 && sameKey(staged[kept - 1], staged[i])) {
        addPart(staged[kept - 1].row, std::move(staged[i].row));
        continue;
      }
      if (kept != i) staged[kept] = std::move(staged[i]);
      kept++;
    }
    staged.erase(staged.begin() + ptrdiff_t(kept), staged.end());
  }
  std::vector<const tallyTake*> sentTakes;
  for (const std::shared_ptr<tallyTake>& t : stagedTakes)
    if (sent(pendingTally{{}, t})) sentTakes.push_back(t.get());
  if (!sentTakes.empty())
    std::erase_if(staged, [&](const pendingTally& p) {
      return std::find(sentTakes.begin(), sentTakes.end(), p.take.get()) != sentTakes.end();
    });
  if (tally.empty()) {
    tally.swap(staged);  // the list takes the staged rows' room as it is
  } else {
    roomForTally(staged.size());
    std::move(staged.begin(), staged.end(), std::back_inserter(tally));
  }
  dropStaged();
  return boundTally();
}

void logTail::dropStaged() {
  staged.clear();
  stagedTakes.clear();
  stagedLast = INT64_MIN;
  stagedBack = false;
}

size_t logTail::takeTally(bool flush, const std::function<base::WallTime()>& read,
                          const std::function<bool(const pendingTally&)>& sent) {
  tookAt(flush);
  if (!staged.empty()) {
    stageFrom(flush);
    return closeStaged(flush, read(), sent);
  }
  std::optional<tallyTaking> taking;
  combatlog::Parser::TallyTaker to{
      .count =
          [&](size_t n) REQUIRES(theEngine) {
            if (n == 0) return;
            taking.emplace(*this, read(), offset, flush, sent);
            roomForTally(n);
          },
      .take = [&](combatlog::TallyRow&& r) REQUIRES(theEngine) { taking->take(std::move(r)); },
      .where = [&](const std::string& me, const std::string& zone)
                   REQUIRES(theEngine) { taking->where(me, zone); }};
  if (flush)
    parser.FlushTally(to);
  else
    parser.TakeTally(to);
  return taking ? boundTally() : 0;
}

}  // namespace detail
}  // namespace ostrel::desktop
