// Cancellation and deadlines for blocking calls. A Context is a cheap shared handle; cancelling
// it (from any thread) cancels every context derived from it and wakes their waits. A deadline
// ends a context exactly as Cancel does (callbacks, children, waits), with ErrDeadlineExceeded;
// a process-wide timer thread, started by the first deadline, ends it on time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace ostrel::base {

// What Err() returns once a context ended.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A context that never ends.
  static Context Background();

  // A child that ends when `Cancel` is called on it or when the parent ends.
  Context WithCancel() const;
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(std::chrono::nanoseconds d) const {
    return WithDeadline(std::chrono::steady_clock::now() + d);
  }

  // A context that outlives this one by `grace`: it ends grace after this one ends (its deadline
  // is set then), or when Cancel is called on it. For a request whose loss costs more than its
  // wait, such as one the server acts on without being able to tell a resend: a stop lets it
  // finish rather than abandon it halfway.
  Context WithGrace(std::chrono::nanoseconds grace) const;

  // Ends this context and its children with ErrCanceled. Safe from any thread; idempotent. The
  // first reason is kept: a context that ended (or whose deadline passed) keeps its Err().
  void Cancel() const;

  // Whether the context ended (cancelled or past its deadline).
  bool Done() const;
  // Why it ended: ErrCanceled or ErrDeadlineExceeded; absent while it runs.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Sleeps for `d` or until the context ends, whichever is first. True when the full time
  // passed, false when the context ended.
  bool Sleep(std::chrono::nanoseconds d) const;

  // Registers a function run once when the context ends, by Cancel, a parent's end or a deadline
  // (at once if it already has). The function runs on the thread that ends the context (the
  // timer thread for a deadline) and must not block. Returns a handle whose destruction
  // unregisters it.
  std::shared_ptr<void> OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::base
