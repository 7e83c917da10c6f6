// gen-savedvars: writes a large saved-variables file shaped like the addon's, for benchmarks.
//
//   gen-savedvars --records N [--duels D] [--seed S] [--style game|emit] > FILE
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/number.h"
#include "tools/gen-savedvars/generate.h"

namespace {

// Returns the exit status for wrong arguments, so main can print the usage and leave in one
// statement; a failed write exits with 1 instead.
int usage() {
  std::fputs("usage: gen-savedvars --records N [--duels D] [--seed S] [--style game|emit] > FILE\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::gensv::Options opt;
  bool haveRecords = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Options come in name and value pairs, so a name in last place has no value to read: with
    // "--records 5 --duels", i is 3 and argc 4, which ends here before argv[++i] is read.
    if (i + 1 >= argc) return usage();
    std::string_view v = argv[++i];
    if (a == "--records" || a == "-records") {
      auto n = ostrel::base::ParseInt64(v);
      if (!n || *n < 0) return usage();
      opt.records = *n;
      haveRecords = true;
    } else if (a == "--duels" || a == "-duels") {
      auto n = ostrel::base::ParseInt64(v);
      if (!n || *n < 0) return usage();
      opt.duels = *n;
    } else if (a == "--seed" || a == "-seed") {
      auto n = ostrel::base::ParseUint64(v);
      if (!n) return usage();
      opt.seed = *n;
    } else if (a == "--style" || a == "-style") {
      if (v == "game")
        opt.style = ostrel::gensv::Style::Game;
      else if (v == "emit")
        opt.style = ostrel::gensv::Style::Emit;
      else
        return usage();
    } else {
      return usage();
    }
  }
  // Options already defaults records to 1000, so only this flag can tell that the count was left
  // out.
  if (!haveRecords) return usage();
  std::string text = ostrel::gensv::Generate(opt);
  // Buffered bytes may fail only when flushed, so fflush is checked too before success is
  // reported.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "gen-savedvars: writing: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
