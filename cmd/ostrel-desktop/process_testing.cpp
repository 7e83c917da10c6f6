/*
 * Starts the built program as a child process and collects what it prints, with a generated game
 * folder and a devserver for it to work on. Proc gives the child pipes for its output and a thread
 * that empties them; once the child has ended, reap() joins that thread, so the output is whole
 * from then on. World makes the folder and the server and gives the flags that point the program
 * at them. FakeOpener takes the browser's place through PATH and reads back the files its script
 * writes.
 */
#include "cmd/ostrel-desktop/process_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/luasv/luasv.h"
#include "internal/record/record.h"
#include "internal/settings/settings.h"
#include "internal/state/state.h"
#include "internal/tray/session_testing.h"

extern char** environ;

namespace ostrel::cmd::proctest {

std::string programPath() {
  // Only an absolute OSTREL_BIN counts; a relative or empty one falls through to the path worked
  // out below.
  if (const char* bin = std::getenv("OSTREL_BIN"); bin && bin[0] == '/')
    return std::string(bin) + "/ostrel-desktop";
  // Run by hand from build/tests: the program is in build/bin.
  char self[4096];
  // readlink adds no terminating zero, so the string is built from n. A test at /b/tests/x gives
  // /b/tests/../bin/ostrel-desktop.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? base::DirName(std::string(self, size_t(n))) : ".";
  return dir + "/../bin/ostrel-desktop";
}

std::string installedCopy(const std::string& prefix) {
  std::string bin = prefix + "/bin";
  EXPECT_TRUE(base::MakeDirs(bin, 0755));
  std::string to = bin + "/ostrel-desktop";
  std::error_code ec;
  std::filesystem::copy_file(programPath(), to, std::filesystem::copy_options::overwrite_existing,
                             ec);
  EXPECT_FALSE(ec) << "copying the program to " << to << ": " << ec.message();
  EXPECT_EQ(::chmod(to.c_str(), 0755), 0);
  // The tray's desktop module, where the install puts it beside the program.
  std::string lib = prefix + "/lib/ostrel-desktop";
  EXPECT_TRUE(base::MakeDirs(lib, 0755));
  std::string module = "/libostrel-tray-gtk.so";
  std::filesystem::copy_file(base::DirName(programPath()) + "/../lib/ostrel-desktop" + module,
                             lib + module, std::filesystem::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "copying the tray module to " << lib << ": " << ec.message();
  return to;
}

namespace {

// The test's environment with the changes applied.
std::vector<std::string> childEnv(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& c : changes) {
    std::string name = c.substr(0, c.find('='));
    // The "=" keeps a change to HOME from also removing HOMEDIR=/x. A change without "=" is taken
    // whole as the name and only removes.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

}  // namespace

Proc::Proc(const std::vector<std::string>& args, const std::vector<std::string>& env)
    : Proc(programPath(), args, env) {}

Proc::Proc(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other children started meanwhile; a copy of a write end
  // held there would keep drain() from seeing the end. The copies made as 1 and 2 below stay open
  // in the child.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers lead into argv's own strings, so argv must not change or go away before the
  // spawn; the same holds for envs and cenv.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs = childEnv(env);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // The PATH looked in is the test's own; the child gets the changed one.
  int rc = ::posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  EXPECT_EQ(rc, 0) << "starting " << argv[0];
  outFd_ = out[0];
  errFd_ = err[0];
  // Started last: drain() reads outFd_ and errFd_ without the lock, so both must be set. The
  // parent's write ends are closed by now, or the pipes would never end.
  reader_ = std::thread([this] { drain(); });
}

Proc::~Proc() {
  // The wait after the kill is needed too: it collects the child and joins reader_, and destroying
  // a joinable std::thread ends the whole test program.
  if (!waited_) {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    wait();
  }
}

void Proc::kill(int sig) {
  // After reap() the system may give the pid to another process, and a pid of -1 would signal
  // every process the test may signal.
  if (!waited_ && pid_ > 0) ::kill(pid_, sig);
}

void Proc::reap(int st) {
  // An exit status of 1 stays 1; death by SIGKILL (9) gives 128 + 9 = 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  waited_ = true;
  // Joined before the descriptors are closed, so drain() reads to the end and never uses a closed
  // or reused number. A process the child left behind with these pipes open holds up the join.
  reader_.join();
  ::close(outFd_);
  ::close(errFd_);
}

int Proc::wait() {
  if (!waited_) {
    // A program that never started has no process: waitpid(-1) would wait for any child.
    int st = 127 << 8;  // exit status 127, as a shell gives for a program it could not run
    if (pid_ > 0)
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    reap(st);
  }
  return status_;
}

bool Proc::exited(std::chrono::nanoseconds d) {
  // A program that never started counts as ended, with the status 127 from wait().
  if (waited_ || pid_ <= 0) {
    wait();
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    int st = 0;
    // WNOHANG gives 0 while the child runs. The question comes before the deadline check, so even
    // a d of zero asks once.
    pid_t w = ::waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      reap(st);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Proc::out() const {
  std::lock_guard l(mu_);
  return out_;
}

std::string Proc::err() const {
  std::lock_guard l(mu_);
  return err_;
}

void Proc::drain() {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; i++) {
      // A pipe whose writers are gone may report POLLHUP without POLLIN, and must still be read to
      // meet its end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        // Locked only for the append, so out() and err() can be called while the child runs and
        // don't wait on a read.
        std::lock_guard l(mu_);
        (i == 0 ? out_ : err_).append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop while the
        // other goes on.
        fds[i].fd = -1;
        open--;
      }
    }
  }
}

Ran run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Proc p(args, env);
  // The wait comes first: it joins the reader, so the two texts copied next are whole.
  int st = p.wait();
  return {st, p.out(), p.err()};
}

Ran run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env) {
  Proc p(program, args, env);
  int st = p.wait();
  return {st, p.out(), p.err()};
}

