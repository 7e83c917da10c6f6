// Test support shared by the packages' tests: throw-away folders, files with set modification
// times, a builder of game folders (flavours, WoW accounts, realms, characters, saved files,
// addon folders) and a runner for the real lua5.1, the oracle for every Lua file we write.
//
//   testsupport::TempDir tmp;
//   testsupport::GameFolder wow(tmp.Join("World of Warcraft"));
//   testsupport::Client c = wow.AddClient("_razariz_");
//   c.SavedFile("ACC1", "OstrelDB = {}\n");
//   testsupport::SetModTime(c.Character("ACC1", "Realm", "Bob"), testsupport::At(1700000000));
//
// Helpers that touch the file system report a failure with ADD_FAILURE (the test goes on and
// fails) and return the path they were asked to make, so they read as one line in a test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/testsupport/gamefolder/gamefolder.h"

namespace ostrel::testsupport {

// Another local user racing the program: exchanges the entries a and b (a folder and a link to
// somewhere else, say) with renameat2(RENAME_EXCHANGE) over and over on a thread of its own, from
// construction until Stop, which leaves both as they were at the start.
class Swapper {
 public:
  Swapper(std::string a, std::string b);
  ~Swapper() { Stop(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  // Ends the swapping (at once when called again) and gives how many exchanges went.
  int64_t Stop();

 private:
  const std::string a_, b_;
  std::atomic<bool> stop_{false};
  int64_t swaps_ = 0;  // written by the thread, read after it is joined
  std::thread thread_;
};

// Sets an environment variable for the life of the value (unsets it when value is null), then
// puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it on destruction. The
// optional suffix ends the folder's name, so a test can put blanks, brackets, quotes or other
// awkward bytes into the path of everything it builds inside.
class TempDir {
 public:
  explicit TempDir(std::string_view suffix = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of rel ("a/b") inside the folder.
  std::string Join(std::string_view rel) const;

 private:
  std::string root_;  // the folder made (path_ is inside it when a suffix was given)
  std::string path_;
};

// Removes a file or a whole folder tree (links are removed, never followed).
void RemoveAll(const std::string& path);

// Makes a folder and its parents (mode 0755); returns the path.
std::string MakeDir(const std::string& path);
// Writes a file (mode 0644), making its parent folders; returns the path.
std::string WriteFile(const std::string& path, std::string_view content);
// The file's bytes (empty, with a test failure, when it can't be read).
std::string ReadFile(const std::string& path);
// Whether the path exists (a dangling link counts as existing).
bool Exists(const std::string& path);
// The permission bits of a file (-1 when it can't be examined).
int FileMode(const std::string& path);
// The names in a folder, in byte order ("." and ".." left out).
std::vector<std::string> List(const std::string& dir);

// A Unix time in seconds (plus nanoseconds) as a wall time.
base::WallTime At(int64_t unixSeconds, int64_t nanos = 0);
// Sets the modification (and access) time of a path without following a final link.
void SetModTime(const std::string& path, base::WallTime t);

// One client folder (a flavour such as "_razariz_") and what lies in it, made by the game-folder
// builder of gamefolder/gamefolder.h (which gen-gamedir uses too).
class Client {
 public:
  explicit Client(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  // The path of rel inside the client folder.
  std::string Path(std::string_view rel) const;

  // WTF/Account/<account> (made).
  std::string Account(std::string_view account) const;
  // WTF/Account/<account>/SavedVariables/<file> with the content (written).
  std::string SavedFile(std::string_view account, std::string_view content,
                        std::string_view file = "OstrelHollowmere.lua") const;
  // WTF/Account/<account>/<realm>/<character> (made).
  std::string Character(std::string_view account, std::string_view realm,
                        std::string_view character) const;
  // WTF/Account/<account>/<realm>/<character>/SavedVariables/<file> (written).
  std::string CharacterSavedFile(std::string_view account, std::string_view realm,
                                 std::string_view character, std::string_view content,
                                 std::string_view file = "OstrelHollowmere.lua") const;
  // Interface/AddOns/<name> (made).
  std::string AddOn(std::string_view name) const;
  // WTF/Config.wtf (written).
  std::string ConfigWtf(std::string_view content = "SET locale \"enUS\"\n") const;
  // A program file such as Wow.exe (written).
  std::string Exe(std::string_view name = "Wow.exe") const;

 private:
  gamefolder::Client builder() const;
  std::string dir_;
};

// A World of Warcraft folder holding client folders.
class GameFolder {
 public:
  // The folder is made when missing.
  explicit GameFolder(std::string root);
  const std::string& Root() const { return root_; }
  // <root>/<flavor> with the given sub-folders (made).
  Client AddClient(std::string_view flavor = "_razariz_",
                   std::initializer_list<std::string_view> parts = {"Interface", "WTF",
                                                                    "Data"}) const;

 private:
  std::string root_;
};

// The path of lua5.1 when it is installed, else empty.
const std::string& Lua51();

struct LuaRun {
  int status = -1;     // exit status; -1 when lua5.1 could not be run
  std::string output;  // standard output and standard error together
};

// Runs lua5.1 on a script file with the arguments (the script sees them as arg[1], ...).
LuaRun RunLua51(const std::string& script, const std::vector<std::string>& args = {});
// Runs a Lua chunk given as text (written to a temporary file) with the arguments.
LuaRun RunLua51Chunk(std::string_view chunk, const std::vector<std::string>& args = {});

}  // namespace ostrel::testsupport

// Skips the current test when lua5.1 is not installed.
#define OSTREL_REQUIRE_LUA51()                                                             \
  do {                                                                                     \
    if (::ostrel::testsupport::Lua51().empty()) GTEST_SKIP() << "lua5.1 is not installed"; \
  } while (0)
