// fmt's formatting function, compiled here from fmt's headers, for the statically linked
// luasv-dump (see CMakeLists.txt): Debian ships fmt only as a shared library, and the base
// package's error texts call fmt::vformat. Taking its address makes the compiler emit it (and
// what it calls) in this file. Should the tool one day reach another of fmt's compiled
// functions, the static link fails with an undefined reference naming it: emit it here too.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace {
using Vformat = std::string (*)(fmt::string_view, fmt::format_args);
}  // namespace

extern const Vformat luasvDumpVformat;
const Vformat luasvDumpVformat = &fmt::vformat;
