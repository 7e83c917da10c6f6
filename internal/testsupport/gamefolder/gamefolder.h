// The builder of game folders as the game lays them out: client folders of a flavour, WoW
// accounts, realms, characters, saved files and addon folders. It reports failures as errors and
// has no test framework in it, so the test helpers (testsupport's GameFolder and Client wrap it)
// and the gen-gamedir tool build folders the same way.
//
//   auto wow = gamefolder::GameFolder::Make("/tmp/x/World of Warcraft");
//   auto client = wow->AddClient("_razariz_");
//   client->SavedFile("ACC1", "OstrelDB = {}\n");
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::gamefolder {

// Makes a folder and its parents (mode 0755); gives the path.
base::Result<std::string> MakeDir(const std::string& path);
// Writes a file (mode 0644, replaced when present), making its parent folders; gives the path.
base::Result<std::string> WriteFile(const std::string& path, std::string_view content);

// One client folder (a flavour such as "_razariz_") and what lies in it. Every maker gives the
// path it made or wrote.
class Client {
 public:
  explicit Client(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  // The path of rel inside the client folder (nothing is made).
  std::string Path(std::string_view rel) const;
  // Where the makers below put things (nothing is made).
  std::string AccountPath(std::string_view account) const;
  std::string SavedFilePath(std::string_view account,
                            std::string_view file = "OstrelHollowmere.lua") const;
  std::string CharacterPath(std::string_view account, std::string_view realm,
                            std::string_view character) const;
  std::string CharacterSavedFilePath(std::string_view account, std::string_view realm,
                                     std::string_view character,
                                     std::string_view file = "OstrelHollowmere.lua") const;
  std::string AddOnPath(std::string_view name) const;

  // WTF/Account/<account>.
  base::Result<std::string> Account(std::string_view account) const;
  // WTF/Account/<account>/SavedVariables/<file> with the content.
  base::Result<std::string> SavedFile(std::string_view account, std::string_view content,
                                      std::string_view file = "OstrelHollowmere.lua") const;
  // WTF/Account/<account>/<realm>/<character>.
  base::Result<std::string> Character(std::string_view account, std::string_view realm,
                                      std::string_view character) const;
  // WTF/Account/<account>/<realm>/<character>/SavedVariables/<file>.
  base::Result<std::string> CharacterSavedFile(
      std::string_view account, std::string_view realm, std::string_view character,
      std::string_view content, std::string_view file = "OstrelHollowmere.lua") const;
  // Interface/AddOns/<name>.
  base::Result<std::string> AddOn(std::string_view name) const;
  // WTF/Config.wtf.
  base::Result<std::string> ConfigWtf(std::string_view content = "SET locale \"enUS\"\n") const;
  // A program file such as Wow.exe.
  base::Result<std::string> Exe(std::string_view name = "Wow.exe") const;

 private:
  std::string dir_;
};

// A World of Warcraft folder holding client folders.
class GameFolder {
 public:
  // Makes the folder when missing.
  static base::Result<GameFolder> Make(std::string root);
  // A handle on the folder without making it.
  explicit GameFolder(std::string root) : root_(std::move(root)) {}
  const std::string& Root() const { return root_; }
  // <root>/<flavor> with the given sub-folders.
  base::Result<Client> AddClient(std::string_view flavor = "_razariz_",
                                 std::initializer_list<std::string_view> parts = {
                                     "Interface", "WTF", "Data"}) const;

 private:
  std::string root_;
};

}  // namespace ostrel::gamefolder
