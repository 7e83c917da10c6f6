// The account a console command acts on.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::cmd {

struct PickSource {
  // The names of the WoW accounts with the addon's saved file, in list order.
  std::function<base::Result<std::vector<std::string>>()> accounts;
  // An account's character names (a listing error gives none).
  std::function<std::vector<std::string>(const std::string&)> characters;
};

// A given name is used as it is. Without one: the only account's name; with several, the list is
// appended to out and the name is empty (the command then ends with success); with none, an
// error, since there is nothing to act on yet.
base::Result<std::string> PickAccount(std::string_view name, std::string_view word,
                                      const PickSource& src, std::string& out);

}  // namespace ostrel::cmd
