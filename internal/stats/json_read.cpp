/*
 * Parses JSON text and reads typed fields out of the tree, turning the library's exceptions and
 * type mismatches into error results. A caller parses with parseJson, finds a field with member
 * and hands the pointer to a reader together with the path to show in errors. A null pointer
 * stands for an absent field all along that route, so optional fields need no check in between.
 * The field readers write their output only on success, which keeps the caller's defaults.
 */
#include "internal/stats/json_read.h"

#include <limits>

namespace ostrel::stats {

namespace {

// Member names compare without regard to the case of ASCII letters, and the two non-ASCII
// letters that fold to ASCII ones match those (U+017F long s matches s, U+212A Kelvin sign
// matches k); every other byte matches only itself.
std::string fold(std::string_view s) {
  // substr clips at the end of the string, so a multi-byte letter cut short there just fails to
  // match.
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 2) == "\xc5\xbf") {
      out += 's';
      // The loop's own i++ steps over the letter's first byte, so only the rest is skipped here.
      i += 1;
    } else if (s.substr(i, 3) == "\xe2\x84\xaa") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

base::Error want(const std::string& path, std::string_view kind) {
  return base::Errorf("json: {}: want {}", path, kind);
}

}  // namespace

base::Result<Json> parseJson(std::string_view data) {
  // Catches the library's base exception class, since a number such as 1e400 is reported as out of
  // range and not as a parse error.
  try {
    return Json::parse(data.begin(), data.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos)
      what = what.substr(close + 2);
    return base::Failf("json: {}", what);
  }
}

const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const std::string want = fold(name);
  const Json* found = nullptr;
  // Runs to the end without stopping at a match, and null is tested only afterwards. So {"name":
  // "a", "NAME": null} reads as absent.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (fold(it.key()) == want) found = &it.value();
  if (found && found->is_null()) return nullptr;
  return found;
}

base::Result<void> readString(const Json* v, std::string& out, const std::string& path) {
  if (!v) return {};
  if (!v->is_string()) return base::Fail(want(path, "a string"));
  out = v->get<std::string>();
  return {};
}

base::Result<void> readInt(const Json* v, int& out, const std::string& path) {
  if (!v) return {};
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so they are kept out of this branch; a large one could turn negative as int64_t. 1437.5
  // is a float and enters neither branch.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    const int64_t n = v->get<int64_t>();
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) {
      out = static_cast<int>(n);
      return {};
    }
  } else if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      out = static_cast<int>(n);
      return {};
    }
  }
  return base::Fail(want(path, "an integer"));
}

base::Result<void> readFloat(const Json* v, double& out, const std::string& path) {
  if (!v) return {};
  if (!v->is_number()) return base::Fail(want(path, "a number"));
  out = v->get<double>();
  return {};
}

base::Result<void> wantObject(const Json* v, bool& present, const std::string& path) {
  // Set before the type check, so it is true for a value of the wrong type as well; look at the
  // result first.
  present = v != nullptr;
  if (v && !v->is_object()) return base::Fail(want(path, "an object"));
  return {};
}

base::Result<void> wantArray(const Json* v, bool& present, const std::string& path) {
  present = v != nullptr;
  if (v && !v->is_array()) return base::Fail(want(path, "a list"));
  return {};
}

}  // namespace ostrel::stats
