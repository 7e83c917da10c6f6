// The page server's connections (see server_conn_internal.h).

#include "internal/ui/server_conn_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/file.h"

namespace ostrel::ui::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
// After a refusal the client's bytes still in flight are read and dropped (up to this many, or
// for the idle time) before the connection is closed: closing with unread bytes would reset the
// connection and could lose the refusal before the client reads it.
constexpr size_t kLingerBytes = 64 * 1024;
// The kernel's buffer of one connection's unread bytes (left to grow to tens of MiB by itself).
constexpr int kReceiveBuffer = 256 * 1024;
constexpr int kAcceptsPerRound = 64;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The body's length by the head's Content-Length (0 without one), or the status the request is
// refused with: 411 for a Transfer-Encoding (a body whose end only its chunks tell), 413 for a
// length that isn't one decimal number up to maxDrain (a negative or enormous one included).
struct BodyLength {
  size_t length = 0;
  int refuse = 0;
};

BodyLength bodyLength(std::string_view head, size_t maxDrain) {
  BodyLength out;
  bool seen = false;
  size_t pos = head.find("\r\n");  // past the request line
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(start, end - start);
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (base::EqualFoldASCII(name, "Transfer-Encoding")) return {0, 411};
    if (!base::EqualFoldASCII(name, "Content-Length")) continue;
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return {0, 413};
    size_t n = 0;
    for (char ch : value) n = n * 10 + static_cast<size_t>(ch - '0');
    if (n > maxDrain || (seen && n != out.length)) return {0, 413};
    out.length = n;
    seen = true;
  }
  return out;
}

}  // namespace

size_t PickVictim(std::span<const ConnView> open, std::chrono::steady_clock::time_point now,
                  std::chrono::nanoseconds firstByte) {
  // Among the young ones a connection holding part of a request goes before one that has sent
  // nothing: a client on the loopback sends a request's head in one piece, so a part of one still
  // waiting for the rest is a slow sender, while a connection with no byte yet may be a browser's,
  // opened ahead of its request. Slow senders that open a new connection for each one dropped
  // keep every connection young, turning the cap over many times a second; by age alone the
  // browser's connection would soon be the oldest of them and go first.
  auto rank = [&](const ConnView& c) {
    if (c.lingering) return std::make_tuple(0, 0, c.since);
    if (now - c.since < firstByte) return std::make_tuple(2, c.idle ? 1 : 0, c.since);
    return std::make_tuple(1, c.idle ? 0 : 1, c.since);
  };
  size_t best = open.size();
  for (size_t i = 0; i < open.size(); ++i)
    if (best == open.size() || rank(open[i]) < rank(open[best])) best = i;
  return best;
}

struct Connections::Conn {
  int fd = -1;
  std::string buf;     // the request so far: its head, then the kept body
  std::string next;    // bytes after the request's end (a pipelined request's start)
  size_t scanned = 0;  // how much of buf was searched for the head's end
  size_t headEnd = 0;  // the head's end in buf; 0 while it is being read
  size_t bodyLen = 0;  // by Content-Length
  size_t bodyIn = 0;   // body bytes received, kept or not
  int served = 0;      // requests answered on this connection
  Time since;          // when the connection became ready for this request
  bool lingering = false;
  size_t lingerLeft = 0;

  bool idle() const { return !lingering && headEnd == 0 && buf.empty(); }
};

struct Connections::Job {
  std::unique_ptr<Conn> conn;
  std::string bytes;
  size_t bodySize = 0;
  bool cut = false;
};

Connections::Connections(ConnLimits limits, Serve serve, Refusal refuse)
    : limits_(limits), serve_(std::move(serve)), refuse_(std::move(refuse)) {}

