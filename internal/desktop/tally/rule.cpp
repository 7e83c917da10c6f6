// The combat tally's rule (see rule.h): cursors, flush points and finished marks, the maker of a
// log's rows, and the choice of the logs a start reads.
#include "internal/desktop/tally/rule.h"

#include <algorithm>
#include <tuple>

namespace ostrel::desktop::detail {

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

logChoice chooseLogs(std::vector<listedLog> logs, int64_t latestNs, std::optional<int64_t> sinceNs,
                     const std::function<std::optional<bool>(const listedLog&)>& finished) {
  logChoice out;
  // Name order: the older logs of one time are read in it.
  std::sort(logs.begin(), logs.end(),
            [](const listedLog& a, const listedLog& b) { return a.path < b.path; });
  const listedLog* best = newestOf(logs, latestNs);
  if (!best) return out;
  out.newest = best->path;
  std::vector<const listedLog*> older;
  for (const listedLog& l : logs) {
    if (&l == best) continue;
    const std::optional<bool> done = finished(l);
    if (done == true) continue;
    if (done == false || (sinceNs && l.mtimeNs > *sinceNs)) older.push_back(&l);
  }
  std::stable_sort(older.begin(), older.end(),
                   [](const listedLog* a, const listedLog* b) { return a->mtimeNs < b->mtimeNs; });
  for (const listedLog* l : older) out.older.push_back(l->path);
  return out;
}

}  // namespace ostrel::desktop::detail