Pass passOf(const std::string& out) {
  // The closing line break makes a half-printed line count as not found, which leaves all four
  // numbers at -1.
  static const std::regex re(
      R"(files read (\d+), sent (\d+): accepted (\d+), duplicates (\d+), conflicts \d+, rejected \d+\n)");
  std::smatch m;
  Pass p;
  if (std::regex_search(out, m, re)) {
    p.files = std::stoll(m[1]);
    p.sent = std::stoll(m[2]);
    p.accepted = std::stoll(m[3]);
    p.duplicates = std::stoll(m[4]);
  }
  return p;
}

World::World(int accounts, int records, int duels) {
  opts_.accounts = accounts;
  opts_.records = records;
  opts_.duels = duels;
  start({});
}

World::World(gengamedir::Options o, devserver::Options server) : opts_(std::move(o)) {
  start(std::move(server));
}

void World::start(devserver::Options server) {
  opts_.out = tmp_.Join("wine prefix");
  auto w = gengamedir::Write(opts_);
  EXPECT_TRUE(w) << (w ? "" : w.error().Text());
  if (w) written_ = *w;
  auto srv = devserver::Server::Start(std::move(server));
  EXPECT_TRUE(srv) << (srv ? "" : srv.error().Text());
  if (srv) server_ = std::move(*srv);
}

