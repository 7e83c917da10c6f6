// Wildcard matching of paths, and the lexical path helpers the package uses.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/utf8.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::wowpath {

namespace {

// Built on first use and then shared, so match and glob fail with the same error object.
const base::Error& badPattern() {
  static const base::Error e = base::Error::Sentinel("syntax error in pattern");
  return e;
}

// A lone "]" is no wildcard, since outside a class match compares it as a plain byte.
bool hasMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// One character of a class at pos (a code point, or one invalid byte). Fails on an empty rest,
// a "-" or a "]" where a character must stand.
bool classChar(std::string_view p, size_t& pos, char32_t& out) {
  // Refusing "]" here is what makes "[]" and "[a-]" malformed.
  if (pos >= p.size() || p[pos] == '-' || p[pos] == ']') return false;
  base::Rune r = base::DecodeRune(p, pos);
  out = r.r;
  pos += r.width;
  // Success promises at least one more byte, which lets matchClass read p[pos] next without a
  // bounds check.
  return pos < p.size();  // a class must be closed
}

// Reads the class starting at p[pos] == '[' and tells whether it holds c. Sets pos past "]".
bool matchClass(std::string_view p, size_t& pos, char32_t c, bool& matched) {
  ++pos;
  bool negated = false;
  if (pos < p.size() && p[pos] == '^') {
    negated = true;
    ++pos;
  }
  bool in = false;
  for (int n = 0;; ++n) {
    // The n > 0 test keeps "]" from closing a class that has no member yet, so "[]a]" and "[^]"
    // fail in classChar.
    if (pos < p.size() && p[pos] == ']' && n > 0) {
      ++pos;
      break;
    }
    char32_t lo, hi;
    if (!classChar(p, pos, lo)) return false;
    hi = lo;
    if (p[pos] == '-') {
      ++pos;
      if (!classChar(p, pos, hi)) return false;
    }
    // A single character is the range lo to lo. A reversed range such as "z-a" holds nothing but
    // is no error.
    if (lo <= c && c <= hi) in = true;
  }
  matched = in != negated;
  return true;
}

// Checks that every class of the pattern is well formed.
bool validPattern(std::string_view p) {
  for (size_t pos = 0; pos < p.size();) {
    if (p[pos] == '[') {
      bool m;
      // Only the syntax counts here, so the character tested is arbitrary and m goes unread.
      if (!matchClass(p, pos, 0, m)) return false;
    } else {
      ++pos;
    }
  }
  return true;
}

// The pattern's levels between "/" (empty levels dropped, a leading "/" kept as "").
std::vector<std::string_view> levels(std::string_view pattern) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!pattern.empty() && pattern[0] == '/') {
    out.push_back("");
    i = 1;
  }
  while (i <= pattern.size()) {
    size_t j = pattern.find('/', i);
    if (j == std::string_view::npos) j = pattern.size();
    if (j > i) out.push_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> listSorted(const std::string& dir) {
  std::vector<std::string> names;
  struct stat st{};
  // stat follows links, so a link to a folder is listed like the folder itself.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// "]" can stay bare, as it has no meaning outside a class: "a[1]" becomes "a[[]1]".
std::string escapeGlob(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Greedy matching that returns only to the latest "*"; an earlier one never needs to take more,
// since its shortest fit leaves the most text for the rest. With "*ab" and "aab", "b" fails on the
// second "a", the star takes one character, and "ab" then fits. Names starting with "." match "*"
// too.
base::Result<bool> match(std::string_view p, std::string_view s) {
  if (!validPattern(p)) return base::Fail(badPattern());
  size_t pi = 0, si = 0;
  size_t starP = std::string_view::npos, starS = 0;
  while (si < s.size() || pi < p.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        // Remembers where to resume: the pattern just behind the star and the text it has not yet
        // taken.
        starP = ++pi;
        starS = si;
        continue;
      }
      if (si < s.size()) {
        base::Rune r = base::DecodeRune(s, si);
        if (c == '?') {
          ++pi;
          si += r.width;
          continue;
        }
        if (c == '[') {
          size_t after = pi;
          bool matched = false;
          matchClass(p, after, r.r, matched);  // validated above
          if (matched) {
            pi = after;
            si += r.width;
            continue;
          }
        } else if (c == s[si]) {
          ++pi;
          ++si;
          continue;
        }
      }
    }
    // Mismatch: let the last "*" take one more character, if there is one.
    if (starP != std::string_view::npos && starS < s.size()) {
      // Moves by a whole character, so a following "?" or class never starts inside a multi-byte
      // one.
      starS += base::DecodeRune(s, starS).width;
      si = starS;
      pi = starP;
      continue;
    }
    return false;
  }
  return true;
}

base::Result<std::vector<std::string>> glob(std::string_view pattern) {
  std::vector<std::string_view> lv = levels(pattern);
  // All levels are checked before the disk is touched, so a malformed one fails even where no
  // folder would have led to it.
  for (std::string_view l : lv)
    if (!validPattern(l)) return base::Fail(badPattern());
  size_t first = 0;
  while (first < lv.size() && !hasMeta(lv[first])) ++first;

  std::string start;
  for (size_t i = 0; i < first; ++i) {
    if (i == 0 && lv[i].empty()) {
      start = "/";
      continue;
    }
    start = start.empty() ? std::string(lv[i]) : base::JoinPath(start, lv[i]);
  }
  if (first == lv.size()) {
    // No wildcard at all: the path itself when it exists.
    struct stat st{};
    // lstat makes a dangling link count as existing. An empty pattern leaves start empty and gives
    // no paths.
    if (!start.empty() && ::lstat(start.c_str(), &st) == 0) return std::vector<std::string>{start};
    return std::vector<std::string>{};
  }

  // Each round replaces the paths found so far with their matching entries; a path that is no
  // folder lists nothing and drops out. The order is folder by folder, so "a/x" comes before
  // "a-b/x".
  std::vector<std::string> current = {start};
  for (size_t i = first; i < lv.size(); ++i) {
    std::vector<std::string> next;
    for (const std::string& dir : current) {
      // An empty start means a relative pattern: the current folder is listed, but results carry
      // no "./".
      for (const std::string& name : listSorted(dir.empty() ? "." : dir)) {
        OSTREL_ASSIGN_OR_RETURN(bool ok, match(lv[i], name));
        if (ok) next.push_back(dir.empty() ? name : base::JoinPath(dir, name));
      }
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  return current;
}

// Works on the text alone, so where an element is a link, the result of dropping it with ".." may
// name another place than the disk would.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A kept ".." can't be taken away by the next one: "a/../../b" gives "../b", while
      // "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/a" gives "/" and not "."; a trailing slash counts, so
  // "a/b/" gives "a/b".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, except that a path of slashes alone is down to "/".
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace ostrel::wowpath
