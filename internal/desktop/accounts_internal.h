// Where an account's files lie in the data folder, and a corrupt file kept aside (accounts.cpp).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace ostrel::desktop::detail {

// The account's folder in the data folder (accounts.cpp).
std::string accountDir(const std::string& dataDir, std::string_view name);
// The folder name of one account: the name with every character but ASCII letters, digits, "#",
// "-" and "_" made "_"; when anything was replaced, "~" and 32 hex digits of the name's SHA-256
// follow, so two names never share a folder.
std::string accountFolderName(std::string_view name);
// The name a corrupt state file is moved to: path, ".corrupt-", the local date and time.
std::string corruptName(const std::string& path, base::WallTime t);
// Moves the file from to a name that does not exist yet: to, else to followed by "-2", "-3", ...,
// so a second corruption within the same second never replaces the first one kept. Gives the
// name it was moved to.
base::Result<std::string> moveAside(const std::string& from, const std::string& to);

}  // namespace ostrel::desktop::detail
