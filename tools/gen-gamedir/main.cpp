// gen-gamedir: writes a Wine-style game folder with WoW accounts whose saved files hold
// generated records and duels, so anyone can try the program on a realistic folder.
//
//   gen-gamedir --out DIR --accounts N --records M [--duels D] [--seed S] [--combatlog BYTES]
//   [--general-log N] [--duels-with-log N] [--cards] [--utc-offset H[:MM]] [--block-width W]
//
// --utc-offset (default -4) is the zone offset the combat logs' stamps are written at, as the
// game writes it ("-4", "2", "5:30"); --block-width 16, 17, 18 or 19 (default 19) the width of
// the first combat log's advanced blocks, as the game's clients write them.
//
// DIR becomes a Wine prefix; the client folder to pass as -game is printed on the first line
// ("game <path>"), then one line per account.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/number.h"
#include "tools/gen-combatlog/generate.h"
#include "tools/gen-gamedir/gamedir.h"

namespace {

int usage(std::string_view why) {
  std::fprintf(stderr,
               "gen-gamedir: %.*s\n"
               "usage: gen-gamedir --out DIR --accounts N --records M [--duels D] [--seed S] "
               "[--combatlog BYTES] [--general-log N] [--duels-with-log N] [--cards] "
               "[--utc-offset H[:MM]] [--block-width W]\n",
               int(why.size()), why.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  gengamedir::Options opt;
  bool haveOut = false, haveAccounts = false, haveRecords = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      usage("writes a Wine-style game folder with generated saved data");
      return 0;
    }
    if (arg.starts_with("--")) arg.erase(0, 1);
    if (arg == "-cards") {
      opt.cards = true;
      continue;
    }
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else {
      if (i + 1 >= argc) return usage(arg + " needs a value");
      value = argv[++i];
    }
    auto count = [&](int64_t& out, int64_t max) -> bool {
      auto n = base::ParseInt64(value);
      if (!n || *n < 0 || *n > max) return false;
      out = *n;
      return true;
    };
    if (arg == "-out") {
      if (value.empty()) return usage("-out needs a folder");
      opt.out = value;
      haveOut = true;
    } else if (arg == "-accounts") {
      if (!count(opt.accounts, 1000)) return usage("-accounts wants a number from 0 to 1000");
      haveAccounts = true;
    } else if (arg == "-records") {
      if (!count(opt.records, 10'000'000))
        return usage("-records wants a number from 0 to 10000000");
      haveRecords = true;
    } else if (arg == "-duels") {
      if (!count(opt.duels, 1'000'000)) return usage("-duels wants a number from 0 to 1000000");
    } else if (arg == "-duels-with-log") {
      if (!count(opt.duelsWithLog, 400))
        return usage("-duels-with-log wants a number from 0 to 400");
    } else if (arg == "-general-log") {
      if (!count(opt.generalLog, 100'000'000))
        return usage("-general-log wants a number of lines from 0 to 100000000");
    } else if (arg == "-combatlog") {
      if (!count(opt.combatlog, int64_t(1) << 36))
        return usage("-combatlog wants a number of bytes from 0 to 68719476736");
    } else if (arg == "-utc-offset") {
      auto m = gencombatlog::ParseOffset(value);
      if (!m)
        return usage(
            "-utc-offset wants hours east of UTC from -14 to 14, with or without :MM "
            "(-4, 2, +2, 0, 5:30, -3:30)");
      opt.utcOffsetMinutes = *m;
    } else if (arg == "-block-width") {
      if (value != "16" && value != "17" && value != "18" && value != "19")
        return usage("-block-width wants 16, 17, 18 or 19");
      opt.blockWidth = value[1] - '0' + 10;
    } else if (arg == "-seed") {
      auto n = base::ParseUint64(value);
      if (!n) return usage("-seed wants a whole number");
      opt.seed = *n;
    } else {
      return usage("unknown flag " + std::string(argv[i]));
    }
  }
  if (!haveOut || !haveAccounts || !haveRecords)
    return usage("--out, --accounts and --records are needed");
  auto w = gengamedir::Write(opt);
  if (!w) {
    std::fprintf(stderr, "gen-gamedir: %s\n", w.error().Text().c_str());
    return 1;
  }
  std::printf("game %s\nprefix %s\n", w->gameDir.c_str(), w->prefix.c_str());
  for (const auto& a : w->accounts)
    std::printf("account %s records %lld duels %lld file %s\n", a.name.c_str(),
                static_cast<long long>(opt.records), static_cast<long long>(opt.duels),
                a.savedFile.c_str());
  if (!w->combatLog.empty()) std::printf("combatlog %s\n", w->combatLog.c_str());
  if (!w->screenshot.empty()) std::printf("screenshot %s\n", w->screenshot.c_str());
  if (!w->duelLog.empty())
    std::printf("duellog %s duels %zu\n", w->duelLog.c_str(), w->duelIDs.size());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
