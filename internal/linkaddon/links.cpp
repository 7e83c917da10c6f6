// Links.lua: link codes, app information and addon seeds for the link addon.
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/linkaddon/linkaddon_internal.h"

namespace ostrel::linkaddon {

namespace {

struct Patterns {
  RE2 mark{"^[A-Za-z0-9]{8,40}$"};
  RE2 code{"^[A-Z0-9]{8}$"};
  RE2 version{"^([0-9]+\\.[0-9]+\\.[0-9]+(-[0-9A-Za-z.]+)?|dev)$"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Every value written below has passed one of the patterns (or is a number or lower-case hex),
// so a plain pair of double quotes is its complete Lua string form.
std::string quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

}  // namespace

bool ValidMark(std::string_view mark) { return RE2::FullMatch(mark, patterns().mark); }
bool ValidCode(std::string_view code) { return RE2::FullMatch(code, patterns().code); }
bool ValidVersion(std::string_view version) { return RE2::FullMatch(version, patterns().version); }

std::string Folder(const std::string& gameDir) { return base::JoinPath(gameDir, kFolder); }

namespace detail {

base::Result<void> checkLinks(const std::string& gameDir, std::string_view file) {
  return base::CheckOwnLinks(gameDir, std::string(kFolder) + "/" + std::string(file));
}

std::string linksText(const std::map<std::string, std::string>& links, std::string_view running,
                      std::string_view latest, int64_t seen, bool stopped, int64_t apps,
                      const std::map<std::string, std::string>& seeds) {
  std::string out;
  out += "-- Written by the Ostrel desktop app. Do not edit.\n";
  out += "OstrelAppLinks = {\n";
  for (const auto& [mark, code] : links)  // std::map keeps the marks in byte order
    if (ValidMark(mark) && ValidCode(code))
      out += fmt::format("\t[{}] = {},\n", quoted(mark), quoted(code));
  out += "}\n";
  out += "OstrelAppInfo = {\n";
  if (ValidVersion(running)) out += fmt::format("\trunning = {},\n", quoted(running));
  if (ValidVersion(latest)) out += fmt::format("\tlatest = {},\n", quoted(latest));
  if (seen > 0) out += fmt::format("\tseen = {},\n", seen);
  if (apps > 0) out += fmt::format("\tapps = {},\n", apps);
  if (stopped) out += "\tstopped = 1,\n";
  out += "}\n";
  out += "OstrelAppSeed = {\n";
  for (const auto& [mark, seed] : seeds)
    if (ValidMark(mark) && seed.size() == 32)
      out += fmt::format("\t[{}] = {},\n", quoted(mark), quoted(base::HexEncode(seed)));
  out += "}\n";
  return out;
}

}  // namespace detail

WriteResult Write(const std::string& gameDir, const std::map<std::string, std::string>& links,
                  std::string_view running, std::string_view latest, int64_t seen, bool stopped,
                  int64_t apps, const std::map<std::string, std::string>& seeds) {
  std::string text = detail::linksText(links, running, latest, seen, stopped, apps, seeds);
  for (std::string_view file : {kTocFile, kLinksFile, kCatchupFile})
    if (auto r = detail::checkLinks(gameDir, file); !r)
      return WriteResult({.changed = false}, r.error());
  std::string dir = Folder(gameDir);
  if (auto r = base::MakeDirs(dir, kFolderMode); !r)
    return WriteResult({.changed = false}, r.error());

  WriteResult res;
  WriteResult toc = detail::writeFile(base::JoinPath(dir, kTocFile), kToc, kFileMode);
  res.Value().changed = toc.Value().changed;
  if (toc.Err()) return WriteResult(res.Value(), toc.Err());
  WriteResult lua = detail::writeFile(base::JoinPath(dir, kLinksFile), text, kLinksMode);
  res.Value().changed = res.Value().changed || lua.Value().changed;
  if (lua.Err()) return WriteResult(res.Value(), lua.Err());

  // The table of contents names Catchup.lua, so it must exist before the game loads the
  // addon; an existing one belongs to WriteCatchupEntries and is left alone.
  struct stat st{};
  std::string catchup = base::JoinPath(dir, kCatchupFile);
  if (::lstat(catchup.c_str(), &st) != 0 && errno == ENOENT) {
    WriteResult c = WriteCatchupEntries(gameDir, {});
    if (c.Err()) return WriteResult(res.Value(), c.Err());
    res.Value().changed = true;
  }
  return res;
}

}  // namespace ostrel::linkaddon
