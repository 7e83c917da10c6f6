/*
 * Runs one browser process for a test and turns its message stream into blocking calls. Start
 * spawns the process, finds its page and attaches, and the public methods then go through call,
 * which sends a numbered command and reads until the answer with that number comes. Events met on
 * the way are kept in events_, where waitEvent looks before it reads more. Reads share deadline_,
 * which the public steps set. Nothing here locks, so one thread at a time may use a Browser.
 */
#include "cmd/ostrel-desktop/browser_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "internal/base/fd.h"

extern char** environ;

namespace ostrel::cmd::proctest {

namespace {

using namespace std::chrono_literals;

// Each protocol exchange (an answer, a page load) gets this long.
constexpr auto kStepLimit = 120s;  // a step of a loaded machine's browser, or a hang

// A copy of fd at 10 or above, close-on-exec, so dup2 onto 3 and 4 never meets itself.
int high(int fd) {
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return h;
}

}  // namespace

std::unique_ptr<Browser> Browser::Start(std::string* why) {
  // From here on an early return destroys b, whose destructor ends whatever was started and closes
  // the pipe ends b holds.
  std::unique_ptr<Browser> b(new Browser());
  int cmd[2], ans[2];
  if (::pipe2(cmd, O_CLOEXEC) != 0 || ::pipe2(ans, O_CLOEXEC) != 0) {
    *why = "no pipe for chromium";
    return nullptr;
  }
  // Low numbers would clash in the child: were ans[1] 3, the dup2 of cmd[0] onto 3 would overwrite
  // it before it could be copied to 4.
  cmd[0] = high(cmd[0]);
  cmd[1] = high(cmd[1]);
  ans[0] = high(ans[0]);
  ans[1] = high(ans[1]);
  std::vector<std::string> args = {"chromium",
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--hide-scrollbars",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + b->profile_.Path(),
                                   "about:blank"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The copies made by dup2 lack close-on-exec, so 3 and 4 survive the exec while the pipes' other
  // descriptors close.
  posix_spawn_file_actions_adddup2(&fa, cmd[0], 3);
  posix_spawn_file_actions_adddup2(&fa, ans[1], 4);
  int rc = ::posix_spawnp(&b->pid_, "chromium", &fa, nullptr, argv.data(), environ);
  // The parent must drop the child's ends: while it held ans[1] open, a read would never report
  // the end of the pipe after the browser exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(cmd[0]);
  ::close(ans[1]);
  b->toBrowser_ = cmd[1];
  b->fromBrowser_ = ans[0];
  // posix_spawnp returns its error number, and pid_ is unspecified then; -1 keeps the destructor
  // from waiting on or killing some other process.
  if (rc != 0) {
    b->pid_ = -1;
    *why = "chromium can't be started (install it with scripts/install-deps)";
    return nullptr;
  }
  // These first commands go to the browser itself, since no page session exists until the attach
  // below.
  auto targets = b->call("Target.getTargets", nlohmann::json::object(), false);
  if (!targets) {
    *why = "chromium doesn't answer on its DevTools pipe: " + targets.error().Text();
    return nullptr;
  }
  std::string page;
  for (const auto& t : (*targets)["targetInfos"])
    if (t.value("type", "") == "page") page = t.value("targetId", "");
  if (page.empty()) {
    *why = "chromium has no page";
    return nullptr;
  }
  auto attached = b->call("Target.attachToTarget", {{"targetId", page}, {"flatten", true}}, false);
  if (!attached || !attached->contains("sessionId")) {
    *why = "can't attach to chromium's page";
    return nullptr;
  }
  b->session_ = (*attached)["sessionId"].get<std::string>();
  // Page events are sent only once this domain is enabled; without it every wait for a load would
  // run into the deadline.
  if (auto r = b->call("Page.enable", nlohmann::json::object()); !r) {
    *why = "Page.enable: " + r.error().Text();
    return nullptr;
  }
  return b;
}

Browser::~Browser() {
  if (pid_ > 0) {
    // Set ahead of the call, which renews only a deadline already past, so a hung browser gets 5 s
    // here and not kStepLimit.
    deadline_ = std::chrono::steady_clock::now() + 5s;
    (void)call("Browser.close", nlohmann::json::object(), false);
    int st = 0;
    // 500 tries 10 ms apart give about 5 s to exit before the kill. A reaped child sets pid_ to
    // -1, so its number, which may be reused, is not signalled.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

base::Result<nlohmann::json> Browser::readMessage() {
  for (;;) {
    // Looked at before polling, as one read may bring several messages or part of one: after
    // {"id":1}, a NUL and {"me, the first is returned and {"me waits for the rest.
    if (size_t nul = buffered_.find('\0'); nul != std::string::npos) {
      std::string msg = buffered_.substr(0, nul);
      buffered_.erase(0, nul + 1);
      auto j = nlohmann::json::parse(msg, nullptr, false);
      if (j.is_discarded()) return base::Failf("chromium sent a message that is not JSON");
      return j;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    // A remainder under 1 ms truncates to 0 and counts as expired. This also keeps a negative
    // timeout, which means no limit, from reaching poll.
    if (left.count() <= 0) return base::Failf("chromium did not answer in time");
    pollfd p{fromBrowser_, POLLIN, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[65536];
    ssize_t got = ::read(fromBrowser_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::Failf("chromium closed its DevTools pipe");
    buffered_.append(buf, size_t(got));
  }
}

base::Result<nlohmann::json> Browser::call(const std::string& method, nlohmann::json params,
                                           bool inPage) {
  // A deadline still ahead is left alone, so the commands of one step share one limit. It starts
  // at the clock's epoch, so Start's first call sets it.
  if (deadline_ < std::chrono::steady_clock::now())
    deadline_ = std::chrono::steady_clock::now() + kStepLimit;
  int64_t id = nextID_++;
  nlohmann::json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (inPage) msg["sessionId"] = session_;
  std::string text = msg.dump();
  text.push_back('\0');
  if (!base::WriteFully(toBrowser_, text))
    return base::Failf("can't write to chromium's DevTools pipe");
  for (;;) {
    OSTREL_ASSIGN_OR_RETURN(nlohmann::json m, readMessage());
    if (m.contains("id") && m["id"] == id) {
      if (m.contains("error")) return base::Failf("{}: {}", method, m["error"].dump());
      return m.value("result", nlohmann::json::object());
    }
    // An event may overtake the answer, so it is saved for waitEvent; answers with another number
    // are dropped.
    if (m.contains("method")) events_.push_back(std::move(m));
  }
}

base::Result<void> Browser::waitEvent(const std::string& method) {
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if ((*it)["method"] == method) {
        // Drops the match and everything before it; later events stay for the next wait.
        events_.erase(events_.begin(), it + 1);
        return {};
      }
    events_.clear();
    OSTREL_ASSIGN_OR_RETURN(nlohmann::json m, readMessage());
    if (m.contains("method")) events_.push_back(std::move(m));
  }
}

base::Result<void> Browser::Navigate(const std::string& url) {
  deadline_ = std::chrono::steady_clock::now() + kStepLimit;
  // A load event left from an earlier page would otherwise end this wait at once.
  events_.clear();
  OSTREL_ASSIGN_OR_RETURN(nlohmann::json r, call("Page.navigate", {{"url", url}}));
  // A failed load, such as a refused connection, still gets a normal answer, with the reason in
  // errorText.
  if (r.contains("errorText")) return base::Failf("loading {}: {}", url, r["errorText"].dump());
  return waitEvent("Page.loadEventFired");
}

base::Result<nlohmann::json> Browser::Evaluate(const std::string& expression) {
  deadline_ = std::chrono::steady_clock::now() + kStepLimit;
  OSTREL_ASSIGN_OR_RETURN(nlohmann::json r, call("Runtime.evaluate", {{"expression", expression},
                                                                      {"returnByValue", true}}));
  if (r.contains("exceptionDetails"))
    return base::Failf("script failed: {}", r["exceptionDetails"].dump());
  // A script that gives undefined has no value field, and yields JSON null.
  return r["result"].value("value", nlohmann::json());
}

base::Result<void> Browser::EvaluateAndWaitForLoad(const std::string& expression) {
  // Cleared before the script runs, not after: the new page's load event may arrive while Evaluate
  // still waits for its answer.
  events_.clear();
  OSTREL_RETURN_IF_ERROR(Evaluate(expression));
  deadline_ = std::chrono::steady_clock::now() + kStepLimit;
  return waitEvent("Page.loadEventFired");
}

base::Result<void> Browser::SetViewport(int width, int height) {
  deadline_ = std::chrono::steady_clock::now() + kStepLimit;
  OSTREL_RETURN_IF_ERROR(
      call("Emulation.setDeviceMetricsOverride",
           {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}));
  return {};
}

std::string Browser::Text() {
  // A failed evaluation also gives an empty string, so callers can't tell it from a page without
  // text.
  auto v = Evaluate("document.body ? document.body.innerText : ''");
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string Browser::Location() {
  auto v = Evaluate("location.href");
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace ostrel::cmd::proctest
