// Small readers of Lua values shared by the saved-file section readers. A value of the wrong
// kind reads as missing: 0 for a number, "" for a string, false for a boolean, null for a table.
#pragma once

#include <string_view>

#include "internal/luasv/luasv.h"

namespace ostrel::desktop::detail {

inline const luasv::Table* tableOf(const luasv::Table& t, std::string_view key) {
  return t.Get(key).TableOrNull();
}
inline double num(const luasv::Table& t, std::string_view key) { return t.Get(key).AsNumber(); }
inline std::string_view str(const luasv::Table& t, std::string_view key) {
  return t.Get(key).AsString();
}
inline bool flag(const luasv::Table& t, std::string_view key) { return t.Get(key).AsBool(); }

}  // namespace ostrel::desktop::detail