base::Result<std::unique_ptr<Connections>> Connections::Listen(ConnLimits limits, Serve serve,
                                                               Refusal refuse) {
  std::unique_ptr<Connections> c(new Connections(limits, std::move(serve), std::move(refuse)));
  c->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->listenFd_ < 0) return base::Fail(base::SysError("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Accepted connections take the listening socket's buffer size.
  (void)::setsockopt(c->listenFd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  if (::bind(c->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(c->listenFd_, SOMAXCONN) != 0 ||
      ::getsockname(c->listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return base::Fail(base::SysError("listening on 127.0.0.1", errno));
  c->port_ = ntohs(a.sin_port);
  c->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->wakeFd_ < 0) return base::Fail(base::SysError("eventfd", errno));
  for (int i = 0; i < limits.workers; ++i) c->workers_.emplace_back([p = c.get()] { p->work(); });
  c->poller_ = std::thread([p = c.get()] { p->poll(); });
  return c;
}

Connections::~Connections() {
  Stop();
  Abort();
  Join();
  closeFd(listenFd_);
}

void Connections::Stop() {
  {
    base::MutexLock l(mu_);
    stopping_ = true;
  }
  wake();
  if (poller_.joinable()) poller_.join();
}

bool Connections::WaitAnswered(std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  base::UniqueLock l(mu_);
  while (!answering_.empty() && answered_.WaitUntil(l, deadline)) {
  }
  return answering_.empty();
}

void Connections::Abort() {
  base::MutexLock l(mu_);
  for (int fd : answering_) ::shutdown(fd, SHUT_RDWR);
}

void Connections::Join() {
  Stop();
  {
    base::MutexLock l(mu_);
    quit_ = true;
  }
  jobReady_.NotifyAll();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  closeFd(wakeFd_);
}

void Connections::wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

Connections::Time Connections::deadline(const Conn& c) const {
  return c.since + (c.lingering || c.idle() ? limits_.idle : limits_.whole);
}

// ---- The poll thread ----

void Connections::poll() {
  std::vector<pollfd> fds;
  auto compact = [this] { std::erase(open_, nullptr); };
  for (;;) {
    Time now = Clock::now();
    std::vector<std::unique_ptr<Conn>> back;
    {
      base::MutexLock l(mu_);
      if (stopping_) break;
      back.swap(returned_);
    }
    for (auto& c : back) {
      c->since = now;
      open_.push_back(std::move(c));
      // A pipelined request may be there whole already.
      if (!open_.back()->buf.empty()) take(open_.back(), {}, now);
    }
    Time next = Time::max();
    for (auto& slot : open_) {
      if (!slot) continue;
      Time d = deadline(*slot);
      if (d <= now)
        drop(slot);
      else
        next = std::min(next, d);
    }
    compact();

    bool listening = now >= acceptPausedUntil_;
    if (!listening) next = std::min(next, acceptPausedUntil_);
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listening ? listenFd_ : -1, POLLIN, 0});
    for (auto& slot : open_) fds.push_back({slot->fd, POLLIN, 0});
    int timeout = -1;
    if (next != Time::max())
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;  // EINTR

    now = Clock::now();
    if (fds[0].revents) {
      uint64_t n;
      (void)!::read(wakeFd_, &n, sizeof n);
    }
    for (size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents && open_[i - 2]) read(open_[i - 2], now);
    if (fds[1].revents) accept(now);
    compact();
  }
  // Stopping: nothing that isn't being answered stays open.
  for (auto& slot : open_)
    if (slot) drop(slot);
  open_.clear();
  std::vector<std::unique_ptr<Conn>> back;
  {
    base::MutexLock l(mu_);
    back.swap(returned_);
  }
  for (auto& c : back) closeFd(c->fd);
  closeFd(listenFd_);
}

void Connections::accept(Time now) {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: make room by dropping a connection (victim), else wait.
        if (auto* v = victim(now)) {
          drop(*v);
          continue;
        }
        acceptPausedUntil_ = now + kAcceptPause;
      }
      return;
    }
    size_t open = static_cast<size_t>(
        std::count_if(open_.begin(), open_.end(), [](const auto& c) { return c != nullptr; }));
    {
      base::MutexLock l(mu_);
      open += answering_.size() + returned_.size();
    }
    if (open >= limits_.maxConnections) {
      auto* v = victim(now);
      if (!v) {
        ::close(fd);
        continue;
      }
      drop(*v);
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->since = now;
    open_.push_back(std::move(c));
    // A client has usually sent its request by the time it is accepted.
    read(open_.back(), now);
  }
}

// The connection to drop for a new one (PickVictim), or nothing when none is open here.
std::unique_ptr<Connections::Conn>* Connections::victim(Time now) {
  views_.clear();
  viewSlots_.clear();
  for (size_t i = 0; i < open_.size(); ++i) {
    if (!open_[i]) continue;
    views_.push_back({open_[i]->lingering, open_[i]->idle(), open_[i]->since});
    viewSlots_.push_back(i);
  }
  size_t v = PickVictim(views_, now, limits_.idle);
  return v < views_.size() ? &open_[viewSlots_[v]] : nullptr;
}

