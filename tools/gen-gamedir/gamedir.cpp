#include "tools/gen-gamedir/gamedir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/testsupport/gamefolder/gamefolder.h"
#include "tools/gen-savedvars/generate.h"

namespace ostrel::gengamedir {

namespace {

constexpr std::array<const char*, 6> kRealms = {"Aggra",   "Silvermoon", "Ravencrest",
                                                "Kazzak",  "Tarren",     "Outland"};

// <prefix>/dosdevices/c: pointing at ../drive_c, as Wine makes it.
base::Result<void> driveLink(const std::string& prefix) {
  OSTREL_RETURN_IF_ERROR(gamefolder::MakeDir(base::JoinPath(prefix, "dosdevices")));
  std::string link = base::JoinPath(prefix, "dosdevices/c:");
  struct stat st{};
  if (::lstat(link.c_str(), &st) == 0) return {};
  if (::symlink("../drive_c", link.c_str()) != 0)
    return base::Fail(base::SysError("linking " + link, errno));
  return {};
}

}  // namespace

base::Result<Written> Write(const Options& opt) {
  if (opt.out.empty()) return base::Failf("no output folder");
  if (opt.accounts < 0 || opt.records < 0 || opt.duels < 0)
    return base::Failf("counts must not be negative");
  Written w;
  w.prefix = opt.out;
  OSTREL_RETURN_IF_ERROR(gamefolder::MakeDir(opt.out));
  OSTREL_RETURN_IF_ERROR(driveLink(opt.out));
  OSTREL_ASSIGN_OR_RETURN(
      auto wow,
      gamefolder::GameFolder::Make(base::JoinPath(opt.out, "drive_c/Program Files (x86)/World of Warcraft")));
  OSTREL_ASSIGN_OR_RETURN(gamefolder::Client client, wow.AddClient("_razariz_"));
  w.gameDir = client.Dir();
  OSTREL_RETURN_IF_ERROR(client.Exe("Wow.exe"));
  OSTREL_RETURN_IF_ERROR(client.ConfigWtf());
  OSTREL_RETURN_IF_ERROR(client.AddOn("OstrelHollowmere"));
  OSTREL_RETURN_IF_ERROR(gamefolder::MakeDir(client.Path("Logs")));

  for (int64_t i = 0; i < opt.accounts; ++i) {
    Written::Account acc;
    acc.name = fmt::format("ACCOUNT{}", i + 1);
    gensv::Options g;
    g.records = opt.records;
    g.duels = opt.duels;
    g.seed = opt.seed + uint64_t(i) * 7919;
    std::string realm = kRealms[size_t(i) % kRealms.size()];
    if (i >= int64_t(kRealms.size())) realm += std::to_string(i / int64_t(kRealms.size()) + 1);
    g.realm = realm;
    g.accountMark = fmt::format("GenMark{:04}", i + 1);
    OSTREL_ASSIGN_OR_RETURN(acc.savedFile, client.SavedFile(acc.name, gensv::Generate(g)));
    for (const std::string& ch : gensv::Characters(g)) {
      OSTREL_RETURN_IF_ERROR(client.CharacterSavedFile(acc.name, realm, ch,
                                                       "OstrelCharDB = {\n}\n"));
      std::string full = ch;
      for (char& c : full)
        if (c == '-') c = ' ';
      acc.characters.push_back(std::move(full));
    }
    w.accounts.push_back(std::move(acc));
  }
  return w;
}

}  // namespace ostrel::gengamedir
