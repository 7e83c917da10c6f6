// Uploads whose batches cost real work to make ready (the records' signatures and the request's
// body) with that work for the next batch done on a helper thread while the current batch is out
// and its marks are saved. What goes out, and when, is what uploadMarked does: the same batches
// in the same order, each sent only after the one before it was answered and its marks saved,
// nothing sent after a batch that stopped the upload. The helper only prepares: it reads copies
// of the next batch's items and never the state, and what it made is used only when that batch
// is still what uploadMarked would send (the answer marks only its own batch's items, but an item
// listed twice may have been in it); otherwise, or when the preparing failed, the batch goes out
// unprepared, the ordinary way. On a stop its context is cancelled and its work dropped.
//
//   detail::uploadMarkedAhead(ctx, a.st, items, detail::kUploadBatch, detail::recordKey,
//       [&client](const base::Context& c, const std::vector<apiclient::Item>& batch) {
//         return client.PrepareUpload(c, batch);             // on the helper thread
//       },
//       [&](detail::uploadBatch<apiclient::Item>& b, auto* prepared) {  // null: not prepared
//         auto res = prepared && *prepared ? client.SendUpload(ctx, std::move(**prepared))
//                                          : client.Upload(ctx, b.items);
//         ...                                                 // marks and save, as uploadMarked
//       });
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/desktop/upload_internal.h"

namespace ostrel::desktop::detail {

// The work of one batch, done on a thread of its own. Dropping it (or its destruction) cancels
// the context the work was given and waits for the thread.
template <class P>
class preparing {
 public:
  preparing() = default;
  preparing(const preparing&) = delete;
  preparing& operator=(const preparing&) = delete;
  ~preparing() { drop(); }

  // Runs work(context) on the thread, with a context that ends with parent or on drop.
  template <class Work>
  void start(const base::Context& parent, Work work) {
    drop();
    ctx_ = parent.WithCancel();
    thread_ = std::thread([this, work = std::move(work)]() mutable {
      try {
        done_.emplace(work(*ctx_));
      } catch (...) {  // nothing prepared: the batch goes out the ordinary way
      }
    });
  }
  bool started() const { return thread_.joinable(); }
  // Waits for the work; its result, none when it was not started or threw.
  std::optional<P> take() {
    if (thread_.joinable()) thread_.join();
    return std::exchange(done_, std::nullopt);
  }
  void drop() {
    if (thread_.joinable()) {
      ctx_->Cancel();
      thread_.join();
    }
    done_.reset();
  }

 private:
  std::optional<base::Context> ctx_;
  std::optional<P> done_;
  std::thread thread_;
};

// uploadMarked, with prepare(context, batch items) run on a helper thread for the batch after the
// one being sent. send(batch, prepared) gets a pointer to what prepare returned for exactly that
// batch, or null (the first batch, one whose items changed, a prepare that threw); it sends,
// marks, saves and says whether to go on, as uploadMarked's send does. prepare must touch nothing
// but its arguments and what is safe from any thread, and should end soon once its context has.
template <class T, class Key, class Prepare, class Send>
base::Result<void> uploadMarkedAhead(const base::Context& ctx, state::State& st,
                                     const std::vector<T>& items, size_t batchSize, Key key,
                                     Prepare prepare, Send send) REQUIRES(theEngine) {
  using P = std::invoke_result_t<Prepare&, const base::Context&, const std::vector<T>&>;
  if (!anyUnmarked(st, items, key)) return {};
  auto turn = takeUploadTurn(st);
  if (!turn) return base::Fail(turn.error());
  auto marked = [&](const T& item) { return st.Done(key(item)); };
  uploadBatch<T> b = nextBatch(st, items, 0, batchSize, key);
  std::optional<P> ready;  // b's prepared work, when it was prepared ahead
  while (!b.items.empty()) {
    // The following batch as it stands before b's answer: made ready while b is out. (Declared
    // before the helper, so the helper is joined before the items it reads go.)
    uploadBatch<T> following = nextBatch(st, items, b.next, batchSize, key);
    preparing<P> ahead;
    if (!following.items.empty())
      ahead.start(ctx, [&prepare, &batch = following.items](const base::Context& c) {
        return prepare(c, batch);
      });
    if (send(b, ready ? &*ready : static_cast<P*>(nullptr)) == batchEnd::stop) break;
    ready = ahead.take();
    if (std::any_of(following.items.begin(), following.items.end(), marked)) {
      following = nextBatch(st, items, b.next, batchSize, key);
      ready.reset();
    }
    b = std::move(following);
  }
  return {};
}

}  // namespace ostrel::desktop::detail
