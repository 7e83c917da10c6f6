// Paths inside the client folder as the game under Wine finds them.
#include <algorithm>

#include "internal/base/entrycase.h"
#include "internal/base/file.h"
#include "internal/base/folder.h"
#include "internal/wowpath/gamepath_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::wowpath {

namespace detail {

gameFolder openClient(base::FolderArg client) {
  gameFolder out{client.Path(), std::nullopt};
  if (auto f = client.Open()) out.dir = std::move(*f);
  return out;
}

gameFolder openCandidate(const std::string& dir) {
  gameFolder out{dir, std::nullopt};
  if (auto f = base::Folder::Open(dir)) out.dir = std::move(*f);
  return out;
}

std::string entryOf(const gameFolder& dir, std::string_view want) {
  if (!dir.dir) return "";
  auto m = base::MatchEntry(dir.dir->Fd(), want);
  if (!m) {
    // A folder we may pass through but not list: only the exact name can be known.
    return dir.dir->Lstat(want) ? std::string(want) : "";
  }
  base::NoteCaseTwin(dir.path, *m);
  return std::move(m->name);
}

base::Result<gameFolder> openEntry(const gameFolder& dir, const std::string& name) {
  gameFolder out{base::JoinPath(dir.path, name), std::nullopt};
  if (!dir.dir) return out;
  auto f = dir.dir->Child(name);
  if (f) {
    out.dir = std::move(*f);
  } else if (base::Is(f.error(), base::ErrForeignLink)) {
    return base::Fail(f.error());
  }
  return out;
}

base::Result<gameFolder> openMatch(const gameFolder& dir, std::string_view want) {
  std::string name = entryOf(dir, want);
  if (name.empty()) return gameFolder{base::JoinPath(dir.path, want), std::nullopt};
  return openEntry(dir, name);
}

base::Result<void> checkOwnEntry(const gameFolder& dir, const std::string& name) {
  if (!dir.dir) return {};
  return dir.dir->CheckOwnLink(name);
}

std::vector<std::string> listSorted(const gameFolder& dir) {
  if (!dir.dir) return {};
  std::vector<std::string> names = dir.dir->List();
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace detail

base::Result<std::string> InGameDir(const std::string& clientDir, std::string_view rel) {
  const std::vector<std::string_view> parts = base::PathParts(rel);
  detail::gameFolder cur = detail::openCandidate(clientDir);
  std::string path = clientDir;
  size_t i = 0;
  // Folder by folder while they open; the first part that doesn't ends the walk, with its own
  // name in path (the rest follows in the spelling asked for).
  for (; cur.dir && i + 1 < parts.size(); ++i) {
    OSTREL_ASSIGN_OR_RETURN(cur, detail::openMatch(cur, parts[i]));
    path = cur.path;
  }
  if (cur.dir && i < parts.size()) {
    std::string name = detail::entryOf(cur, parts[i]);
    if (!name.empty()) {
      OSTREL_RETURN_IF_ERROR(detail::checkOwnEntry(cur, name));
      path = base::JoinPath(path, name);
      ++i;
    }
  }
  for (; i < parts.size(); ++i) path = base::JoinPath(path, parts[i]);
  return path;
}

}  // namespace ostrel::wowpath
