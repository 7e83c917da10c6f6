// Following the game's Logs/General.log: the reader that takes its new complete lines each pass,
// the live records (kind R) and point presences (kind P) read from the addon's tagged lines, the
// presences merged into the accounts, and the upload of the live records.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/file.h"
#include "internal/base/folder.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/livelog_internal.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/desktop/upload_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {
namespace detail {
namespace {

// The decimal text of v as the addon writes a sequence number: no sign for positives, no
// leading zeros.
std::string decimal(int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

const std::set<std::string_view> kLiveKinds = {"kill", "death", "assist"};

}  // namespace

std::optional<liveRecord> parseLiveRecord(std::string_view line) {
  auto body = bodyAfter(line, kTagR);
  if (!body) return std::nullopt;
  return parseLiveRecordBody(*body);
}

std::optional<liveRecord> parseLiveRecordBody(std::string_view body) {
  size_t blank = body.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view mark = body.substr(0, blank), q = body.substr(blank + 1);
  if (mark.empty() || mark.size() > 32 || mark.find('|') != std::string_view::npos)
    return std::nullopt;
  if (q.find(' ') != std::string_view::npos) return std::nullopt;

  record::Record r;
  std::optional<std::string> id;
  std::optional<int64_t> seq, t;
  bool haveHash = false;
  while (true) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = item.substr(0, eq);
    auto value = percentDecode(item.substr(eq + 1));
    if (!value) return std::nullopt;
    if (key == "k") {
      r.Kind = std::move(*value);
    } else if (key == "i") {
      id = std::move(*value);
    } else if (key == "o") {
      r.Origin = std::move(*value);
    } else if (key == "p") {
      r.Prev = std::move(*value);
    } else if (key == "h") {
      r.Hash = std::move(*value);
      haveHash = true;
    } else if (key == "s") {
      seq = parseSigned(*value);
      if (!seq) return std::nullopt;
    } else if (key == "t") {
      t = parseSigned(*value);
      if (!t) return std::nullopt;
    } else if (key.starts_with("d.")) {
      auto name = percentDecode(key.substr(2));
      if (!name || name->empty() || value->empty()) return std::nullopt;
      std::string_view rest = std::string_view(*value).substr(1);
      switch ((*value)[0]) {
        case 'b':
          r.Data[*name] = rest == "true";
          break;
        case 'n': {
          // A number in decimal; hex forms, infinities and NaN are not numbers of a record.
          if (rest.find_first_of("xXpP") != std::string_view::npos) return std::nullopt;
          auto v = base::ParseDouble(rest);
          if (!v || !std::isfinite(*v)) return std::nullopt;
          r.Data[*name] = *v;
          break;
        }
        case 's':
          r.Data[*name] = std::string(rest);
          break;
        default:
          return std::nullopt;
      }
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  if (!seq || !t || !kLiveKinds.contains(r.Kind) || r.Origin.empty()) return std::nullopt;
  r.Seq = *seq;
  r.T = *t;
  if (!id || *id != r.Origin + ":" + decimal(r.Seq)) return std::nullopt;
  r.ID = std::move(*id);
  if (!haveHash || r.Hash.empty() || r.Hash != record::AddonHash(r)) return std::nullopt;
  return liveRecord{std::string(mark), std::move(r)};
}

std::optional<livePresence> parseLive(std::string_view line) {
  auto body = bodyAfter(line, kTagP);
  if (!body) return std::nullopt;
  return parseLiveBody(*body);
}

std::optional<livePresence> parseLiveBody(std::string_view body) {
  std::string_view f[8];
  std::string_view rest = body;
  for (int i = 0; i < 7; ++i) {
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    f[i] = rest.substr(0, blank);
    rest.remove_prefix(blank + 1);
  }
  f[7] = rest;
  std::string_view mark = f[0];
  if (mark.empty() || mark.size() > 32 || mark.find('|') != std::string_view::npos)
    return std::nullopt;
  auto slot = parseSigned(f[2]);
  auto count = parseSigned(f[3]);
  if (!slot || !count) return std::nullopt;
  std::string_view layer = f[5] == "-" ? std::string_view() : f[5];
  auto [p, ok] = checkPresence(f[6], f[7], f[4], f[1], *slot, *count, layer);
  if (!ok) return std::nullopt;
  std::string key = p.P + ":" + decimal(p.S) + ":" + p.G;
  return livePresence{std::string(mark), std::move(key), std::move(p)};
}

namespace {

// Where the tags' common prefix next occurs in data from `from` on, or npos: a search for its
// first byte (rare in the game's own lines) and a comparison of the rest.
size_t findPrefix(std::string_view data, size_t from) {
  const size_t n = kTagPrefix.size();
  const char* p = data.data() + from;
  const char* end = data.data() + data.size();
  while (size_t(end - p) >= n) {
    p = static_cast<const char*>(memchr(p, kTagPrefix[0], size_t(end - p) - n + 1));
    if (!p) break;
    if (memcmp(p, kTagPrefix.data(), n) == 0) return size_t(p - data.data());
    ++p;
  }
  return std::string_view::npos;
}

}  // namespace

// A line of a mark whose waiting list is full can add nothing, so the record's checks (its hash
// above all) are not worth making.
bool liveLog::recordsFull(std::string_view body) const {
  size_t blank = body.find(' ');
  if (blank == std::string_view::npos) return false;
  auto it = records.find(std::string(body.substr(0, blank)));
  return it != records.end() && it->second.size() >= kLiveRecordsPerMark;
}

void liveLog::fileLines(std::string_view chunk) {
  int64_t highest = 0;
  bool anyPresence = false;
  const char* data = chunk.data();
  size_t pos = 0;
  while (pos < chunk.size()) {
    // Only lines holding the tag's common part can be the addon's; the search runs over the
    // whole chunk, so untagged lines cost no more than the scan.
    size_t at = findPrefix(chunk, pos);
    if (at == std::string_view::npos) break;
    size_t start = pos;
    if (const void* nl = memrchr(data + pos, '\n', at - pos))
      start = static_cast<const char*>(nl) - data + 1;
    size_t end = chunk.size();
    if (const void* nl = memchr(data + at, '\n', chunk.size() - at))
      end = static_cast<const char*>(nl) - data;
    std::string_view line = chunk.substr(start, end - start);
    pos = end + 1;

    const lineTags tags = findTags(line, at - start);
    if (wars.read(line, tags)) continue;
    if (tags.has(lineTags::R)) {
      std::string_view body = tags.body(line, lineTags::R);
      // A line that also holds a P tag must still be tried as R first: only a refused R line
      // goes on to the presence reader.
      if (!tags.has(lineTags::P) && recordsFull(body)) continue;
      if (auto lr = parseLiveRecordBody(body)) {
        auto& waiting = records[lr->mark];
        if (waiting.size() < kLiveRecordsPerMark)
          waiting.push_back(std::make_shared<const record::Record>(std::move(lr->rec)));
        continue;
      }
    }
    if (!tags.has(lineTags::P)) continue;
    if (auto lp = parseLiveBody(tags.body(line, lineTags::P))) {
      auto& held = byMark[lp->mark];
      auto it = held.find(lp->key);
      if (it == held.end() || it->second.C < lp->p.C ||
          (it->second.C == lp->p.C && !lp->p.Layer.empty()))
        held[lp->key] = lp->p;
      highest = std::max(highest, lp->p.S);
      anyPresence = true;
    }
  }
  if (!anyPresence) return;
  for (auto& [mark, held] : byMark)
    std::erase_if(held, [&](const auto& kv) { return kv.second.S < highest - kPresenceSlotsKept; });
}

liveRead liveLog::read(const base::Folder& logs, const std::string& name, const base::Logger& log) {
  const std::string path = logs.PathOf(name);
  logFile f(logs, name);
  if (!f.ok()) {
    // A FIFO or a device in its place is never read (it could block or never end).
    if (f.notRegular() && !notRegularWarned) {
      log.Warn("General.log: not a regular file; not read", {{"file", path}});
      notRegularWarned = true;
    }
    return liveRead::caughtUp;
  }
  const int64_t size = f.size();

  std::string headNow = f.head(kLiveHead);
  if (size < offset || headNow != head) {
    // A shorter file, or one whose first bytes changed: a new log, read from its start.
    restart();
    head = std::move(headNow);
  }
  if (size <= offset) return liveRead::caughtUp;

  const size_t limit = readMax;
  // What this read leaves of the file for the next (each such read consumes something: a full
  // chunk either holds a line end or is skipped whole).
  const bool more = size - offset > int64_t(limit);
  // One read of the whole chunk: the presences are pruned once over all of it.
  readResult r = reader.read(
      f.fd(), *this,
      {.most = std::min<int64_t>(size - offset, int64_t(limit)), .line = limit, .step = limit},
      [&](std::string_view lines, int64_t) REQUIRES(theEngine) {
        fileLines(lines);
        return true;
      });
  if (r.failed) return liveRead::caughtUp;
  if (r.overlongAt >= 0) {
    // A line longer than one read: skipped, so that the lines after it are still read.
    log.Warn("skipping an overlong line in General.log",
             {{"offset", r.overlongAt}, {"limit", int64_t(limit)}});
  }
  return more ? liveRead::more : liveRead::caughtUp;
}

}  // namespace detail

detail::liveRead detail::liveSteps::readLiveLog() {
  if (app_.cfg.GameDir.empty()) return detail::liveRead::caughtUp;
  wars.log = app_.log.get();
  // Logs/General.log as the game names it, in whatever case the folder has on disk, below the
  // game folder held and opened relative to it; a link the link rule refuses, on the way or in
  // the file's place, is not followed, and the pass skips the file as a missing one.
  auto logs = app_.gameSub("Logs");
  if (!logs) return detail::liveRead::caughtUp;
  auto name = logs->Entry("General.log");
  if (!name) return detail::liveRead::caughtUp;
  return read(*logs, *name, *app_.log);
}

void detail::liveSteps::mergeLivePresences(const std::vector<AccountPtr>& accs) {
  for (const AccountPtr& acc : accs) {
    Account::Impl& a = acc->impl();
    if (a.mark.empty()) continue;
    auto it = byMark.find(a.mark);
    if (it == byMark.end()) continue;
    for (const auto& [key, p] : it->second) {
      auto have = a.readings.presence.find(key);
      if (have == a.readings.presence.end() || have->second.C < p.C) a.readings.presence[key] = p;
    }
  }
}

void detail::liveSteps::uploadLiveRecords(const base::Context& ctx,
                                          const std::vector<AccountPtr>& accs) {
  for (const AccountPtr& acc : accs) {
    Account::Impl& a = acc->impl();
    if (a.mark.empty() || a.needsLogin || !a.client) continue;
    auto it = records.find(a.mark);
    if (it == records.end() || it->second.empty()) continue;

    std::set<std::string> own;
    if (auto chars = wowpath::Characters(app_.game(), a.name))
      own.insert(chars->begin(), chars->end());
    std::vector<apiclient::Item> items;
    std::set<std::string_view> taken;  // a line read twice (the log read again) is sent once
    for (const record::RecordPtr& r : it->second) {
      if (a.st.Done(r->ID) || !taken.insert(r->ID).second) continue;
      items.push_back(apiclient::Item{r, false, own.contains(r->Origin)});
    }
    if (items.empty()) {
      records.erase(it);
      continue;
    }
    // Another process on the same data folder may be sending this account's live records too
    // (it reads the same General.log): the two take turns (upload_internal.h), so a record the
    // other one sent is left out. The waiting list holds at most one batch.
    bool failed = false;
    auto turn = detail::uploadMarked(
        a.st, items, detail::kUploadBatch, detail::recordKey,
        [&](detail::uploadBatch<apiclient::Item>& b) REQUIRES(detail::theEngine) {
          auto res = a.client->Upload(ctx, b.items);
          if (!res) {
            failed = true;
            if (base::Is(res.error(), apiclient::ErrSignInFirst)) {
              a.needsLogin = true;
              a.publish();
            } else {
              app_.log->Warn("live records not sent", {{"account", a.name}, {"err", res.error()}});
            }
            return detail::batchEnd::stop;
          }
          detail::markRecords(b, *res, "sent live");
          if (auto s = a.st.Save(); !s)
            app_.log->Warn("saving the account's state", {{"account", a.name}, {"err", s.error()}});
          a.publish();
          return detail::batchEnd::next;
        });
    if (!turn) {
      app_.log->Warn("upload lock", {{"account", a.name}, {"err", turn.error()}});
      continue;
    }
    if (failed) continue;
    records.erase(it);
  }
}

}  // namespace ostrel::desktop
