// For the process tests: the built program started as a child with its output read, a world of a
// generated game folder, a data folder and a devserver, and small waiting helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"
#include "tools/devserver/server/devserver.h"
#include "tools/gen-gamedir/gamedir.h"

namespace ostrel::cmd::proctest {

// The built program (OSTREL_BIN, else beside the test binary's folder).
std::string programPath();

// A copy of the built program at <prefix>/bin/ostrel-desktop, as an install puts it (outside
// any build folder, in a bin folder, with the tray's module in <prefix>/lib/ostrel-desktop), for
// runs that must count as the installed program. Gives its path.
std::string installedCopy(const std::string& prefix);

// A started program with its standard output and error read as they come.
class Proc {
 public:
  // env: changes to the test's environment for the child: "NAME=VALUE" sets, "NAME" unsets.
  explicit Proc(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  // Another program (looked up on PATH when the name has no "/"), with its arguments.
  Proc(const std::string& program, const std::vector<std::string>& args,
       const std::vector<std::string>& env);
  ~Proc();  // kills a child that still runs
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  void kill(int sig);
  // The exit status (128 + signal when killed); waits for the end.
  int wait();
  // Whether the child ended within d (its status is then kept for wait()).
  bool exited(std::chrono::nanoseconds d);
  // What was read so far (whole after wait()).
  std::string out() const;
  std::string err() const;

 private:
  void drain();
  void reap(int st);
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string out_, err_;
  int status_ = -1;
  bool waited_ = false;
};

struct Ran {
  int status;
  std::string out, err;
};
Ran run(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
// Another program (looked up on PATH when the name has no "/") run to its end.
Ran run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env);

// "files read F, sent S: accepted A, duplicates D, ..." read back into numbers (-1: not found).
struct Pass {
  int64_t files = -1, sent = -1, accepted = -1, duplicates = -1;
};
Pass passOf(const std::string& out);

// A game folder, a data folder and a devserver; the program's common flags.
class World {
 public:
  World(int accounts, int records, int duels = 0);
  // The game folder is written by the caller's options (out is set here); the devserver is
  // started with its options.
  explicit World(gengamedir::Options o, devserver::Options server = {});
  devserver::Server& server() { return *server_; }
  const std::string& game() const { return written_.gameDir; }
  std::string data() const { return tmp_.Join("data"); }
  std::string join(std::string_view rel) const { return tmp_.Join(rel); }
  // -server, -game, -data, -log-origin, -log-key, then the rest.
  std::vector<std::string> flags(std::vector<std::string> rest = {}) const;
  // The same without -server: the devserver's address is saved as the server setting in the
  // data folder's settings.json instead (the settings otherwise the defaults), as a user who
  // set the server once does.
  std::vector<std::string> flagsWithSavedServer(std::vector<std::string> rest = {}) const;
  // The marks in an account's state file (read as the program reads it).
  size_t marks(std::string_view account) const;

 private:
  void start(devserver::Options server);
  testsupport::TempDir tmp_;
  gengamedir::Options opts_;
  gengamedir::Written written_;
  std::unique_ptr<devserver::Server> server_;
};

// The saved file with one more own record of a character (its full name, "Name Realm"): a kill
// at the end of its chain that shows its GUID and faction, as the addon adds one after a fight.
std::string withOwnKill(const std::string& text, const std::string& origin,
                        const std::string& guid);

bool hasLine(const std::string& text, const std::string& fragment);
// How often fragment occurs in text.
size_t countOf(const std::string& text, const std::string& fragment);

// How long a process test waits for what must happen: only a hang reaches it.
using testsupport::kPatience;

// A fake xdg-open in a folder of its own: it appends each address it is given as one line to a
// file, so a test sees what the program opened; a local page file given to it counts as the
// address the file leads to (tray::testkit::FakeXdgOpenScript). PathEnv() is the PATH to give the
// program.
class FakeOpener {
 public:
  explicit FakeOpener(const std::string& dir);
  std::string PathEnv() const;
  std::vector<std::string> Opened() const;
  // What it saw at each call: its arguments, the mode of the file given, and every process's
  // command line at that moment (see FakeXdgOpenScript).
  std::string Checks() const;

 private:
  std::string dir_, file_;
};

// Whether the opener saw the page's token (the address's "t" value) in any call's arguments or
// in any process's command line at the time, and whether every call named a 0600 file: the
// problems, one a line; empty when there are none.
std::string TokenExposure(const FakeOpener& opener, const std::string& pageAddress);

// The environment of a start with the world's config folder (the sealing key, so every start
// opens the same keys), a runtime folder of its own and no display or session bus.
std::vector<std::string> Headless(const World& w, const FakeOpener& opener);

// Whether a record ID is that of a record made from the combat log (their sequence numbers are
// the deaths' Unix milliseconds times ten; the saved files' are small).
bool FromCombatLog(const std::string& id);
// The records the devserver holds that came from the combat log.
size_t CombatRecords(devserver::Server& s);

}  // namespace ostrel::cmd::proctest
