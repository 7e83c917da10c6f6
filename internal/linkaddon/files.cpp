// Catchup.lua and the write-if-different step shared by every file of the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/linkaddon/linkaddon_internal.h"

namespace ostrel::linkaddon {

namespace detail {

base::Result<std::string> catchupText(const std::map<std::string, luasv::TablePtr>& entries) {
  luasv::TablePtr all = luasv::NewTable();
  for (const auto& [mark, entry] : entries)
    if (entry && ValidMark(mark)) all->Set(mark, entry);
  return luasv::Emit({{"OstrelAppCatchup", all}});
}

namespace {

// The file `name` in dir, when it holds exactly these bytes: read as base::ReadFile reads a file
// (only a regular one of the player's, a link followed under base::Folder's link rule, never
// waiting on a pipe) but compared a piece at a time through one buffer, the last piece
// first: a Catchup.lua written again mostly differs in its last entry's time, which lies after
// that entry's rows and usually within the file's last piece, so a file of some megabytes that
// differs is seldom read whole and never held whole. A file whose stamp moved while it was
// compared counts as different (it is then written, which is always safe). Gives the file's
// descriptor when it holds them.
base::UniqueFd holds(const base::Folder& dir, std::string_view name, std::string_view content) {
  auto opened = dir.OpenFile(name);
  if (!opened) return {};
  base::UniqueFd f = std::move(*opened);
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != content.size())
    return {};
  const base::FileStamp before = base::StampOf(st);
  constexpr size_t kPiece = 1 << 16;
  char buf[kPiece];
  auto same = [&](size_t at, size_t n) {
    auto r = base::ReadFullyAt(f.get(), buf, n, static_cast<int64_t>(at));
    return r && *r == n && std::memcmp(buf, content.data() + at, n) == 0;
  };
  const size_t last = content.size() > kPiece ? content.size() - kPiece : 0;
  if (!same(last, content.size() - last)) return {};
  for (size_t at = 0; at < last; at += kPiece)
    if (!same(at, std::min(kPiece, last - at))) return {};
  char extra;  // nothing after the end
  auto r = base::ReadFullyAt(f.get(), &extra, 1, static_cast<int64_t>(content.size()));
  if (!r || *r != 0) return {};
  if (::fstat(f.get(), &st) != 0 || base::StampOf(st) != before) return {};
  return f;
}

}  // namespace

base::Result<base::Folder> openFolder(const base::FolderArg& game) {
  OSTREL_ASSIGN_OR_RETURN(base::Folder held, game.Open());
  return held.MakeSub(kFolder, kFolderMode);
}

base::Result<std::string> fileName(const base::Folder& dir, std::string_view file) {
  OSTREL_ASSIGN_OR_RETURN(std::string name, dir.Entry(file));
  OSTREL_RETURN_IF_ERROR(dir.CheckOwnLink(name));
  return name;
}

WriteResult writeFile(const base::Folder& dir, std::string_view name, std::string_view content,
                      mode_t mode) {
  if (base::UniqueFd f = holds(dir, name, content)) {
    struct stat st{};
    if (::fstat(f.get(), &st) == 0 && (st.st_mode & 07777) != mode)
      ::fchmod(f.get(), mode);  // e.g. a Links.lua left readable by an older version
    return WriteResult();
  }
  if (auto w = dir.WriteFile(name, content, {.mode = mode, .sync = false}); !w)
    return WriteResult({.changed = false}, w.error());
  return WriteResult({.changed = true});
}

}  // namespace detail

namespace {

// Catchup.lua's text, or the error that kept it from being made, written into the folder.
WriteResult writeCatchup(const base::FolderArg& game, const base::Result<std::string>& text) {
  if (!text) return WriteResult({.changed = false}, text.error());
  auto dir = detail::openFolder(game);
  if (!dir) return WriteResult({.changed = false}, dir.error());
  auto name = detail::fileName(*dir, kCatchupFile);
  if (!name) return WriteResult({.changed = false}, name.error());
  return detail::writeFile(*dir, *name, *text, kFileMode);
}

}  // namespace

WriteResult WriteCatchupEntries(const base::FolderArg& game,
                                const std::map<std::string, luasv::TablePtr>& entries) {
  return writeCatchup(game, detail::catchupText(entries));
}

WriteResult WriteCatchupParts(const base::FolderArg& game,
                              const std::map<std::string, CatchupPart>& parts) {
  return writeCatchup(game, detail::catchupPartsText(parts));
}

}  // namespace ostrel::linkaddon
