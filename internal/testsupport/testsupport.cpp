/*
 * Gives tests temporary folders, file helpers, game folders, a Lua runner and scoped environment
 * variables, and reports most failures through ADD_FAILURE, which marks the test failed but lets
 * it run on. That is why the makers return the intended path even after an error. Client and
 * GameFolder here hold a path and hand the work to the gamefolder builder. Objects that change
 * something outside themselves put it back: TempDir deletes its tree, ScopedEnv restores its
 * variable, and Swapper's thread leaves its two paths as it found them.
 */
#include "internal/testsupport/testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/testsupport/gamefolder/gamefolder.h"

// posix_spawn gets this list, so a variable set through ScopedEnv reaches the Lua script.
extern char** environ;

namespace ostrel::testsupport {

// RENAME_EXCHANGE swaps the two names in one atomic step, so neither name is ever missing for a
// reader. Failed exchanges aren't counted, which keeps the parity right: after 3 swaps a fourth
// puts things back, and the count stays 3.
Swapper::Swapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
  thread_ = std::thread([this] {
    while (!stop_.load(std::memory_order_relaxed))
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    // An odd number of exchanges left them the other way round.
    if (swaps_ % 2 == 1 &&
        ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0)
      ADD_FAILURE() << "putting back " << a_ << ": " << std::strerror(errno);
  });
}

int64_t Swapper::Stop() {
  stop_ = true;
  // The count may be read only after the join, when the thread has finished its last exchange; a
  // second Stop skips the join and returns the same count.
  if (thread_.joinable()) thread_.join();
  return swaps_;
}

namespace {

// "a/b" gives "a", "/x" gives "/" and a bare "x" gives ".", so the result can always be handed to
// MakeDir.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinRel(const std::string& dir, std::string_view rel) {
  return base::JoinPath(dir, rel);
}

}  // namespace

TempDir::TempDir(std::string_view suffix) {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over, as its meaning would change with the working directory.
  std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  std::string templ = base::JoinPath(base, "ostrel-test-XXXXXX");
  // mkdtemp writes the chosen name over the X's in templ itself, so templ must be read after this
  // call.
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "making a temporary folder in " << base << ": " << std::strerror(errno);
  }
  // root_ stays at the top folder while path_ may lie deeper, so the destructor also removes the
  // folders made for the suffix.
  root_ = templ;
  path_ = templ;
  if (!suffix.empty()) path_ = MakeDir(base::JoinPath(templ, suffix));
}

TempDir::~TempDir() { RemoveAll(root_); }

std::string TempDir::Join(std::string_view rel) const { return joinRel(path_, rel); }

void RemoveAll(const std::string& path) {
  struct stat st{};
  // lstat doesn't follow links, so a symlink is unlinked and its target is left alone. A missing
  // path is no error.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);  // a test may have taken the rights away
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      ::closedir(d);
      // Names are gathered and the folder closed before anything is deleted, so the deletions
      // can't disturb readdir and deep trees don't hold a descriptor per level.
      for (const std::string& n : names) RemoveAll(base::JoinPath(path, n));
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::string MakeDir(const std::string& path) {
  if (auto r = base::MakeDirs(path, 0755); !r) ADD_FAILURE() << r.error().Text();
  return path;
}

std::string WriteFile(const std::string& path, std::string_view content) {
  MakeDir(parentOf(path));
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    ADD_FAILURE() << "creating " << path << ": " << std::strerror(errno);
    return path;
  }
  if (auto w = base::WriteFully(fd.get(), content); !w)
    ADD_FAILURE() << "writing " << path << ": " << w.error().Text();
  return path;
}

std::string ReadFile(const std::string& path) {
  auto r = base::ReadFile(path, uint64_t{256} << 20);
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    return "";
  }
  return *r;
}

// A dangling symlink counts as existing, since the link itself is looked at.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

int FileMode(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 gives
  // 0644. A missing path gives -1, which no real mode equals.
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order, so sorting lets tests compare the list directly. A folder that
  // can't be opened gives the same empty list as an empty one.
  std::sort(out.begin(), out.end());
  return out;
}

base::WallTime At(int64_t unixSeconds, int64_t nanos) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

void SetModTime(const std::string& path, base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
  // Division rounds toward zero, but tv_nsec must lie in 0 to 999999999. For -1.5 s, sec is -1 and
  // nsec -500000000, which become -2 and 500000000.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(nsec);
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    ADD_FAILURE() << "setting the time of " << path << ": " << std::strerror(errno);
}

// The layout and the writing are the game-folder builder's; failures become test failures.
std::string Client::Path(std::string_view rel) const { return builder().Path(rel); }

gamefolder::Client Client::builder() const { return gamefolder::Client(dir_); }

