#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace ostrel::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancellable = true;
  std::optional<Error> err;  // set once, when cancelled
  std::optional<TimePoint> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_callback = 0;

  bool ended(TimePoint now) {
    return err.has_value() || (deadline && now >= *deadline);
  }
};

namespace {

void cancelState(const std::shared_ptr<Context::State>& s, const Error& why) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (!s->cancellable || s->err) return;
    s->err = why;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& w : children)
    if (auto c = w.lock()) cancelState(c, why);
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    if (state_->err) {
      parent_err = state_->err;
    } else if (state_->cancellable) {
      // Drop children that are gone so a long-lived parent doesn't grow without bound.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parent_err) child->err = parent_err;
  return Context(child);
}

Context Context::WithDeadline(TimePoint deadline) const {
  Context c = WithCancel();
  std::lock_guard lock(c.state_->mu);
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

void Context::Cancel() const { cancelState(state_, ErrCanceled); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->ended(std::chrono::steady_clock::now());
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->err) return state_->err;
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline)
    return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::Sleep(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(state_->mu);
  bool hit_deadline = state_->deadline && *state_->deadline <= until;
  auto wake = hit_deadline ? *state_->deadline : until;
  state_->cv.wait_until(lock, wake, [&] { return state_->err.has_value(); });
  if (state_->err) return false;
  return !hit_deadline;
}

std::shared_ptr<void> Context::OnDone(std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      id = state_->next_callback++;
      state_->callbacks.emplace(id, std::move(fn));
      std::weak_ptr<State> weak = state_;
      return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto s = weak.lock()) {
          std::lock_guard l(s->mu);
          s->callbacks.erase(id);
        }
      });
    }
  }
  fn();
  return nullptr;
}

}  // namespace ostrel::base
