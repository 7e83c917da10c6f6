/*
 * Settles the account in order of effort: a given name returns before the accounts are listed, and
 * characters are asked for only when there are several accounts to show, so listing errors can't
 * stop a named command.
 */
#include "cmd/ostrel-desktop/pick.h"

#include "cmd/ostrel-desktop/texts.h"

namespace ostrel::cmd {

base::Result<std::string> PickAccount(std::string_view name, std::string_view word,
                                      const PickSource& src, std::string& out) {
  if (!name.empty()) return std::string(name);
  OSTREL_ASSIGN_OR_RETURN(std::vector<std::string> names, src.accounts());
  if (names.empty())
    return base::Failf(
        "no WoW account has Ostrel's data yet: play a character with the addon, then try again");
  if (names.size() == 1) return names[0];
  out += SeveralAccounts(word);
  for (const std::string& n : names) out += AccountListLine(n, src.characters(n));
  return std::string();
}

}  // namespace ostrel::cmd
