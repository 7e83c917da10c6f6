// Semantic versions: whether a version on offer is newer than the running one. Pure and
// header-light, so the page and the tray can ask without linking anything else of the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::release {

// Whether latest is newer than running: false when running is "dev"; otherwise true only when
// "v" + running and "v" + latest are both valid semantic versions (major, minor and patch without
// leading zeros, an optional pre-release and build part; "1" and "1.2" count as "1.0.0" and
// "1.2.0" when they carry neither) and latest has the higher precedence (numbers as numbers, a
// pre-release below its release, build parts ignored).
bool UpdateAvailable(std::string_view running, std::string_view latest);

// A parsed semantic version (numbers kept as their digit texts, so any length compares).
struct SemVer {
  std::string major, minor, patch;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};

// Parses "v<major>[.<minor>[.<patch>[-pre][+build]]]" (the short forms only without pre-release
// and build parts); nothing when v isn't one.
std::optional<SemVer> ParseSemVer(std::string_view v);

// -1, 0 or 1 as a has lower, equal or higher precedence than b: major, minor and patch as
// numbers, then a release above its pre-releases, then the pre-release identifiers in turn
// (numeric ones as numbers and below alphanumeric ones, those in byte order; a longer list above
// its prefix).
int CompareSemVer(const SemVer& a, const SemVer& b);

}  // namespace ostrel::release
