// gen-combatlog: writes a realistic combat log, the same bytes for the same seed.
//
//   gen-combatlog --seed N --bytes SIZE > FILE      (SIZE in bytes, or with K, M or G: 300M)
//   gen-combatlog --duel N > FILE                   (one whole duel; what its fight model must hold
//   goes to stderr)
//
// Both take --utc-offset H[:MM] (default -4): the zone offset the stamps are written at, as the
// game writes it. The instants stay the same; only the clock text and the offset change. And
// --block-width 16, 17, 18 or 19 (default 19): the width of the advanced blocks, as the game's
// clients write them; the scenes stay the same.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "internal/base/number.h"
#include "tools/gen-combatlog/duels.h"
#include "tools/gen-combatlog/generate.h"

namespace {

int usage() {
  std::fputs(
      "usage: gen-combatlog --seed N --bytes SIZE [--utc-offset H[:MM]] [--block-width W] > FILE"
      "   (SIZE like 4096, 64K, 300M, 1G)\n"
      "       gen-combatlog --duel N [--utc-offset H[:MM]] [--block-width W] > FILE"
      "   (offset like -4, 2, 0, 5:30; default -4; W 16 to 19, default 19)\n",
      stderr);
  return 2;
}

std::optional<uint64_t> parseSize(std::string_view s) {
  uint64_t unit = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K':
      case 'k':
        unit = uint64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        unit = uint64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        unit = uint64_t{1} << 30;
        break;
      default:
        break;
    }
    if (unit != 1) s.remove_suffix(1);
  }
  auto n = ostrel::base::ParseUint64(s);
  if (!n || *n > UINT64_MAX / unit) return std::nullopt;
  return *n * unit;
}

int writeDuel(uint64_t seed, int utcOffsetMinutes, int blockWidth) {
  ostrel::gencombatlog::GeneratedDuel d = ostrel::gencombatlog::GenerateDuel(seed, blockWidth);
  bool failed = false;
  for (const std::string& line : ostrel::gencombatlog::LinesAt(d.lines, utcOffsetMinutes)) {
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fputc('\n', stdout) == EOF) {
      failed = true;
      break;
    }
  }
  if (failed || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "gen-combatlog: writing: %s\n", std::strerror(errno));
    return 1;
  }
  std::fputs(ostrel::gencombatlog::DescribeOutcome(d.outcome).c_str(), stderr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::gencombatlog::Options opt;
  bool haveSeed = false, haveBytes = false;
  std::optional<uint64_t> duel;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view v = argv[++i];
    if (a == "--seed" || a == "-seed") {
      auto n = ostrel::base::ParseUint64(v);
      if (!n) return usage();
      opt.seed = *n;
      haveSeed = true;
    } else if (a == "--bytes" || a == "-bytes") {
      auto n = parseSize(v);
      if (!n) return usage();
      opt.bytes = *n;
      haveBytes = true;
    } else if (a == "--duel" || a == "-duel") {
      duel = ostrel::base::ParseUint64(v);
      if (!duel) return usage();
    } else if (a == "--utc-offset" || a == "-utc-offset") {
      auto m = ostrel::gencombatlog::ParseOffset(v);
      if (!m) {
        std::fprintf(stderr,
                     "gen-combatlog: --utc-offset wants hours east of UTC from -14 to 14, "
                     "with or without :MM (-4, 2, +2, 0, 5:30, -3:30), not \"%.*s\"\n",
                     int(v.size()), v.data());
        return usage();
      }
      opt.utcOffsetMinutes = *m;
    } else if (a == "--block-width" || a == "-block-width") {
      if (v != "16" && v != "17" && v != "18" && v != "19") return usage();
      opt.blockWidth = v[1] - '0' + 10;
    } else {
      return usage();
    }
  }
  if (duel)
    return haveSeed || haveBytes ? usage() : writeDuel(*duel, opt.utcOffsetMinutes, opt.blockWidth);
  if (!haveSeed || !haveBytes) return usage();
  bool failed = false;
  ostrel::gencombatlog::Generate(opt, [&](std::string_view chunk) {
    if (!failed && std::fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size())
      failed = true;
  });
  if (failed || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "gen-combatlog: writing: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
