// Errors as values: a message, an optional wrapped cause, an optional identity that sentinels are
// recognised by, an optional typed payload, and a list of joined errors.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ostrel::base {

class Error {
 public:
  // A plain error with its text.
  explicit Error(std::string text);

  // A sentinel: an error with an identity of its own. Copies share the identity, so
  // `Is(err, ErrX)` finds it anywhere in err's chain of causes and joined errors.
  static Error Sentinel(std::string text);

  // The full text, causes included ("account x: registering key: refused").
  const std::string& Text() const { return node_->text; }

  // The wrapped cause, if any.
  std::optional<Error> Cause() const;
  // The joined errors, if this error joins several.
  const std::vector<Error>& Joined() const { return node_->joined; }

  // A copy of this error that also matches the given sentinel in `Is` (an HTTP 429 error that
  // counts as "slow down", for example).
  Error Matching(const Error& sentinel) const;

  // A copy of this error carrying a typed value that `As<T>` finds again.
  template <class T>
  Error WithPayload(T value) const {
    auto n = std::make_shared<Node>(*node_);
    n->payload = std::move(value);
    return Error(std::move(n));
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::vector<Error> joined;
    const void* id = nullptr;               // sentinel identity, or null
    std::vector<const void*> also_matches;  // identities this error also counts as
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const void* identity() const { return node_->id ? node_->id : node_.get(); }

  std::shared_ptr<const Node> node_;

  friend Error WrapText(const Error& cause, std::string text);
  friend std::optional<Error> Join(std::vector<Error> errs);
  friend bool Is(const Error& err, const Error& target);
  template <class T>
  friend const T* As(const Error& err);
  static const Node* causeOf(const Node* n) { return n->cause.get(); }
  template <class F>
  static bool walk(const Node* n, F&& f);
};

template <class T>
using Result = std::expected<T, Error>;

// What a step that may stop part way gives: the value it built (what was done, or what could be
// read) and, when something cut it short, that error. Unlike Result<T>, the value is there in
// both cases, and a caller acts on it before it looks at the error (marks the items whose
// answers came back, counts what was written).
template <class T>
class Partial {
 public:
  Partial() = default;
  explicit Partial(T value) : value_(std::move(value)) {}
  // `return {done, err};` from a function returning Partial<T>.
  Partial(T value, std::optional<Error> err) : value_(std::move(value)), err_(std::move(err)) {}

  // What was done.
  T& Value() & { return value_; }
  const T& Value() const& { return value_; }
  T&& Value() && { return std::move(value_); }

  // The error that cut the step short; absent when it ran to its end.
  const std::optional<Error>& Err() const { return err_; }
  // Whether the step ran to its end (no error).
  bool Complete() const { return !err_; }
  // Notes the error that cut the step short (replacing one noted before).
  void CutShort(Error err) { err_ = std::move(err); }
  // The error alone, for a caller that only passes it on.
  Result<void> Status() const {
    if (err_) return std::unexpected<Error>(*err_);
    return {};
  }

 private:
  T value_{};
  std::optional<Error> err_;
};

// `return Fail(err)` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <class... A>
std::unexpected<Error> Failf(fmt::format_string<A...> f, A&&... args) {
  return Fail(Error(fmt::format(f, std::forward<A>(args)...)));
}

// A new error from a format.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// An error whose full text is given, wrapping `cause` (for texts where the cause is not last).
Error WrapText(const Error& cause, std::string text);

// "context: cause": the context formatted, a colon, a blank and the cause's text.
template <class... A>
Error Wrap(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return WrapText(cause, fmt::format(f, std::forward<A>(args)...) + ": " + cause.Text());
}

// Joins errors, one text per line; absent when the list is empty. A single error is kept as is.
std::optional<Error> Join(std::vector<Error> errs);

// Whether `target` (a sentinel or a particular error) is `err` or in its chain of causes or
// joined errors.
bool Is(const Error& err, const Error& target);
inline bool Is(const std::optional<Error>& err, const Error& target) {
  return err && Is(*err, target);
}

// The first payload of type T found in err's chain, or null.
template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Error::walk(err.node_.get(), [&](const Error::Node* n) {
    if (auto p = std::any_cast<T>(&n->payload)) {
      found = p;
      return true;
    }
    return false;
  });
  return found;
}

template <class F>
bool Error::walk(const Node* n, F&& f) {
  for (; n; n = n->cause.get()) {
    if (f(n)) return true;
    for (const Error& j : n->joined)
      if (walk(j.node_.get(), f)) return true;
  }
  return false;
}

// Propagation helpers for functions returning Result<...>.
#define OSTREL_RETURN_IF_ERROR(expr)                                                 \
  do {                                                                               \
    if (auto _ostrel_r = (expr); !_ostrel_r)                                         \
      return ::std::unexpected<::ostrel::base::Error>(std::move(_ostrel_r).error()); \
  } while (0)

#define OSTREL_CONCAT_INNER(a, b) a##b
#define OSTREL_CONCAT(a, b) OSTREL_CONCAT_INNER(a, b)
#define OSTREL_ASSIGN_OR_RETURN(decl, expr) \
  OSTREL_ASSIGN_OR_RETURN_IMPL(OSTREL_CONCAT(_ostrel_r_, __LINE__), decl, expr)
#define OSTREL_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr)                                \
  auto tmp = (expr);                                                                 \
  if (!tmp) return ::std::unexpected<::ostrel::base::Error>(std::move(tmp).error()); \
  decl = std::move(*tmp)

}  // namespace ostrel::base

template <>
struct fmt::formatter<ostrel::base::Error> : fmt::formatter<std::string_view> {
  auto format(const ostrel::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