void Connections::read(std::unique_ptr<Conn>& slot, Time now) {
  Conn& c = *slot;
  char in[kReadChunk];
  size_t want = sizeof in;
  if (c.lingering)
    want = std::min(want, c.lingerLeft);
  else if (c.headEnd == 0)
    want = std::min(want, limits_.maxHead + 1 - c.buf.size());
  else
    want = std::min(want, c.bodyLen - c.bodyIn);
  ssize_t n = ::recv(c.fd, in, want, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return drop(slot);
  if (c.lingering) {
    c.lingerLeft -= static_cast<size_t>(n);
    if (c.lingerLeft == 0) drop(slot);
    return;
  }
  take(slot, std::string_view(in, static_cast<size_t>(n)), now);
}

void Connections::take(std::unique_ptr<Conn>& slot, std::string_view in, Time now) {
  Conn& c = *slot;
  auto body = [&](std::string_view b) {
    size_t part = std::min(b.size(), c.bodyLen - c.bodyIn);
    size_t room = limits_.maxBody - std::min(limits_.maxBody, c.buf.size() - c.headEnd);
    c.buf.append(b.substr(0, std::min(part, room)));
    c.bodyIn += part;
    c.next.append(b.substr(part));
  };
  if (c.headEnd != 0) {
    body(in);
  } else {
    c.buf.append(in);
    size_t end = c.buf.find("\r\n\r\n", c.scanned > 3 ? c.scanned - 3 : 0);
    // A line of the head ended by a bare LF is refused: the HTTP library would end the head at
    // "\n\r\n" or "\n\n", where this layer doesn't, and take the rest of it for the body.
    const size_t headBytes = end == std::string::npos ? c.buf.size() : end + 4;
    for (size_t i = c.scanned; i < headBytes; ++i) {
      const void* lf = std::memchr(c.buf.data() + i, '\n', headBytes - i);
      if (!lf) break;
      i = static_cast<size_t>(static_cast<const char*>(lf) - c.buf.data());
      if (i == 0 || c.buf[i - 1] != '\r') return refuse(slot, 400, now);
    }
    c.scanned = c.buf.size();
    if (end == std::string::npos || end + 4 > limits_.maxHead) {
      if (c.buf.size() > limits_.maxHead) refuse(slot, 431, now);
      return;
    }
    c.headEnd = end + 4;
    BodyLength len = bodyLength(std::string_view(c.buf).substr(0, c.headEnd), limits_.maxDrain);
    if (len.refuse) return refuse(slot, len.refuse, now);
    c.bodyLen = len.length;
    std::string rest = c.buf.substr(c.headEnd);
    c.buf.resize(c.headEnd);
    body(rest);
  }
  if (c.bodyIn == c.bodyLen) dispatch(slot);
}

void Connections::dispatch(std::unique_ptr<Conn>& slot) {
  Conn& c = *slot;
  Job job;
  job.bodySize = c.buf.size() - c.headEnd;
  job.cut = c.bodyLen > limits_.maxBody;
  job.bytes = std::move(c.buf);
  c.buf = std::move(c.next);
  c.next.clear();
  c.scanned = c.headEnd = c.bodyLen = c.bodyIn = 0;
  {
    base::MutexLock l(mu_);
    answering_.insert(c.fd);
    job.conn = std::move(slot);
    jobs_.push_back(std::move(job));
  }
  jobReady_.NotifyOne();
}

void Connections::refuse(std::unique_ptr<Conn>& slot, int status, Time now) {
  Conn& c = *slot;
  std::string answer = refuse_(status);
  (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(c.fd, SHUT_WR);
  c.lingering = true;
  c.lingerLeft = kLingerBytes;
  c.since = now;
  std::string().swap(c.buf);
  std::string().swap(c.next);
}

void Connections::drop(std::unique_ptr<Conn>& slot) {
  closeFd(slot->fd);
  slot.reset();
}

// ---- The workers ----

void Connections::work() {
  for (;;) {
    Job job;
    bool last;
    {
      base::UniqueLock l(mu_);
      while (jobs_.empty() && !quit_) jobReady_.Wait(l);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      last = stopping_ || job.conn->served + 1 >= limits_.maxRequests;
    }
    Conn& c = *job.conn;
    RawRequest req{job.bytes, job.bodySize, job.cut, last};
    bool keep = serve_(c.fd, req) && !last;
    ++c.served;
    std::string().swap(job.bytes);
    bool back = false;
    {
      base::MutexLock l(mu_);
      answering_.erase(c.fd);
      if (keep && !stopping_) {
        returned_.push_back(std::move(job.conn));
        back = true;
      }
    }
    answered_.NotifyAll();
    if (back)
      wake();
    else
      closeFd(c.fd);
  }
}

}  // namespace ostrel::ui::detail
