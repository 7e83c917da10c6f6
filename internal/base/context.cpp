#include "internal/base/context.h"

#include <pthread.h>

#include <map>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"

namespace ostrel::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace {

using TimePoint = Context::TimePoint;
using TimerKey = std::pair<TimePoint, uint64_t>;

}  // namespace

struct Context::State {
  Mutex mu;  // a leaf lock: guards the fields below it but keep (set before the state is shared)
  CondVar cv;
  bool cancellable = true;                  // set before the state is shared; never changed after
  std::optional<Error> err GUARDED_BY(mu);  // set once, when the context ends; never changed after
  std::optional<TimePoint> deadline GUARDED_BY(mu);
  // This context's own entry in the deadline timer, if any.
  std::optional<TimerKey> timer GUARDED_BY(mu);
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t next_callback GUARDED_BY(mu) = 0;
  std::shared_ptr<void> keep;  // a grace context's callback on the context it outlives

  ~State();

  bool pastDeadline() const REQUIRES(mu) {
    return deadline && std::chrono::steady_clock::now() >= *deadline;
  }
};

namespace {

void endState(const std::shared_ptr<Context::State>& s, const Error& why);

// One thread, started on first use, ends contexts whose own deadline arrives, so that a deadline
// runs OnDone callbacks and reaches children just as Cancel does, even when nobody is looking at
// the context. Entries are removed when their context ends earlier or is destroyed, so the table
// holds only live deadlines. The object is never destroyed: contexts may end during static
// destruction.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = [] {
      auto* timer = new DeadlineTimer();
      // A forked child has no timer thread: the next deadline there starts one. The table's
      // lock is held across the fork so the child never inherits it taken.
      ::pthread_atfork(&beforeFork, &inParent, &inChild);
      return timer;
    }();
    return *t;
  }

  TimerKey Add(TimePoint when, std::weak_ptr<Context::State> s) {
    MutexLock lock(mu_);
    TimerKey key{when, next_++};
    bool earliest = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    } else if (earliest) {
      cv_.NotifyOne();
    }
    return key;
  }

  void Remove(const TimerKey& key) {
    MutexLock lock(mu_);
    entries_.erase(key);
  }

 private:
  DeadlineTimer() = default;

  // The fork handlers take the lock in one function and release it in another, which the
  // analysis can't follow.
  static void beforeFork() NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Lock(); }
  static void inParent() NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Unlock(); }
  static void inChild() NO_THREAD_SAFETY_ANALYSIS {
    // The parent's waiter on the condition variable doesn't exist here.
    new (&Get().cv_) CondVar();
    Get().started_ = false;
    Get().mu_.Unlock();
  }

  void run() {
    UniqueLock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.Wait(lock);
        continue;
      }
      TimePoint next = entries_.begin()->first.first;
      if (std::chrono::steady_clock::now() < next) {
        cv_.WaitUntil(lock, next);
        continue;
      }
      std::weak_ptr<Context::State> due = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
      // End the context without holding the table's lock: ending it removes its own entry and
      // runs callbacks that may create contexts.
      lock.Unlock();
      if (auto s = due.lock()) endState(s, ErrDeadlineExceeded);
      lock.Lock();
    }
  }

  Mutex mu_;  // guards everything below; taken after no Context::State lock
  CondVar cv_;
  std::map<TimerKey, std::weak_ptr<Context::State>> entries_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
};

// Ends `s` and its children, running its callbacks once. The first reason is kept: a context
// that already ended is left alone, and one whose deadline has passed ends with
// ErrDeadlineExceeded whatever the caller asked (the deadline came first; the timer may simply
// not have got to it yet).
void endState(const std::shared_ptr<Context::State>& s, const Error& why) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::optional<TimerKey> timer;
  Error reason = why;
  {
    MutexLock lock(s->mu);
    if (!s->cancellable || s->err) return;
    if (s->pastDeadline()) reason = ErrDeadlineExceeded;
    s->err = reason;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
    timer = std::exchange(s->timer, std::nullopt);
  }
  s->cv.NotifyAll();
  if (timer) DeadlineTimer::Get().Remove(*timer);
  for (auto& [id, fn] : callbacks) fn();
  for (auto& w : children)
    if (auto c = w.lock()) endState(c, reason);
}

