// Uploads of items that are sent once: an account's records, combat-log deaths, live records,
// duels, reports, calling cards and posters are each marked in the account's state (State.Sent,
// under the item's key) once the server answered for them for good, and are never offered again.
//
// Another process on the same data folder (a tray instance beside a console run, or two console
// runs) may be sending the same account's items at the same time. The two take turns under the
// account's upload lock (the state file's path + ".upload", a sibling of the state file's own
// lock and never held by Save): a turn lasts from the choice of the first batch until the last
// batch's marks are saved, and begins by taking in the marks the other process saved, so an item
// that it sent is left out. The lock is taken with engineMu held and never while the status
// mutex or another account's upload lock is held; it is held across the server calls of the
// turn (the other process waits that long).
//
//   detail::uploadMarked(a.st, items, detail::kUploadBatch, detail::recordKey,
//                        [&](detail::uploadBatch<apiclient::Item>& b) {
//                          auto res = a.client->Upload(ctx, b.items);  // only unmarked items
//                          ...                                       // b.Mark(id, "sent")
//                          return detail::batchEnd::next;           // or stop
//                        });
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/flock/flock.h"
#include "internal/protocol/api.h"
#include "internal/state/state.h"

namespace ostrel::desktop::detail {

// Records go up in batches of at most this many.
inline constexpr size_t kUploadBatch = apiclient::kMaxUpload;

// What the step of one batch asks for: the next batch, or the end of the upload.
enum class batchEnd { next, stop };

// How an upload of one kind ended: every item was offered (those that failed wait for a later
// read), or the server's request to slow down cut it short and the rest waits for the next pass.
enum class uploadEnd { finished, cutShort };

// Whether a pass's report upload changed the reports the catch-up file names as received (so the
// file is written again).
enum class receivedChange { unchanged, changed };

// The account's upload lock, held by each kind of upload while it sends; waits for it.
base::Result<flock::Unlock> lockUploads(const state::State& st);

// The account's turn at changing its tally marks: its upload lock (none for a state kept in memory
// only, which no other process shares), the state file read in once it is held. Fails when either
// fails: the marks must then stay as they are.
base::Result<std::optional<flock::Unlock>> markTurn(state::State& st);

// The account's turn: waits for its upload lock, then takes the marks that the state file on
// disk holds into st (a file that can't be read adds none). The lock's error when it can't be
// taken.
base::Result<flock::Unlock> takeUploadTurn(state::State& st);

// One batch of an upload: copies of the items, none of them marked when the batch was made.
template <class T>
class uploadBatch {
 public:
  explicit uploadBatch(state::State& st) : st_(&st) {}

  std::vector<T> items;
  size_t first = 0;  // the place in the upload's list of the batch's first item
  size_t next = 0;   // the place after its last item

  // Whether the batch holds an item under the key.
  bool Holds(std::string_view key) const { return keys_.find(key) != keys_.end(); }
  // Marks the batch's item of the key (nothing is written until the state's Save); false, and
  // nothing marked, for a key that the batch does not hold: an answer marks only what its request
  // sent.
  bool Mark(std::string_view key, std::string_view mark) {
    if (!Holds(key)) return false;
    st_->MarkDone(key, mark);
    return true;
  }
  // Adds an item under its key (nextBatch, as it makes the batch).
  void add(const T& item, std::string key) {
    items.push_back(item);
    keys_.insert(std::move(key));
  }