namespace {

// The path comes in separately because a failed result holds none; both come from the same builder
// methods, so they agree on success.
std::string must(const base::Result<std::string>& made, const std::string& path) {
  if (!made) ADD_FAILURE() << made.error().Text();
  return path;
}

}  // namespace

std::string Client::Account(std::string_view account) const {
  return must(builder().Account(account), builder().AccountPath(account));
}

std::string Client::SavedFile(std::string_view account, std::string_view content,
                              std::string_view file) const {
  return must(builder().SavedFile(account, content, file), builder().SavedFilePath(account, file));
}

std::string Client::Character(std::string_view account, std::string_view realm,
                              std::string_view character) const {
  return must(builder().Character(account, realm, character),
              builder().CharacterPath(account, realm, character));
}

std::string Client::CharacterSavedFile(std::string_view account, std::string_view realm,
                                       std::string_view character, std::string_view content,
                                       std::string_view file) const {
  return must(builder().CharacterSavedFile(account, realm, character, content, file),
              builder().CharacterSavedFilePath(account, realm, character, file));
}

std::string Client::AddOn(std::string_view name) const {
  return must(builder().AddOn(name), builder().AddOnPath(name));
}

std::string Client::ConfigWtf(std::string_view content) const {
  return must(builder().ConfigWtf(content), builder().Path("WTF/Config.wtf"));
}

std::string Client::Exe(std::string_view name) const {
  return must(builder().Exe(name), builder().Path(name));
}

GameFolder::GameFolder(std::string root) : root_(std::move(root)) { MakeDir(root_); }

Client GameFolder::AddClient(std::string_view flavor,
                             std::initializer_list<std::string_view> parts) const {
  // Uses the plain handle, not Make, as this object's constructor has already made the root.
  auto made = gamefolder::GameFolder(root_).AddClient(flavor, parts);
  if (!made) {
    ADD_FAILURE() << made.error().Text();
    return Client(joinRel(root_, flavor));
  }
  return Client(made->Dir());
}

const std::string& Lua51() {
  // The search runs once, on first use, so later changes to PATH have no effect. An empty result
  // means not found.
  static const std::string path = [] {
    std::string found;
    const char* env = std::getenv("PATH");
    std::string dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t i = 0;
    // For "/a:/b" (size 5), i goes 0, 3, 6: the last entry sets j to the size, and i = 6 ends the
    // loop. Empty entries are skipped.
    while (found.empty() && i <= dirs.size()) {
      size_t j = dirs.find(':', i);
      if (j == std::string::npos) j = dirs.size();
      std::string dir = dirs.substr(i, j - i);
      if (!dir.empty()) {
        std::string p = base::JoinPath(dir, "lua5.1");
        if (::access(p.c_str(), X_OK) == 0) found = p;
      }
      i = j + 1;
    }
    return found;
  }();
  return path;
}

LuaRun RunLua51(const std::string& script, const std::vector<std::string>& args) {
  LuaRun run;
  const std::string& lua = Lua51();
  if (lua.empty()) {
    run.output = "lua5.1 is not installed";
    return run;
  }
  int pipefd[2];
  // Both ends close on exec, but the copies adddup2 makes on 1 and 2 don't inherit the flag, so
  // the script keeps just those two, merged into one output.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    run.output = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<std::string> argvs = {lua, script};
  argvs.insert(argvs.end(), args.begin(), args.end());
  // These pointers lead into the strings of argvs, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (std::string& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, lua.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent's write end has to close next, or the read loop would never see the end of the
  // output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  // posix_spawn returns the error number itself, so errno isn't used here.
  if (rc != 0) {
    ::close(pipefd[0]);
    run.output = std::string("spawning lua5.1: ") + std::strerror(rc);
    return run;
  }
  base::UniqueFd out(pipefd[0]);
  char buf[4096];
  // Output is drained before waitpid; waiting first could hang on a script blocked by a full pipe.
  for (;;) {
    auto n = base::ReadFully(out.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    run.output.append(buf, *n);
  }
  out.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // As in a shell, exit code 3 gives 3 and death by signal 9 gives 128 + 9 = 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

LuaRun RunLua51Chunk(std::string_view chunk, const std::vector<std::string>& args) {
  TempDir dir;
  std::string script = WriteFile(dir.Join("chunk.lua"), chunk);
  // RunLua51 waits for the script to end, so dir is removed only after the chunk has run.
  return RunLua51(script, args);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied, since setenv may invalidate getenv's pointer. old_ stays unset when
  // the variable was missing, so the destructor can tell that from an empty value.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  // name_ is the caller's pointer, not a copy, so the name must outlive this object.
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

}  // namespace ostrel::testsupport