// Ends `s` now if its deadline has passed and the timer hasn't ended it yet, so whoever looks
// first sees the context end completely (callbacks and children included), never half-ended.
void settle(const std::shared_ptr<Context::State>& s) {
  bool due;
  {
    MutexLock lock(s->mu);
    due = !s->err && s->pastDeadline();
  }
  if (due) endState(s, ErrDeadlineExceeded);
}

}  // namespace

Context::State::~State() {
  if (timer) DeadlineTimer::Get().Remove(*timer);
}

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

Context Context::WithCancel() const {
  settle(state_);
  auto child = std::make_shared<State>();
  std::optional<Error> parent_err;
  {
    MutexLock lock(state_->mu);
    MutexLock childLock(child->mu);  // not shared yet: taken for the analysis' sake
    child->deadline = state_->deadline;
    if (state_->err) {
      parent_err = state_->err;
    } else if (state_->cancellable) {
      // Drop children that are gone so a long-lived parent doesn't grow without bound.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parent_err) {
    MutexLock lock(child->mu);
    child->err = parent_err;
  }
  return Context(child);
}

namespace {

// Gives `s` the deadline when it is earlier than the one it has, with a timer entry of its own
// (or ends it at once when the deadline has passed).
void armDeadline(const std::shared_ptr<Context::State>& s, TimePoint deadline) {
  bool own;
  {
    MutexLock lock(s->mu);
    own = !s->err && (!s->deadline || deadline < *s->deadline);
    if (own) s->deadline = deadline;
  }
  if (!own) return;
  if (std::chrono::steady_clock::now() >= deadline) {
    endState(s, ErrDeadlineExceeded);
    return;
  }
  TimerKey key = DeadlineTimer::Get().Add(deadline, s);
  bool ended;
  std::optional<TimerKey> replaced;
  {
    MutexLock lock(s->mu);
    ended = s->err.has_value();
    if (!ended) replaced = std::exchange(s->timer, key);
  }
  if (ended) DeadlineTimer::Get().Remove(key);
  if (replaced) DeadlineTimer::Get().Remove(*replaced);
}

}  // namespace

Context Context::WithDeadline(TimePoint deadline) const {
  Context c = WithCancel();
  // An inherited deadline is the parent's: the parent's end reaches this child. An earlier
  // deadline of its own needs a timer entry of its own.
  armDeadline(c.state_, deadline);
  return c;
}

Context Context::WithGrace(std::chrono::nanoseconds grace) const {
  // Not one of this context's children: its end reaches the grace context only through the
  // callback, which starts the grace period.
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  child->keep = OnDone([weak, grace] {
    if (auto c = weak.lock()) armDeadline(c, std::chrono::steady_clock::now() + grace);
  });
  return Context(child);
}

void Context::Cancel() const { endState(state_, ErrCanceled); }

bool Context::Done() const {
  settle(state_);
  MutexLock lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  settle(state_);
  MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  MutexLock lock(state_->mu);
  return state_->deadline;
}

bool Context::Sleep(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  bool hit_deadline;
  {
    UniqueLock lock(state_->mu);
    hit_deadline = state_->deadline && *state_->deadline <= until;
    auto wake = hit_deadline ? *state_->deadline : until;
    while (!state_->err && state_->cv.WaitUntil(lock, wake)) {
    }
    if (state_->err) return false;
  }
  if (hit_deadline) settle(state_);
  return !hit_deadline;
}

std::shared_ptr<void> Context::OnDone(std::function<void()> fn) const {
  settle(state_);
  {
    MutexLock lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_callback++;
      state_->callbacks.emplace(id, std::move(fn));
      std::weak_ptr<State> weak = state_;
      return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto s = weak.lock()) {
          MutexLock l(s->mu);
          s->callbacks.erase(id);
        }
      });
    }
  }
  fn();
  return nullptr;
}

}  // namespace ostrel::base
