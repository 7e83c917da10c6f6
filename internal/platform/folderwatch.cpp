// The folder watch on Linux: one inotify descriptor, one watch per folder.
#include "internal/platform/folderwatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <set>

#include "internal/base/file.h"

namespace ostrel::platform {

namespace {

// Entries created, written, removed, moved or given new attributes, and the folder itself going.
// Entries already unlinked (a temporary file still open) tell nothing.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                           IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                           IN_EXCL_UNLINK;

// The path without trailing slashes (the root stays "/").
std::string trimmed(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

FolderWatch::~FolderWatch() = default;

base::Result<void> FolderWatch::Watch(const std::vector<std::string>& folders) {
  complete_ = false;
  if (!fd_) {
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) return base::Fail(base::SysError("starting a folder watch", errno));
  }
  // Parents sort before their sub-folders, so a missing folder's parent is settled first.
  std::set<std::string> wanted;
  for (const std::string& f : folders) wanted.insert(trimmed(f));

  std::map<std::string, int> now;  // folder -> watch descriptor, for the folders there
  std::set<std::string> covered;   // folders watched, or missing with a covered parent
  std::optional<base::Error> first;
  for (const std::string& f : wanted) {
    // Adding a folder watched already only gives its descriptor again; a folder made anew
    // under the same name gets a new one.
    int wd = ::inotify_add_watch(fd_.get(), f.c_str(), kMask);
    if (wd >= 0) {
      now[f] = wd;
      covered.insert(f);
      continue;
    }
    int err = errno;
    if ((err == ENOENT || err == ENOTDIR) && covered.contains(parentOf(f))) {
      covered.insert(f);
      continue;
    }
    if (!first) {
      if (err == ENOENT || err == ENOTDIR)
        first = base::Errorf("watching {}: not a folder, and its parent is not watched", f);
      else if (err == ENOSPC)
        first = base::Errorf(
            "watching {}: the limit of watches is reached "
            "(fs.inotify.max_user_watches)",
            f);
      else
        first = base::SysError("watching " + f, err);
    }
  }

  // Watches no folder of the set uses any more are dropped (their remaining events are then
  // ignored: Drain knows only the descriptors kept).
  std::set<int> kept;
  for (const auto& [path, wd] : now) kept.insert(wd);
  for (const auto& [wd, path] : paths_)
    if (!kept.contains(wd)) ::inotify_rm_watch(fd_.get(), wd);
  wds_ = std::move(now);
  paths_.clear();
  for (const auto& [path, wd] : wds_) paths_.emplace(wd, path);

  if (first) return base::Fail(*first);
  complete_ = true;
  return {};
}

FolderWatch::Changes FolderWatch::Drain() {
  Changes c;
  if (!fd_) return c;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // The descriptor no longer answers: nothing it says can be trusted from here on.
      c.any = c.folders = true;
      complete_ = false;
      break;
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        c.any = c.folders = true;
        continue;
      }
      auto it = paths_.find(e->wd);
      if (it == paths_.end()) continue;  // a watch an earlier Watch dropped
      if (e->mask & IN_IGNORED) {
        // The folder is gone (removed or unmounted): its watch is no more.
        for (auto w = wds_.begin(); w != wds_.end();)
          w = w->second == e->wd ? wds_.erase(w) : std::next(w);
        paths_.erase(it);
        complete_ = false;
        c.any = c.folders = true;
        continue;
      }
      c.any = true;
      if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
        c.folders = true;
      else if ((e->mask & IN_ISDIR) &&
               (e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)))
        c.folders = true;
    }
  }
  return c;
}

bool FolderWatch::Wait(std::chrono::nanoseconds limit) {
  if (!fd_) return false;
  struct pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_ ? *wake_ : -1, POLLIN, 0}};
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  int timeout = static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
  int n = ::poll(fds, 2, timeout);
  if (n == 0) return false;
  // A signal or a poll failure: the caller looks, as after an event.
  if (n < 0) return true;
  if (fds[1].revents & POLLIN) {
    uint64_t count;
    ssize_t got = ::read(*wake_, &count, sizeof count);  // resets the eventfd's count
    (void)got;
  }
  return true;
}

std::function<void()> FolderWatch::Waker() {
  if (!wake_) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    wake_ = std::shared_ptr<const int>(new int(fd), [](const int* p) {
      ::close(*p);
      delete p;
    });
  }
  // The function holds the descriptor open, so a call that comes late never writes to a number
  // that was closed and handed to another file meanwhile.
  return [w = wake_] {
    uint64_t one = 1;
    ssize_t put = ::write(*w, &one, sizeof one);  // only fails when the count is full: still awake
    (void)put;
  };
}

}  // namespace ostrel::platform
