/*
 * Builds errors as shared nodes that stay unchanged once an Error holds them, so wrapping and
 * copying only share pointers. Is compares identities along the causes and joined errors.
 */
#include "internal/base/error.h"

namespace ostrel::base {

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error Error::Sentinel(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  // Stored rather than left to the node's address, so that a copy made by Matching or WithPayload,
  // a new node elsewhere, keeps the sentinel's identity.
  n->id = n.get();
  return Error(std::move(n));
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Error::Matching(const Error& sentinel) const {
  // Copied first, because other Errors may share this node.
  auto n = std::make_shared<Node>(*node_);
  n->also_matches.push_back(sentinel.identity());
  return Error(std::move(n));
}

Error WrapText(const Error& cause, std::string text) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  return Error(std::move(n));
}

std::optional<Error> Join(std::vector<Error> errs) {
  if (errs.empty()) return std::nullopt;
  if (errs.size() == 1) return std::move(errs.front());
  auto n = std::make_shared<Error::Node>();
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) n->text += '\n';
    n->text += errs[i].Text();
  }
  n->joined = std::move(errs);
  return Error(std::move(n));
}

bool Is(const Error& err, const Error& target) {
  const void* want = target.identity();
  return Error::walk(err.node_.get(), [&](const Error::Node* n) {
    // The same rule as identity(): a node without an id is known by its own address.
    if ((n->id ? n->id : static_cast<const void*>(n)) == want) return true;
    for (const void* m : n->also_matches)
      if (m == want) return true;
    return false;
  });
}

}  // namespace ostrel::base
