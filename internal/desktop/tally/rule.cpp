// The combat tally's rule (see rule.h): identities, cursors, flush points, the making and
// finishing of marks, the maker of a log's rows, the choice of the logs a start reads, the
// watermark and the plan of an upload's requests.
#include "internal/desktop/tally/rule.h"

#include <sodium.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "internal/record/record.h"

namespace ostrel::desktop::detail {

std::string tallyHead(std::string_view first) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(first.data()), first.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof h);
  for (unsigned char c : h) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string legacyTallyHead(std::string_view first) { return record::Adler32Hex(first); }

bool isLegacyHead(std::string_view head) { return head.size() == 8; }

bool advanceCursor(state::TallyMark& m, const std::string& me, tallyPlace at,
                   const std::string& row) {
  if (cursorCovers(cursorOf(m, me), at, row)) return false;
  m.Apart.insert_or_assign(me, state::TallySpot{at.first, at.second, row});
  return true;
}

std::vector<int64_t> flushPoints(const state::TallyMark& m) {
  // A cursor at a flushed place was set by a reader that closed the open minutes there: earlier
  // marks kept their flush points only so.
  std::vector<int64_t> out = m.Flushes;
  if (m.Flushed) out.push_back(m.Offset);
  for (const auto& [me, c] : m.Apart)
    if (c.Flushed) out.push_back(c.Offset);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool addFlushPoint(state::TallyMark& m, int64_t at) {
  auto it = std::lower_bound(m.Flushes.begin(), m.Flushes.end(), at);
  if (it != m.Flushes.end() && *it == at) return false;
  m.Flushes.insert(it, at);
  return true;
}

bool markFits(const state::TallyMark& m, int64_t size) {
  if (m.Offset > size || m.Read > size) return false;
  for (const auto& [me, c] : m.Apart)
    if (c.Offset > size) return false;
  return std::all_of(m.Flushes.begin(), m.Flushes.end(), [&](int64_t f) { return f <= size; });
}

bool markFinished(const state::TallyMark& m, int64_t size,
                  const std::function<bool(std::string_view me)>& mine) {
  if (m.Read < size || !markFits(m, size)) return false;
  const std::vector<int64_t> flushes = flushPoints(m);
  if (flushes.empty() || flushes.back() != size) return false;
  const tallyPlace end{size, true};
  if (!cursorCovers({m.Offset, m.Flushed, m.Row}, end, "")) return false;
  for (const auto& [me, c] : m.Apart)
    if (mine(me) && !cursorCovers(c, end, "")) return false;
  return true;
}

state::TallyMark shorterMark(std::string head, int64_t size, int64_t nowUnix) {
  state::TallyMark m;
  m.Head = std::move(head);
  m.Offset = size;
  m.Flushed = true;
  m.At = nowUnix;
  m.Cut = nowUnix;
  m.Flushes = {size};
  return m;
}

const state::TallyMark* markOf(const state::State& st, const tallySource& src) {
  auto m = st.CombatTally.find(src.file);
  return m != st.CombatTally.end() && m->second.Head == src.head ? &m->second : nullptr;
}

state::TallyMark& markFor(state::State& st, const tallySource& src, int64_t nowUnix,
                          int64_t writtenNs) {
  auto m = st.CombatTally.find(src.file);
  if (m == st.CombatTally.end() || m->second.Head != src.head) {
    state::TallyMark fresh;
    fresh.Head = src.head;
    fresh.At = nowUnix;
    st.MarkTally(src.file, std::move(fresh));
    m = st.CombatTally.find(src.file);
  }
  m->second.Written = std::max(m->second.Written, writtenNs);
  return m->second;
}

bool finishMark(state::TallyMark& m, int64_t size, int64_t nowUnix,
                const std::function<bool(std::string_view me)>& mine,
                const std::function<bool(std::string_view me)>& unknown,
                const std::set<std::string, std::less<>>& players) {
  if (markFinished(m, size, mine)) return false;
  const state::TallySpot before{m.Offset, m.Flushed, m.Row};
  for (const std::string& me : players)
    if (unknown(me) && !m.Apart.contains(me)) m.Apart.emplace(me, before);
  for (auto it = m.Apart.begin(); it != m.Apart.end();)
    it = mine(it->first) ? m.Apart.erase(it) : std::next(it);
  m.Offset = size;
  m.Flushed = true;
  m.Row.clear();
  addFlushPoint(m, size);
  m.At = nowUnix;
  return true;
}

state::TallyMark sentMark(std::string head, int64_t end, int64_t nowUnix) {
  state::TallyMark m = shorterMark(std::move(head), end, nowUnix);
  m.Cut = 0;
  m.Read = end;
  return m;
}

void tallyMaker::afterLine(combatlog::Parser& p, int64_t end,
                           const std::function<taker(tallyPlace)>& to) {
  const base::WallTime t = p.At();
  if (t == base::WallTime()) return;  // no dated line yet
  const int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const int64_t minute = s / 60;
  if (minute <= minute_) return;
  const bool first = minute_ == INT64_MIN;
  minute_ = minute;
  // The first dated line closes nothing: no row is open before it.
  if (!first) p.TakeTally(to({end, false}));
}

void tallyMaker::flush(combatlog::Parser& p, int64_t at,
                       const std::function<taker(tallyPlace)>& to) {
  p.FlushTally(to({at, true}));
}

const listedLog* newestOf(const std::vector<listedLog>& logs, int64_t latestNs) {
  const listedLog* best = nullptr;
  for (bool ahead : {false, true}) {
    for (const listedLog& l : logs)
      if ((l.mtimeNs > latestNs) == ahead &&
          (!best || std::tie(l.mtimeNs, best->path) > std::tie(best->mtimeNs, l.path)))
        best = &l;
    if (best) break;  // a log dated ahead is the newest only when every log is
  }
  return best;
}

int64_t heldWatermark(int64_t stored, int64_t nowNs) { return std::min(stored, nowNs); }

namespace {

// The account's mark of the listed log (null: none).
const state::TallyMark* markOfListed(const accountLogs& a, const listedLog& l) {
  if (!a.marks || l.head.empty()) return nullptr;
  auto m = a.marks->find(l.name());
  return m != a.marks->end() && m->second.Head == l.head ? &m->second : nullptr;
}

}  // namespace

bool logDone(const accountLogs& a, const listedLog& l, const std::vector<listedLog>& listing) {
  // A mark says how far its log went, wherever the log's time lies.
  if (const state::TallyMark* m = markOfListed(a, l)) return markFinished(*m, l.size, a.mine);
  if (l.mtimeNs < a.watermark) return true;
  if (!l.head.empty())
    for (const listedLog& o : listing)
      if (&o != &l && o.head == l.head && o.mtimeNs < a.watermark) return true;  // a copy
  return false;
}

logChoice chooseLogs(std::vector<listedLog> logs, int64_t latestNs,
                     const std::function<bool(const listedLog&)>& done) {
  logChoice out;
  // Name order: the older logs of one time are read in it.
  std::sort(logs.begin(), logs.end(),
            [](const listedLog& a, const listedLog& b) { return a.path < b.path; });
  const listedLog* best = newestOf(logs, latestNs);
  if (!best) return out;
  out.newest = best->path;
  std::vector<const listedLog*> older;
  for (const listedLog& l : logs)
    if (&l != best && !done(l)) older.push_back(&l);
  std::stable_sort(older.begin(), older.end(),
                   [](const listedLog* a, const listedLog* b) { return a->mtimeNs < b->mtimeNs; });
  for (const listedLog* l : older) out.older.push_back(l->path);
  return out;
}

watermarkMove moveWatermark(const std::vector<listedLog>& listing, const std::string& newest,
                            const accountLogs& a, int64_t nowNs) {
  watermarkMove out{a.watermark, {}};
  std::vector<const listedLog*> byTime;
  for (const listedLog& l : listing) byTime.push_back(&l);
  std::stable_sort(byTime.begin(), byTime.end(),
                   [](const listedLog* x, const listedLog* y) { return x->mtimeNs < y->mtimeNs; });
  // Never past the time a log not finished was written at when its mark was last set (its own
  // time may have been set back since): the mark must stay.
  int64_t limit = nowNs;
  for (const listedLog& l : listing)
    if (const state::TallyMark* m = markOfListed(a, l); m && !markFinished(*m, l.size, a.mine))
      limit = std::min(limit, std::max(m->Written, l.mtimeNs));
  for (size_t i = 0; i < byTime.size();) {
    const int64_t t = byTime[i]->mtimeNs;
    size_t j = i;
    bool finished = true;
    for (; j < byTime.size() && byTime[j]->mtimeNs == t; ++j)
      finished = finished && byTime[j]->path != newest && logDone(a, *byTime[j], listing);
    if (t >= out.watermark) {
      // Past the clock, a log's time says nothing of what was written before it.
      if (!finished || t >= limit) break;
      out.watermark = t + 1;
    }
    i = j;
  }
  if (a.marks)
    for (const auto& [name, m] : *a.marks) {
      bool there = false;
      std::optional<int64_t> behind;
      for (const listedLog& l : listing) {
        if (l.head.empty() || l.head != m.Head) continue;
        there = true;
        if (l.name() == name && l.mtimeNs < out.watermark && markFinished(m, l.size, a.mine))
          behind = l.mtimeNs;
      }
      if (behind)
        out.letGo.emplace_back(name, *behind);
      else if (!there)
        out.letGo.emplace_back(name, 1);
    }
  return out;
}

earlierWatermark watermarkOfEarlier(const std::vector<listedLog>& listing, int64_t since,
                                    const accountLogs& a) {
  earlierWatermark out{since, {}};
  for (const listedLog& l : listing)
    if (const state::TallyMark* m = markOfListed(a, l); m && !markFinished(*m, l.size, a.mine))
      out.watermark = std::min(out.watermark, l.mtimeNs);
  for (const listedLog& l : listing) {
    if (l.mtimeNs < out.watermark || l.mtimeNs >= since || l.head.empty()) continue;
    bool named = false;
    if (a.marks)
      for (const auto& [name, m] : *a.marks) named = named || m.Head == l.head;
    if (!named) out.unread.push_back(&l);
  }
  return out;
}

std::vector<tallyRequest> planTally(
    std::vector<pendingTally> rows, size_t most,
    const std::function<std::optional<state::TallySpot>(const tallySource&, std::string_view me)>&
        cursor) {
  struct keyedRow {
    std::string key;
    pendingTally row;
  };
  std::vector<keyedRow> keyed;
  keyed.reserve(rows.size());
  for (pendingTally& r : rows) {
    std::string key = r.key();
    keyed.push_back({std::move(key), std::move(r)});
  }
  // By log (its identity, rows of no log first), character, place and row key.
  auto order = [](const keyedRow& x, const keyedRow& y) {
    const tallyTake &a = *x.row.take, &b = *y.row.take;
    if (bool(a.from) != bool(b.from)) return !a.from;
    if (a.from && !a.from->same(*b.from)) return *a.from < *b.from;
    if (a.me != b.me) return a.me < b.me;
    if (a.place() != b.place()) return a.place() < b.place();
    return x.key < y.key;
  };
  std::stable_sort(keyed.begin(), keyed.end(), order);
  std::vector<tallyRequest> out;
  std::optional<state::TallySpot> at;  // the cursor of the character's rows so far
  const tallyTake* last = nullptr;     // the take of the row before
  bool open = false;                   // whether out's last request is of this character and log
  for (keyedRow& k : keyed) {
    const tallyTake& t = *k.row.take;
    const bool next = !last || last->me != t.me || bool(last->from) != bool(t.from) ||
                      (t.from && !last->from->same(*t.from));
    last = &t;
    if (next) {
      at = t.from ? cursor(*t.from, t.me) : std::nullopt;
      open = false;
    }
    if (at && cursorCovers(*at, t.place(), k.key)) continue;  // went, or made twice
    if (!open || out.back().rows.size() >= most) {
      out.push_back({t.from, t.me, {}, t.place(), k.key});
      open = true;
    }
    tallyRequest& req = out.back();
    req.at = t.place();
    req.row = k.key;
    req.rows.push_back(std::move(k.row));
    at = state::TallySpot{t.place().first, t.place().second, k.key};
  }
  return out;
}

}  // namespace ostrel::desktop::detail
