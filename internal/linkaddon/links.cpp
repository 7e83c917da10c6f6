// Links.lua: link codes, app information and addon seeds for the link addon.
#include <re2/re2.h>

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

WriteResult Write(const base::FolderArg& game, const std::map<std::string, std::string>& links,
                  std::string_view running, std::string_view latest, int64_t seen, bool stopped,
                  int64_t apps, const std::map<std::string, std::string>& seeds) {
  std::string text = detail::linksText(links, running, latest, seen, stopped, apps, seeds);
  // The folder held open from here on: whatever its way becomes meanwhile, the files below are
  // written in it or not at all.
  auto dir = detail::openFolder(game);
  if (!dir) return WriteResult({.changed = false}, dir.error());
  // No file is written while any of the three is another user's link.
  std::string names[3];
  int i = 0;
  for (std::string_view file : {kTocFile, kLinksFile, kCatchupFile}) {
    auto name = detail::fileName(*dir, file);
    if (!name) return WriteResult({.changed = false}, name.error());
    names[i++] = std::move(*name);
  }
  const std::string& tocName = names[0];
  const std::string& linksName = names[1];
  const std::string& catchupName = names[2];

  WriteResult res;
  WriteResult toc = detail::writeFile(*dir, tocName, kToc, kFileMode);
  res.Value().changed = toc.Value().changed;
  if (toc.Err()) return WriteResult(res.Value(), toc.Err());
  WriteResult lua = detail::writeFile(*dir, linksName, text, kLinksMode);
  res.Value().changed = res.Value().changed || lua.Value().changed;
  if (lua.Err()) return WriteResult(res.Value(), lua.Err());

  // The table of contents names Catchup.lua, so it must exist before the game loads the
  // addon; an existing one belongs to WriteCatchupEntries and is left alone.
  if (auto st = dir->Lstat(catchupName); !st && base::Is(st.error(), base::ErrNotExist)) {
    auto empty = detail::catchupText({});
    if (!empty) return WriteResult(res.Value(), empty.error());
    WriteResult c = detail::writeFile(*dir, catchupName, *empty, kFileMode);
    if (c.Err()) return WriteResult(res.Value(), c.Err());
    res.Value().changed = true;
  }
  return res;
}

}  // namespace ostrel::linkaddon
