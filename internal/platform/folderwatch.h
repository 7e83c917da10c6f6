// A watch on a set of folders through inotify, for a caller that looks now and then instead of
// waiting: Drain says, without blocking, whether anything changed in the watched folders since
// the last look and whether a folder itself was created, removed or moved there (then the set
// the caller derived from the tree is out of date and should be renewed).
//
// Each folder is watched alone, not its sub-folders: the caller names every folder it depends
// on. A folder that is not there (yet) is still covered when its parent folder is in the set and
// covered, since its creation shows as a folder event in the parent.
//
// Watch reports an error when the set cannot be watched in full (inotify unavailable, the
// per-user limit of instances or watches reached, a folder that cannot be read or is not covered
// by a parent): the caller must then look for changes by itself. The folders that could be
// watched stay watched, so a later Watch of the same set tries only the rest.
//
// The descriptors are non-blocking and close-on-exec. One object is used by one thread at a time
// (but for the waker, see Waker).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace ostrel::platform {

class FolderWatch {
 public:
  FolderWatch() = default;  // the inotify descriptor is made by the first Watch
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Makes the watched set exactly `folders` (absolute paths): folders new to the set get a watch,
  // those no longer named lose theirs, and those kept keep it (nothing that happens there in
  // between is lost). On error the set is incomplete; Complete() says so until a Watch succeeds.
  base::Result<void> Watch(const std::vector<std::string>& folders);

  // Whether the last Watch covered every folder and no watched folder has gone since.
  bool Complete() const { return complete_; }

  struct Changes {
    // Something changed in a watched folder (an entry created, written, removed, moved or given
    // new attributes), or the kernel's event queue overflowed so changes may have been lost.
    bool any = false;
    // A folder was created, removed or moved in a watched folder, a watched folder itself was
    // removed, moved or unmounted, or the queue overflowed: the set should be renewed.
    bool folders = false;
  };

  // What happened since the last Drain (or Watch); never blocks. Nothing before the first Watch.
  Changes Drain();

  // For a caller that would otherwise wake at every tick to Drain: Wait blocks until events are
  // waiting (true), the waker was called (true), or `limit` passed (false). Without a watch
  // descriptor (no Watch yet, or inotify unusable) it returns false at once. It leaves the
  // events for Drain.
  bool Wait(std::chrono::nanoseconds limit);
  // A function that ends a Wait early (and the next one, if none is running). It may be called
  // from any thread, also after the watch is gone, so it can be a context's OnDone callback.
  // Empty when no wake-up descriptor can be made; a Wait then can't be ended early.
  std::function<void()> Waker();

 private:
  base::UniqueFd fd_;
  std::shared_ptr<const int> wake_;  // the eventfd a waker writes to; closed with its last user
  bool complete_ = false;
  std::map<std::string, int> wds_;    // watched folder -> watch descriptor
  std::map<int, std::string> paths_;  // watch descriptor -> watched folder
};

}  // namespace ostrel::platform