std::vector<std::string> World::flags(std::vector<std::string> rest) const {
  // The order is relied on: flagsWithSavedServer() cuts the first two entries, and tests replace
  // or remove -game by its position.
  std::vector<std::string> a = {"-server",     server_->URL(),
                                "-game",       game(),
                                "-data",       data(),
                                "-log-origin", server_->LogOrigin(),
                                "-log-key",    server_->VerifierKey()};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

std::vector<std::string> World::flagsWithSavedServer(std::vector<std::string> rest) const {
  settings::Settings s = settings::Defaults();
  s.Server = server_->URL();
  EXPECT_TRUE(base::MakeDirs(data(), 0700));
  EXPECT_TRUE(settings::Save(data(), s));
  std::vector<std::string> a = flags(std::move(rest));
  // Drops "-server" and its address, which flags() puts first, so the program has to take the
  // address from the settings saved above.
  a.erase(a.begin(), a.begin() + 2);
  return a;
}

size_t World::marks(std::string_view account) const {
  state::Loaded s = state::Load(data() + "/accounts/" + std::string(account) + "/state.json");
  EXPECT_FALSE(s.err) << s.err->Text();
  // A failed load gives 0, like a state without marks, but has already failed the test above.
  return s.state && !s.err ? s.state->Sent.size() : 0;
}

// Parses the text, adds the record under its ID, moves the character's chain head to it and writes
// the whole file out again. On a failure the test is marked failed and the text comes back
// unchanged.
std::string withOwnKill(const std::string& text, const std::string& origin,
                        const std::string& guid) {
  auto g = luasv::Parse(text);
  if (!g) {
    ADD_FAILURE() << g.error().Text();
    return text;
  }
  auto db = g->find("OstrelDB");
  luasv::Table* t = db == g->end() ? nullptr : db->second.TableOrNull();
  luasv::Table* recs = t ? t->Get("records").TableOrNull() : nullptr;
  luasv::Table* chains = t ? t->Get("chains").TableOrNull() : nullptr;
  if (!recs || !chains) {
    ADD_FAILURE() << "no records or chains in the saved file";
    return text;
  }
  record::Record r;
  r.Kind = "kill";
  r.Origin = origin;
  r.Seq = 1;
  // These values stand for a character without a chain yet. With a head at seq 41, the record gets
  // Seq 42, the head's lastHash as Prev and an ID ending in ":42".
  r.Prev = "0";
  if (const luasv::Table* head = chains->Get(origin).TableOrNull()) {
    r.Seq = int64_t(head->Get("seq").AsNumber()) + 1;
    r.Prev = std::string(head->Get("lastHash").AsString());
  }
  r.ID = origin + ":" + std::to_string(r.Seq);
  r.T = 1'700'100'000;
  r.Data = {{"killer", guid},
            {"killerName", origin},
            {"killerFaction", std::string("Horde")},
            {"victim", std::string("Player-4701-0F00BEF0")},
            {"victimName", std::string("Tarn Stonemaul")},
            {"victimFaction", std::string("Alliance")}};
  // Taken after the other fields are filled, since AddonHash works from the record as it stands
  // here.
  r.Hash = record::AddonHash(r);
  recs->Set(r.ID, luasv::Value(record::ToTable(r)));
  luasv::TablePtr head = luasv::NewTable();
  head->Set("seq", r.Seq);
  head->Set("lastHash", r.Hash);
  // The new head replaces the old one, so a second call on the returned text continues from this
  // record.
  chains->Set(origin, luasv::Value(head));
  auto out = luasv::Emit(*g);
  if (!out) {
    ADD_FAILURE() << out.error().Text();
    return text;
  }
  return *out;
}

// Finds the fragment anywhere, not only as a whole line; an empty fragment is always found.
bool hasLine(const std::string& text, const std::string& fragment) {
  return text.find(fragment) != std::string::npos;
}

size_t countOf(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  // Moving on by one character counts overlapping finds: "aa" occurs twice in "aaa".
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
    n++;
  return n;
}

FakeOpener::FakeOpener(const std::string& dir) : dir_(dir), file_(dir + "/opened.txt") {
  EXPECT_TRUE(base::MakeDirs(dir_, 0700));
  // One line per call, appended whole (a short write below PIPE_BUF is atomic).
  EXPECT_TRUE(base::WriteFileAtomic(dir_ + "/xdg-open",
                                    tray::testkit::FakeXdgOpenScript(file_, dir_ + "/checks.txt"),
                                    base::WriteOptions{0755, false}));
}

std::string FakeOpener::Checks() const {
  return base::ReadFile(dir_ + "/checks.txt", 64 << 20).value_or("");
}

std::string TokenExposure(const FakeOpener& opener, const std::string& pageAddress) {
  size_t t = pageAddress.find("?t=");
  // An address without a token is itself a problem, so a test can't pass with nothing to look for.
  // An opener that was never called, though, gives no problems.
  if (t == std::string::npos) return "no token in " + pageAddress;
  std::string token = pageAddress.substr(t + 3);
  std::string problems;
  std::string checks = opener.Checks();
  size_t at = 0;
  while (at < checks.size()) {
    size_t nl = checks.find('\n', at);
    if (nl == std::string::npos) nl = checks.size();
    std::string line = checks.substr(at, nl - at);
    at = nl + 1;
    if (line.find(token) != std::string::npos) problems += "token seen: " + line + "\n";
    if (line.starts_with("mode ") && line != "mode 600" && line != "mode -")
      problems += "not a 0600 file: " + line + "\n";
  }
  return problems;
}

std::string FakeOpener::PathEnv() const {
  const char* path = std::getenv("PATH");
  // The fake's folder comes first, so the child finds this xdg-open before the system's.
  return "PATH=" + dir_ + ":" + (path ? path : "/usr/bin:/bin");
}

std::vector<std::string> FakeOpener::Opened() const {
  std::vector<std::string> lines;
  auto text = base::ReadFile(file_, 1 << 20);
  if (!text) return lines;
  size_t at = 0;
  // The text "a\nb\n" gives two lines, without an empty third; a last line without its line break
  // counts too.
  while (at < text->size()) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    lines.push_back(text->substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

std::vector<std::string> Headless(const World& w, const FakeOpener& opener) {
  EXPECT_TRUE(base::MakeDirs(w.join("run"), 0700));
  // The two display names have no "=", so childEnv() removes them from the child's environment.
  return {opener.PathEnv(),
          "XDG_CONFIG_HOME=" + w.join("config"),
          "XDG_RUNTIME_DIR=" + w.join("run"),
          "DISPLAY",
          "WAYLAND_DISPLAY",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + w.join("no-bus")};
}

bool FromCombatLog(const std::string& id) {
  // "Name Realm:42" has two characters after the last colon and fails; "Name Realm:17001000000000"
  // has 14 and passes.
  return id.size() > 14 && id.substr(id.rfind(':') + 1).size() >= 13;
}

// Counts per key, so an ID held under two keys counts twice.
size_t CombatRecords(devserver::Server& s) {
  size_t n = 0;
  for (const devserver::KeyRecords& k : s.RecordsByKey())
    for (const std::string& id : k.ids)
      if (FromCombatLog(id)) ++n;
  return n;
}

}  // namespace ostrel::cmd::proctest
