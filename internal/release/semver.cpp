/*
 * Parses semantic versions and orders them to decide whether an update is newer. UpdateAvailable
 * adds the "v" that ParseSemVer requires, parses both sides and compares them; a side that doesn't
 * parse means no update. Numbers stay digit texts from parsing through comparison, so their length
 * is not limited by an integer type. That comparison relies on the parser having refused leading
 * zeros.
 */
#include "internal/release/semver.h"

namespace ostrel::release {

namespace {

// Accepts ASCII letters, digits and hyphens. With the flag set, "01" fails but "0", "01a" and
// "0-1" pass, because the zero rule concerns identifiers made of digits alone.
bool semverIdent(std::string_view s, bool numericNoLeadingZero) {
  if (s.empty()) return false;
  bool digits = true;
  for (char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-') return false;
    if (c < '0' || c > '9') digits = false;
  }
  if (numericNoLeadingZero && digits && s.size() > 1 && s[0] == '0') return false;
  return true;
}

bool semverNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return s.size() == 1 || s[0] != '0';
}

// Consumes v from the front, so each step sees what the previous one left. On failure out may be
// partly filled; ParseSemVer then discards it.
bool parseSemVer(std::string_view v, SemVer& out) {
  if (v.empty() || v[0] != 'v') return false;
  v.remove_prefix(1);
  // Moves the leading digits of v into the given field. No digits at all fails too, which catches
  // "v", "v1." and "v1..4".
  auto take = [&](std::string& into) {
    size_t i = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (!semverNumber(v.substr(0, i))) return false;
    into = std::string(v.substr(0, i));
    v.remove_prefix(i);
    return true;
  };
  if (!take(out.major)) return false;
  // A short form must end right here: in "v1.2-rc" the "-" is neither the end nor a dot, so it is
  // refused.
  if (v.empty()) {
    out.minor = out.patch = "0";
    return true;
  }
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!take(out.minor)) return false;
  if (v.empty()) {
    out.patch = "0";
    return true;
  }
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!take(out.patch)) return false;
  auto idents = [](std::string_view s, bool numeric, std::vector<std::string>* keep) {
    while (true) {
      size_t dot = s.find('.');
      std::string_view id = s.substr(0, dot);
      // Empty identifiers fail here, which rules out "beta..1" and a trailing dot or a bare "-" or
      // "+".
      if (!semverIdent(id, numeric)) return false;
      if (keep) keep->emplace_back(id);
      if (dot == std::string_view::npos) return true;
      s.remove_prefix(dot + 1);
    }
  };
  if (!v.empty() && v[0] == '-') {
    // The pre-release ends at the first "+". For "-rc.1+b" plus is 5, so the four characters
    // "rc.1" are checked and "+b" remains. Without a "+", npos takes everything.
    size_t plus = v.find('+');
    if (!idents(v.substr(1, plus == std::string_view::npos ? plus : plus - 1), true, &out.pre))
      return false;
    v = plus == std::string_view::npos ? std::string_view{} : v.substr(plus);
  }
  if (!v.empty()) {
    if (v[0] != '+') return false;
    // Build identifiers are checked but not kept, and may have leading zeros, as in "+001".
    if (!idents(v.substr(1), false, nullptr)) return false;
  }
  return true;
}

// -1, 0 or 1 for decimal digit texts without leading zeros.
int compareDigits(std::string_view a, std::string_view b) {
  // Without leading zeros the longer text is the larger number, so "10" beats "9"; at equal
  // length, text order is number order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view v) {
  SemVer out;
  if (!parseSemVer(v, out)) return std::nullopt;
  return out;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (int c = compareDigits(a.major, b.major)) return c;
  if (int c = compareDigits(a.minor, b.minor)) return c;
  if (int c = compareDigits(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a pre-release sorts below its release
  }
  auto numeric = [](const std::string& s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  // The first differing identifier decides: "alpha.2" against "alpha.10" ties on "alpha", then 2
  // is below 10.
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool nx = numeric(x), ny = numeric(y);
    int c = 0;
    if (nx && ny)
      c = compareDigits(x, y);
    else if (nx != ny)
      c = nx ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    else
      c = x < y ? -1 : (x > y ? 1 : 0);
    if (c) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: "alpha" is below "alpha.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

bool UpdateAvailable(std::string_view running, std::string_view latest) {
  if (running == "dev") return false;
  // An input that already has a "v" becomes "vv1.2.4" and fails to parse, so the answer is false.
  std::optional<SemVer> r = ParseSemVer("v" + std::string(running));
  std::optional<SemVer> l = ParseSemVer("v" + std::string(latest));
  if (!r || !l) return false;
  return CompareSemVer(*l, *r) > 0;
}

}  // namespace ostrel::release