 private:
  state::State* st_;
  std::set<std::string, std::less<>> keys_;
};

// Whether any of the items holds no mark now: an upload with none locks and sends nothing.
template <class T, class Key>
bool anyUnmarked(const state::State& st, const std::vector<T>& items, Key& key) {
  return std::any_of(items.begin(), items.end(),
                     [&](const T& item) { return !st.Done(key(item)); });
}

// The batch of the next items from `from` on that hold no mark now, at most batchSize of them.
// Every upload makes its batches here (uploadMarked, and uploadMarkedAhead, which must send the
// same batches), so that the two can't choose differently.
template <class T, class Key>
uploadBatch<T> nextBatch(state::State& st, const std::vector<T>& items, size_t from,
                         size_t batchSize, Key& key) {
  uploadBatch<T> b(st);
  size_t next = from;
  for (; next < items.size() && b.items.size() < batchSize; ++next) {
    if (st.Done(key(items[next]))) continue;
    if (b.items.empty()) b.first = next;
    b.add(items[next], std::string(key(items[next])));
  }
  b.next = next;
  return b;
}

// Sends the items in batches of at most batchSize under the account's turn. key gives an item's
// mark key; send sends one batch, marks through it what the answer acknowledged, saves the state
// and says whether to go on. The items are walked once, in order: each batch is made of the next
// items that hold no mark at that moment (the other process's marks taken in), so an item is
// offered at most once, and none that either process marked. Nothing is locked or sent when every
// item is marked already. The error of taking the lock; send's own failures are its own to keep.
// Runs under the engine lock, as every caller's send does.
template <class T, class Key, class Send>
base::Result<void> uploadMarked(state::State& st, const std::vector<T>& items, size_t batchSize,
                                Key key, Send send) REQUIRES(theEngine) {
  if (!anyUnmarked(st, items, key)) return {};
  auto turn = takeUploadTurn(st);
  if (!turn) return base::Fail(turn.error());
  for (uploadBatch<T> b = nextBatch(st, items, 0, batchSize, key); !b.items.empty();
       b = nextBatch(st, items, b.next, batchSize, key)) {
    if (send(b) == batchEnd::stop) break;
  }
  return {};
}

// The mark key of a record (its ID).
inline const std::string& recordKey(const apiclient::Item& it) { return it.Record->ID; }

// Marks every record of a batch that the record endpoint answered: `sent`, or "rejected: " and
// the reason the answer gave for it (the last one for an ID wins). A rejection of a record the
// batch does not hold marks nothing. The records rejected, and the first ID of such a stranger
// (empty: none).
struct recordMarks {
  int64_t rejected = 0;
  std::string stranger;
};
recordMarks markRecords(uploadBatch<apiclient::Item>& b, const protocol::UploadResponse& res,
                        std::string_view sent);
// Adds a batch's counts to the report: sent, the server's three counts and the rejections.
void countUpload(Report& rep, size_t sent, const protocol::UploadResponse& res, int64_t rejected);

// Marks the items of a batch of duels or reports that the answer's results settle: "saved" and
// "duplicate" as themselves, "refused" as "refused" (logged as `refused` with the item's ID and
// the reason); any other word leaves its item for a later offer. A result for an item the batch
// does not hold marks nothing. The items kept (saved or duplicate), those marked, and whether
// the answer named an item that was not sent.
struct resultMarks {
  int kept = 0;
  int marked = 0;
  bool stranger = false;
};
template <class T, class R>
resultMarks markResults(uploadBatch<T>& b, const std::vector<R>& results, const base::Logger& log,
                        std::string_view refused) {
  resultMarks m;
  for (const R& r : results) {
    if (!b.Holds(r.ID)) {
      m.stranger = true;
      continue;
    }
    if (r.Result == "saved" || r.Result == "duplicate") {
      b.Mark(r.ID, r.Result);
      ++m.kept;
      ++m.marked;
    } else if (r.Result == "refused") {
      log.Warn(refused, {{"id", r.ID}, {"reason", r.Reason}});
      b.Mark(r.ID, "refused");
      ++m.marked;
    }
  }
  return m;
}

// What a read left to upload while the server asked us to slow down (an account's, guarded by
// the App's engineMu): the rest is sent at the next pass without reading the file again, unless
// it changed.
struct pendingUploads {
  std::vector<apiclient::Item> records;
  std::vector<protocol::Duel> duels;
  std::set<std::string> names;  // the own character names of that read
  std::vector<posterShot> posters;
  std::vector<cardPick> cards;
};

}  // namespace ostrel::desktop::detail
