// Catchup.lua and the write-if-different step shared by every file of the folder.
#include <sys/stat.h>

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

WriteResult writeFile(const std::string& path, std::string_view content, mode_t mode) {
  if (auto current = base::ReadFile(path, content.size()); current && *current == content) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != mode)
      ::chmod(path.c_str(), mode);  // e.g. a Links.lua left readable by an older version
    return WriteResult();
  }
  if (auto w = base::WriteFileAtomic(path, content, {.mode = mode, .sync = false}); !w)
    return WriteResult({.changed = false}, w.error());
  return WriteResult({.changed = true});
}

}  // namespace detail

WriteResult WriteCatchupEntries(const std::string& gameDir,
                                const std::map<std::string, luasv::TablePtr>& entries) {
  auto text = detail::catchupText(entries);
  if (!text) return WriteResult({.changed = false}, text.error());
  std::string dir = Folder(gameDir);
  if (auto r = base::MakeDirs(dir, kFolderMode); !r)
    return WriteResult({.changed = false}, r.error());
  return detail::writeFile(base::JoinPath(dir, kCatchupFile), *text, kFileMode);
}

}  // namespace ostrel::linkaddon
