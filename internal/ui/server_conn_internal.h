// The page server's connections: its own listening socket on 127.0.0.1, one poll thread that
// reads every request whole before anything else sees it, and a few worker threads that answer
// complete requests. What one connection may make the server hold is bounded (the head, the kept
// body), every request has a deadline for the whole of it, and the number of connections is
// capped (a new one drops the one that has made the least progress for the longest, never a
// fresh one while older unfinished ones are open, and among fresh ones first those holding part
// of a request), so connections that other local programs hold open, send slowly or never finish
// cost neither a worker nor unbounded memory, and a browser's connection opened ahead of its
// request is still open when the request comes.
//
// The HTTP layer (server.cpp) parses and answers each complete request; this layer only finds
// where a request ends (the blank line after its head, then Content-Length bytes) and refuses at
// once what it won't read: a head with a line ended by a bare LF (400: the HTTP library ends
// lines at an LF, this layer at a CR LF, so the two would split such a head in different places),
// a head over its cap (431), a body with a Transfer-Encoding (411), a Content-Length that isn't
// a decimal number within the drain limit (413).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace ostrel::ui::detail {

struct ConnLimits {
  size_t maxHead = 32 * 1024;  // request line and headers, with the blank line
  size_t maxBody = 64 * 1024;  // body bytes kept
  // A body over maxBody, up to this, is read and cut to its first maxBody bytes, so the page can
  // answer it; a longer one is refused from its Content-Length alone.
  size_t maxDrain = 1024 * 1024;
  size_t maxConnections = 128;
  std::chrono::milliseconds idle{1000};    // for the first byte of a request
  std::chrono::milliseconds whole{10000};  // for a whole request, from the same moment
  int workers = 16;
  int maxRequests = 5;  // answered on one connection before it is closed
};

// One request read whole.
struct RawRequest {
  std::string_view bytes;  // the head, then the kept body
  size_t bodySize = 0;     // bytes of the body kept (at the end of bytes)
  bool cut = false;        // the body was longer than maxBody: only its start is kept
  bool last = false;       // the connection is closed after this answer
};

// What the choice of a connection to drop knows of one open connection.
struct ConnView {
  bool lingering = false;  // refused, reading the client's last bytes before closing
  bool idle = false;       // no byte of its next request yet
  std::chrono::steady_clock::time_point since;  // when it became ready for this request
};

// The connection to drop when the limit needs room for a new one: its index in open, or
// open.size() when open is empty. First one lingering after a refusal; then, among those ready
// for longer than the first-byte allowance, an idle one, else the one whose request has taken
// longest so far; only when every other is younger than the allowance a young one: the one whose
// request has taken longest among those that hold part of one, else the oldest idle one (a
// connection just opened has had no time to send its request, so having no byte yet says nothing
// against it, while a part of a request still unfinished is a slow sender's). Ties go to the
// first in open.
size_t PickVictim(std::span<const ConnView> open, std::chrono::steady_clock::time_point now,
                  std::chrono::nanoseconds firstByte);

class Connections {
 public:
  // Answers one complete request on fd (a worker thread; fd is non-blocking); false closes the
  // connection afterwards.
  using Serve = std::function<bool(int fd, const RawRequest& req)>;
  // The whole answer (status line to body, with "Connection: close") to a request refused before
  // it was read (400, 411, 413, 431).
  using Refusal = std::function<std::string(int status)>;

  // Listens on 127.0.0.1 with a port the system chooses and starts the threads.
  static base::Result<std::unique_ptr<Connections>> Listen(ConnLimits limits, Serve serve,
                                                           Refusal refuse);
  ~Connections();  // Stop, Abort, Join
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  int Port() const { return port_; }

  // Stops listening and closes at once every connection that isn't being answered (idle ones
  // and half-sent requests); the requests being answered go on. Returns when the poll thread
  // has ended.
  void Stop();
  // Waits up to the limit for the requests being answered to end; whether they did.
  bool WaitAnswered(std::chrono::nanoseconds limit);
  // Shuts down the connections still being answered: their reads and writes fail at once.
  void Abort();
  // Stops, then joins every thread.
  void Join();

 private:
  struct Conn;
  struct Job;
  using Time = std::chrono::steady_clock::time_point;

  Connections(ConnLimits limits, Serve serve, Refusal refuse);
  void poll();
  void work();
  // The poll thread's steps on one connection (its slot in open_, reset when the connection is
  // closed or handed to a worker).
  void accept(Time now);
  void read(std::unique_ptr<Conn>& slot, Time now);
  void take(std::unique_ptr<Conn>& slot, std::string_view in, Time now);
  void dispatch(std::unique_ptr<Conn>& slot);
  void refuse(std::unique_ptr<Conn>& slot, int status, Time now);
  void drop(std::unique_ptr<Conn>& slot);
  std::unique_ptr<Conn>* victim(Time now);
  Time deadline(const Conn& c) const;
  void wake();

  const ConnLimits limits_;
  const Serve serve_;
  const Refusal refuse_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd: a connection came back from a worker, or Stop
  int port_ = 0;

  // Owned by the poll thread alone.
  std::vector<std::unique_ptr<Conn>> open_;
  std::vector<ConnView> views_;    // victim's list, kept for its memory
  std::vector<size_t> viewSlots_;  // each view's index in open_
  Time acceptPausedUntil_{};

  base::Mutex mu_;  // a leaf lock: guards everything below
  base::CondVar jobReady_;
  base::CondVar answered_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  std::set<int> answering_ GUARDED_BY(mu_);  // descriptors of queued and running jobs
  std::vector<std::unique_ptr<Conn>> returned_ GUARDED_BY(mu_);  // kept open after an answer
  bool stopping_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;

  std::thread poller_;
  std::vector<std::thread> workers_;
};

}  // namespace ostrel::ui::detail
