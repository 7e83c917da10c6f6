// The tally rows held back: rows of an account's share of a log that had to be dropped unsent
// (the collected rows at their bound during an outage, or not sent within kTallyWait) are not
// lost, since the log still holds them. The account's mark of the log stays before the earliest
// of them, no later row of that share goes up meanwhile (the mark could not tell it from the
// dropped ones), and once nothing of the share waits any more, the log is read again from its
// start: the rows the marks show sent are let go, the others taken again. Rows of a logging
// character no account is known for can't be held so: they go as they always did.
#include <algorithm>
#include <map>
#include <utility>

#include "internal/base/file.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/tail_internal.h"

namespace ostrel::desktop {

const detail::tallyHold* detail::combatLog::holdOf(const Account* acc,
                                                   const detail::tallySource& src) const {
  for (const detail::tallyHold& h : tail.holds)
    if (h.acc == acc && h.src->same(src)) return &h;
  return nullptr;
}

bool detail::combatLog::heldBack(const detail::tallyTake& t, const std::string* key) const {
  if (!t.from || tail.holds.empty()) return false;
  auto id = app_.ids.find(t.me);
  if (id == app_.ids.end() || !id->second.acc) return false;
  const detail::tallyHold* h = holdOf(id->second.acc, *t.from);
  if (!h) return false;
  const detail::tallyPlace at{t.at, t.flushed};
  // A whole take is held when it lies past the hold's place; a row, from the hold's spot on.
  if (!key) return at > h->at;
  return std::tie(at, *key) >= std::tie(h->at, h->row);
}

void detail::combatLog::holdBack(std::vector<detail::pendingTally> dropped, bool overdue) {
  size_t lost = 0;
  std::map<std::string, size_t> heldIn;  // the log's base name: rows held back now
  for (detail::pendingTally& p : dropped) {
    auto id = app_.ids.find(p.take->me);
    const Account* acc = id == app_.ids.end() ? nullptr : id->second.acc;
    if (!p.take->from || !acc) {
      lost++;
      continue;
    }
    const detail::tallyPlace at{p.take->at, p.take->flushed};
    std::string key = state::TallyRowKey(p.take->me, p.take->zone, p.row.Minute, p.row.GUID);
    auto h = std::find_if(tail.holds.begin(), tail.holds.end(), [&](const detail::tallyHold& x) {
      return x.acc == acc && x.src->same(*p.take->from);
    });
    if (h == tail.holds.end()) {
      tail.holds.push_back({p.take->from, acc, at, std::move(key)});
    } else if (std::tie(at, key) < std::tie(h->at, h->row)) {
      h->at = at;
      h->row = std::move(key);
    }
    heldIn[p.take->from->file]++;
  }
  // Rows of a character no account owns go as they always did (unsaid when they waited too long).
  if (lost > 0 && !overdue)
    app_.log->Warn("combat tally rows dropped: too many waiting for upload", {{"rows", lost}});
  for (const auto& [file, rows] : heldIn) {
    if (tail.holdWarned.contains(file)) continue;
    tail.holdWarned.insert(file);
    size_t waiting = 0;
    for (const detail::pendingTally& p : tail.tally)
      if (p.take->from && p.take->from->file == file) waiting++;
    app_.log->Warn(overdue ? "combat tally rows not sent within 2 hours; the log is read again for "
                             "them once the server takes the rows before them"
                           : "combat tally rows dropped: too many waiting for upload; the log is "
                             "read again for them once the rows before them went",
                   {{"file", file}, {"rows", rows}, {"waiting", waiting}});
  }
}

bool detail::combatLog::holdsDrained(const detail::tallySource& src) const {
  bool held = false;
  for (const detail::tallyHold& h : tail.holds) {
    if (!h.src->same(src)) continue;
    held = true;
    for (const detail::pendingTally& p : tail.tally) {
      if (!p.take->from || !p.take->from->same(src)) continue;
      auto id = app_.ids.find(p.take->me);
      if (id != app_.ids.end() && id->second.acc == h.acc) return false;
    }
  }
  return held;
}

void detail::combatLog::forgetLogRows(const detail::tallySource& src) {
  detail::logTail& t = tail;
  std::erase_if(t.holds, [&](const detail::tallyHold& h) { return h.src->same(src); });
  // What is left of the log's rows and deaths comes again with the log's next read from its
  // start (the marks never passed them), so none of it is held twice.
  std::erase_if(t.tally, [&](const detail::pendingTally& p) {
    return p.take->from && p.take->from->same(src);
  });
  for (std::vector<detail::pendingDeath>* deaths : {&t.pending, &t.held})
    std::erase_if(*deaths,
                  [&](const detail::pendingDeath& d) { return d.from && d.from->same(src); });
}

bool detail::combatLog::holdsToRead() const {
  const detail::logTail& t = tail;
  if (t.source && holdsDrained(*t.source)) return true;
  return std::any_of(t.finished.begin(), t.finished.end(),
                     [&](const detail::logTail::finishedLog& f) REQUIRES(detail::theEngine) {
                       return f.source && holdsDrained(*f.source);
                     });
}

void detail::combatLog::readAgainForHolds(const std::string& folder) {
  detail::logTail& t = tail;
  if (t.holds.empty()) return;
  // The followed log: read again from its start once its held-back shares have nothing waiting.
  if (t.source && holdsDrained(*t.source)) {
    app_.log->Info("combat log: reading the log again for the tally rows held back",
                   {{"file", t.file}});
    const detail::tallySource src = *t.source;
    forgetLogRows(src);
    t.startOver();
  }
  // A log finished in this run: read again before the newest, as a start reads an unfinished one.
  for (auto f = t.finished.begin(); f != t.finished.end();) {
    if (!f->source || !holdsDrained(*f->source)) {
      ++f;
      continue;
    }
    const detail::tallySource src = *f->source;
    std::string path = base::JoinPath(folder, src.file);
    app_.log->Info("combat log: reading the log again for the tally rows held back",
                   {{"file", path}});
    forgetLogRows(src);
    f = t.finished.erase(f);
    if (std::find(t.backlog.begin(), t.backlog.end(), path) == t.backlog.end())
      t.backlog.push_back(std::move(path));
  }
}

}  // namespace ostrel::desktop
