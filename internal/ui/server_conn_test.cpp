// The page server's connections over real sockets: requests read whole within their limits,
// Close with half-sent requests open, and the user's page answered while other local programs
// hold connections open in the three ways that once starved it (endless header lines, slow
// header bytes, many idle connections).
//
// The user's request is given 10 s: a healthy server answers it in milliseconds even under ASan
// on a loaded machine, while each attack held it for as long as the attack lasted (or 14 s and
// more); every attack runs until the user's request has ended, so the answer always came while
// the attack was still going.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/ui/server_conn_internal.h"
#include "internal/ui/testing_internal.h"

namespace ostrel::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Page;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr auto kUserLimit = std::chrono::seconds(10);

int portOf(const Page& p) {
  const std::string& addr = p.server->Addr();
  return std::stoi(addr.substr(addr.find(':') + 1));
}

// A raw TCP connection to the page server.
class Raw {
 public:
  explicit Raw(int port, bool wait = true) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
    if (!fd_) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
        (wait || errno != EINPROGRESS))
      fd_.reset();
  }

  bool ok() const { return bool(fd_); }
  int fd() const { return fd_.get(); }

  // Sends every byte; false once the server has closed the connection.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // What the server sends until it closes the connection, or until the limit passes.
  std::string ReadUntilClosed(std::chrono::seconds limit, bool* closed = nullptr) {
    std::string got;
    auto end = Clock::now() + limit;
    if (closed) *closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return got;
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }

  // Whether the server has closed the connection (without waiting).
  bool ClosedNow() {
    char c;
    ssize_t n = ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
  }

 private:
  base::UniqueFd fd_;
};

// The user opening the page: its status, or -1 with the client's error.
int userGetsPage(const Page& p, std::string* why) {
  httplib::Client c("127.0.0.1", portOf(p));
  c.set_connection_timeout(kUserLimit);
  c.set_read_timeout(kUserLimit);
  c.set_write_timeout(kUserLimit);
  auto res = c.Get(("/?t=" + p.Token()).c_str());
  if (!res) {
    *why = httplib::to_string(res.error());
    return -1;
  }
  if (res->body.find("WoW account") == std::string::npos) *why = "not the page: " + res->body;
  return res->status;
}

// Raises the soft limit of open files as far as allowed; the number of connections an attack
// may open from this process.
int connectionBudget() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 200;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &r);
    (void)getrlimit(RLIMIT_NOFILE, &r);
  }
  return static_cast<int>(std::min<rlim_t>(1000, (r.rlim_cur - 200) / 2));
}

// ---- Requests read whole, within limits ----

TEST(Connections, HugeOrNegativeLengthIsRefusedAtOnce) {
  Page p;
  for (const char* length : {"10000000000", "-1", "99999999999999999999999"}) {
    Raw c(portOf(p));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("POST /settings HTTP/1.1\r\nHost: " + p.server->Addr() +
                       "\r\nOrigin: http://" + p.server->Addr() +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " +
                       length + "\r\n\r\n"));
    // No body follows: the answer comes without waiting for one (the read time-out is 10 s).
    std::string got = c.ReadUntilClosed(std::chrono::seconds(5));
    EXPECT_THAT(got, StartsWith("HTTP/1.1 413 ")) << length;
    EXPECT_THAT(got, HasSubstr("request body too large")) << length;
    EXPECT_THAT(got, HasSubstr("X-Frame-Options: DENY")) << length;
  }
  EXPECT_TRUE(p.Saved().empty());
}

TEST(Connections, FormsUpToTheStatedLimit) {
  Page p;
  const std::string addr = p.server->Addr();
  httplib::Client c("127.0.0.1", portOf(p));
  c.set_read_timeout(kUserLimit);
  const std::string form = "application/x-www-form-urlencoded";
  // 20 KB: over the HTTP library's own 8,192-byte limit for forms, well under the page's.
  auto mid = c.Post("/settings", {{"Origin", "http://" + addr}},
                    "t=" + p.Token() + "&autoUpdate=on&pad=" + std::string(20000, 'x'), form);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->status, 303);
  ASSERT_EQ(p.Saved().size(), 1u);
  EXPECT_TRUE(p.Saved()[0].AutoUpdate);
  // 100 KB: the page's own message, and nothing saved.
  auto big =
      c.Post("/settings", {{"Origin", "http://" + addr}},
             "t=" + p.Token() + "&tidyCombatLogs=on&gameDir=" + std::string(100000, 'x'), form);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(big->body, HasSubstr("Nothing saved: the form is larger than 64 KiB."));
  EXPECT_EQ(big->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(p.Saved().size(), 1u);
  // The same form without the right token gets no page (the page holds the token).
  auto wrong = c.Post("/settings", {{"Origin", "http://" + addr}},
                      "t=wrong&gameDir=" + std::string(100000, 'x'), form);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 413);
  EXPECT_EQ(wrong->body, "request body too large\n");
  EXPECT_THAT(wrong->body, Not(HasSubstr(p.Token())));
  // Far over the limit the body isn't even read.
  auto huge = c.Post("/settings", {{"Origin", "http://" + addr}},
                     "t=" + p.Token() + "&gameDir=" + std::string(3 << 20, 'x'), form);
  if (huge) {
    EXPECT_EQ(huge->status, 413);
    EXPECT_EQ(huge->body, "request body too large\n");
  }
  EXPECT_EQ(p.Saved().size(), 1u);
}

TEST(Connections, KeepAliveAndPipelinedRequests) {
  Page p;
  // Two requests in one write, then a third on the same connection.
  Raw c(portOf(p));
  ASSERT_TRUE(c.ok());
  const std::string get =
      "GET /copy.js?t=" + p.Token() + " HTTP/1.1\r\nHost: " + p.server->Addr() + "\r\n\r\n";
  const std::string post = "POST /settings HTTP/1.1\r\nHost: " + p.server->Addr() +
                           "\r\nOrigin: http://" + p.server->Addr() +
                           "\r\nContent-Type: application/x-www-form-urlencoded"
                           "\r\nContent-Length: " +
                           std::to_string(p.Token().size() + 2) + "\r\n\r\nt=" + p.Token();
  ASSERT_TRUE(c.Send(get + post));
  ASSERT_TRUE(c.Send("GET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  std::string got = c.ReadUntilClosed(kUserLimit, &closed);
  EXPECT_TRUE(closed);
  size_t first = got.find("HTTP/1.1 200 ");
  size_t second = got.find("HTTP/1.1 303 ");
  size_t third = got.find("HTTP/1.1 204 ");
  EXPECT_EQ(first, 0u) << got;
  EXPECT_NE(second, std::string::npos) << got;
  EXPECT_NE(third, std::string::npos) << got;
  EXPECT_LT(second, third);
  EXPECT_EQ(p.Saved().size(), 1u);
}

TEST(Connections, RefusedBeforeTheBody) {
  Page p;
  const std::string host = "Host: " + p.server->Addr() + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  std::vector<Case> cases = {
      {"chunked body", "POST /settings HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411 "},
      {"header over the cap",
       "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(40000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"bare line feed", "GET /?t=" + p.Token() + " HTTP/1.1\r\n" + host + "A:\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& k : cases) {
    Raw c(portOf(p));
    ASSERT_TRUE(c.ok());
    (void)c.Send(k.request);
    bool closed = false;
    std::string got = c.ReadUntilClosed(kUserLimit, &closed);
    EXPECT_THAT(got, StartsWith(k.status)) << k.name;
    EXPECT_THAT(got, HasSubstr("Content-Security-Policy: default-src 'none'")) << k.name;
    EXPECT_TRUE(closed) << k.name;
  }
}

// ---- The connection layer on its own ----

// Connections::Listen with a Serve that records each request and answers "ok", and a Refusal
// that gives the status alone.
class Layer {
 public:
  explicit Layer(detail::ConnLimits limits = {}) {
    auto serve = [this](int fd, const detail::RawRequest& r) {
      {
        base::MutexLock l(mu_);
        served_.emplace_back(r.bytes);
      }
      const std::string_view ok =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
      return false;
    };
    auto refuse = [](int status) {
      return "HTTP/1.1 " + std::to_string(status) +
             " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    auto c = detail::Connections::Listen(limits, serve, refuse);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    if (c) conns_ = std::move(*c);
  }
  ~Layer() { conns_.reset(); }  // its threads end before what serve uses goes

  int Port() const { return conns_ ? conns_->Port() : 0; }
  std::vector<std::string> Served() {
    base::MutexLock l(mu_);
    return served_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> served_ GUARDED_BY(mu_);
  std::unique_ptr<detail::Connections> conns_;
};

// A head with a line ended by a bare LF is refused before anything parses it, wherever the LF
// stands and however the bytes arrive; a CR LF split between two sends and LFs in a body are
// not refused.
TEST(Connections, BareLineFeedInTheHeadIsRefused) {
  Layer layer;
  ASSERT_NE(layer.Port(), 0);
  struct Case {
    const char* name;
    std::vector<std::string> sends;
    std::string want;    // the answer's start
    std::string served;  // the request served, if any
  };
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {"before the blank line",
       {"GET / HTTP/1.1\r\nHost: x\r\nA:\n\r\n" + smuggled},
       "HTTP/1.1 400 ",
       ""},
      {"before the blank line, sent apart",
       {"GET / HTTP/1.1\r\nHost: x\r\nA:", "\n\r\n" + smuggled},
       "HTTP/1.1 400 ",
       ""},
      {"after the request line", {"GET / HTTP/1.1\nHost: x\r\n\r\n"}, "HTTP/1.1 400 ", ""},
      {"two bare line feeds", {"GET / HTTP/1.1\r\nHost: x\n\n"}, "HTTP/1.1 400 ", ""},
      {"inside a header", {"GET / HTTP/1.1\r\nA: b\nc\r\n\r\n"}, "HTTP/1.1 400 ", ""},
      {"first byte", {"\nGET / HTTP/1.1\r\n\r\n"}, "HTTP/1.1 400 ", ""},
      {"CR LF sent apart",
       {"GET / HTTP/1.1\r", "\nHost: x\r", "\n\r", "\n"},
       "HTTP/1.1 200 ",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"line feeds in the body",
       {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\na\nb\nc"},
       "HTTP/1.1 200 ",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\na\nb\nc"},
  };
  size_t servedBefore = 0;
  for (const Case& k : cases) {
    Raw c(layer.Port());
    ASSERT_TRUE(c.ok());
    // The parts go out as separate segments; they may still be read together, and the answer
    // is the same either way.
    int one = 1;
    setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const std::string& part : k.sends) (void)c.Send(part);
    bool closed = false;
    std::string got = c.ReadUntilClosed(std::chrono::seconds(5), &closed);
    EXPECT_THAT(got, StartsWith(k.want)) << k.name;
    EXPECT_TRUE(closed) << k.name;
    std::vector<std::string> served = layer.Served();
    if (k.served.empty()) {
      EXPECT_EQ(served.size(), servedBefore) << k.name;
    } else {
      ASSERT_EQ(served.size(), servedBefore + 1) << k.name;
      EXPECT_EQ(served.back(), k.served) << k.name;
    }
    servedBefore = served.size();
  }
}

// The choice of the connection to drop for a new one. Times are before now.
TEST(Connections, PickVictim) {
  using std::chrono::milliseconds;
  const Clock::time_point now = Clock::now();
  const milliseconds allowance(1000);
  struct C {
    char kind;  // 'l' lingering, 'i' idle, 's' slow (some bytes of a request)
    int ageMs;
  };
  struct Case {
    const char* name;
    std::vector<C> open;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"none open", {}, 0},
      {"fresh before slow ones", {{'i', 50}, {'s', 5000}, {'s', 3000}}, 1},
      {"fresh with bytes before slow ones", {{'s', 50}, {'s', 2000}}, 1},
      {"the slow one in progress longest", {{'s', 2000}, {'s', 8000}, {'s', 5000}}, 1},
      {"an idle one past the allowance first", {{'s', 8000}, {'i', 1500}}, 1},
      {"idle at the allowance is no longer fresh", {{'s', 5000}, {'i', 1000}}, 1},
      {"lingering before all", {{'s', 9000}, {'i', 2000}, {'l', 10}}, 2},
      {"the lingering one longest", {{'l', 100}, {'l', 2000}, {'s', 9000}}, 1},
      {"all fresh: the oldest with bytes", {{'i', 50}, {'s', 900}, {'i', 600}}, 1},
      {"all fresh: bytes before none, however young", {{'i', 900}, {'s', 100}, {'s', 20}}, 1},
      {"all fresh and idle: the oldest", {{'i', 100}, {'i', 900}, {'i', 500}}, 1},
      {"a tie: the first", {{'s', 5000}, {'s', 5000}}, 0},
  };
  for (const Case& k : cases) {
    std::vector<detail::ConnView> views;
    for (const C& c : k.open)
      views.push_back({c.kind == 'l', c.kind == 'i', now - milliseconds(c.ageMs)});
    EXPECT_EQ(detail::PickVictim(views, now, allowance), k.want) << k.name;
  }
}

// At the connection limit, with slow connections open for longer than the first-byte allowance,
// every new connection drops one of those, never a connection opened after them that hasn't sent
// its request yet: that one is answered when it does.
TEST(Attacks, FreshConnectionOutlivesOlderSlowOnes) {
  detail::ConnLimits limits;
  limits.maxConnections = 24;
  limits.whole = std::chrono::seconds(60);  // no slow request ends by itself here
  limits.workers = 2;
  Layer layer(limits);
  ASSERT_NE(layer.Port(), 0);
  auto slow = [&] {
    auto c = std::make_unique<Raw>(layer.Port());
    EXPECT_TRUE(c->ok() && c->Send("GET / HTTP/1.1\r\nHost: x\r\n"));
    return c;
  };
  // Waits (bounded) until one of conns is closed by the server; its index, or -1.
  auto firstClosed = [](const std::vector<std::unique_ptr<Raw>>& conns, Raw* also) {
    for (auto end = Clock::now() + kUserLimit; Clock::now() < end;) {
      for (size_t i = 0; i < conns.size(); ++i)
        if (conns[i] && conns[i]->ClosedNow()) return static_cast<int>(i);
      if (also && also->ClosedNow()) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  };
  // The limit's worth of slow connections, and one more: the server drops the first, so by then
  // it has taken in all of them.
  std::vector<std::unique_ptr<Raw>> slowOnes;
  for (size_t i = 0; i <= limits.maxConnections; ++i) slowOnes.push_back(slow());
  ASSERT_EQ(firstClosed(slowOnes, nullptr), 0);
  slowOnes[0].reset();
  // The rule is about age: from this moment on every slow connection has been in progress
  // longer than the first-byte allowance. The user's connection stays within it while the eight
  // rounds below run (a few milliseconds each).
  std::this_thread::sleep_until(Clock::now() + limits.idle);

  Raw user(layer.Port());
  ASSERT_TRUE(user.ok());
  // Taking the user's connection in drops a slow one too.
  int first = firstClosed(slowOnes, &user);
  ASSERT_GE(first, 1);
  slowOnes[static_cast<size_t>(first)].reset();
  // Eight more connections, each dropping an older slow one while the user's sends nothing.
  for (int i = 0; i < 8; ++i) {
    slowOnes.push_back(slow());
    int closed = firstClosed(slowOnes, &user);
    ASSERT_GE(closed, 1) << "round " << i
                         << (closed == -2 ? ": the fresh connection was dropped"
                                          : ": nothing was dropped");
    EXPECT_LE(closed, static_cast<int>(limits.maxConnections)) << "a newer one was dropped";
    slowOnes[static_cast<size_t>(closed)].reset();
  }
  ASSERT_TRUE(user.Send("GET /user HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  EXPECT_THAT(user.ReadUntilClosed(kUserLimit, &closed), StartsWith("HTTP/1.1 200 "));
  std::vector<std::string> served = layer.Served();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_THAT(served[0], StartsWith("GET /user "));
}

// Browsers open a connection ahead of its request and may leave it idle for most of a second.
// Among slow senders that open a new connection as soon as the server drops one (so that every
// connection open is younger than the first-byte allowance, the cap turning over many times a
// second), connections that send their whole request 500 and 900 ms after they opened are each
// answered. What it found is printed: requests answered of those sent, and the slow connections
// the server dropped meanwhile.
TEST(Attacks, LateRequestsAmongReconnectingSlowSenders) {
  Page p;
  const int port = portOf(p);
  const int cap = static_cast<int>(detail::ConnLimits{}.maxConnections);
  const int slowCount = std::min(300, connectionBudget() - 50);
  ASSERT_GT(slowCount, cap);
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::atomic<int> reopened{0};
  std::thread attacker([&] {
    auto open = [&] {
      auto c = std::make_unique<Raw>(port);
      (void)c->Send("GET / HTTP/1.1\r\n");
      return c;
    };
    std::vector<std::unique_ptr<Raw>> conns;
    for (int i = 0; i < slowCount; ++i) conns.push_back(open());
    started = true;
    while (!stop) {
      for (auto& c : conns) {
        if (!c->ok() || c->ClosedNow() || !c->Send("X")) {
          c = open();
          ++reopened;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The cap reached and the attack reopening what the server drops.
  for (auto end = Clock::now() + kUserLimit; reopened < slowCount && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const std::string request = "GET /?t=" + p.Token() + " HTTP/1.1\r\nHost: " + p.server->Addr() +
                              "\r\nConnection: close\r\n\r\n";
  const std::vector<int> delaysMs = {500, 900};
  constexpr int kEach = 10;
  std::vector<std::string> got(delaysMs.size() * kEach);
  const int reopenedBefore = reopened;
  std::vector<std::thread> users;
  for (size_t d = 0; d < delaysMs.size(); ++d)
    for (int i = 0; i < kEach; ++i) {
      users.emplace_back([&, slot = d * kEach + static_cast<size_t>(i), delay = delaysMs[d]] {
        Raw c(port);
        if (!c.ok()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (c.Send(request)) got[slot] = c.ReadUntilClosed(kUserLimit);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  for (auto& t : users) t.join();
  const int dropped = reopened - reopenedBefore;
  stop = true;
  attacker.join();

  for (size_t d = 0; d < delaysMs.size(); ++d) {
    int answered = 0;
    for (int i = 0; i < kEach; ++i)
      answered += got[d * kEach + static_cast<size_t>(i)].starts_with("HTTP/1.1 200 ");
    std::printf("request sent %d ms after its connection opened: %d of %d answered\n", delaysMs[d],
                answered, kEach);
    EXPECT_EQ(answered, kEach) << delaysMs[d] << " ms";
  }
  std::printf("%d slow connections, %d of them dropped and reopened meanwhile\n", slowCount,
              dropped);
  // The attack kept the server at its cap: many times its worth of connections went meanwhile.
  EXPECT_GT(dropped, 10 * cap);
}

// ---- Close ----

TEST(Connections, CloseEndsHalfSentRequestsAtOnce) {
  Page p;
  std::vector<std::unique_ptr<Raw>> half;
  for (int i = 0; i < 3; ++i) {
    half.push_back(std::make_unique<Raw>(portOf(p)));
    ASSERT_TRUE(half.back()->ok());
    ASSERT_TRUE(half.back()->Send("GET /?t=" + p.Token() + " HTTP/1.1\r\nHost: 127.0"));
  }
  // The server has taken them in by the time it answers a later connection.
  std::string why;
  ASSERT_EQ(userGetsPage(p, &why), 200) << why;
  // Close needs none of its grace time: nothing is being answered.
  auto closed = p.server->Close();
  EXPECT_TRUE(closed) << (closed ? "" : closed.error().Text());
  for (auto& c : half) {
    bool ended = false;
    EXPECT_EQ(c->ReadUntilClosed(std::chrono::seconds(5), &ended), "");
    EXPECT_TRUE(ended);
  }
}

// ---- Attacks by other local programs ----

// Connections that send header lines without end: each is cut off after a bounded number of
// bytes (what one connection may make the server hold), and the user is answered meanwhile.
TEST(Attacks, EndlessHeaderLines) {
  Page p;
  const int port = portOf(p);
  constexpr size_t kGiveUp = 32u << 20;  // an unbounded server takes all of this
  constexpr size_t kBound = 8u << 20;    // the cap, plus what the sockets' buffers hold
  std::atomic<bool> stop{false};
  std::atomic<size_t> worst{0};
  std::atomic<int> cutOff{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 8; ++i) {
    attackers.emplace_back([&] {
      const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
      while (!stop) {
        Raw c(port);
        if (!c.ok()) continue;
        int small = 64 * 1024;
        setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        size_t sent = 0;
        bool open = c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        while (open && sent < kGiveUp) {
          open = c.Send(line);
          if (open) sent += line.size();
        }
        size_t w = worst.load();
        while (sent > w && !worst.compare_exchange_weak(w, sent)) {
        }
        if (!open) ++cutOff;
        if (sent >= kGiveUp) return;  // the server kept taking it
      }
    });
  }
  while (cutOff < 8 && worst < kGiveUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string why;
  int status = userGetsPage(p, &why);
  stop = true;
  for (auto& t : attackers) t.join();
  EXPECT_EQ(status, 200) << why;
  EXPECT_LT(worst.load(), kBound);
}

// Connections that send one header byte now and then, never finishing their request.
TEST(Attacks, SlowHeaderBytes) {
  Page p;
  const int port = portOf(p);
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::thread attacker([&] {
    std::vector<std::unique_ptr<Raw>> conns;
    for (int i = 0; i < 64; ++i) {
      conns.push_back(std::make_unique<Raw>(port));
      (void)conns.back()->Send("GET / HTTP/1.1\r\n");
    }
    started = true;
    while (!stop) {
      for (auto& c : conns) {
        // A connection the server ended (its whole-request time ran out) is opened again.
        if (!c->ok() || !c->Send("X")) {
          c = std::make_unique<Raw>(port);
          (void)c->Send("GET / HTTP/1.1\r\n");
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few rounds of bytes
  std::string why;
  int status = userGetsPage(p, &why);
  stop = true;
  attacker.join();
  EXPECT_EQ(status, 200) << why;
}

// Many connections that send nothing, all opened at once (and again as the server drops them).
TEST(Attacks, ManyIdleConnections) {
  Page p;
  const int port = portOf(p);
  const int n = connectionBudget();
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread attacker([&] {
    std::vector<std::unique_ptr<Raw>> conns;
    while (!stop) {
      if (static_cast<int>(conns.size()) < n) {
        conns.push_back(std::make_unique<Raw>(port, false));
        ++opened;
        continue;
      }
      for (auto& c : conns)
        if (!c->ok() || c->ClosedNow()) c = std::make_unique<Raw>(port, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  while (opened < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string why;
  int status = userGetsPage(p, &why);
  stop = true;
  attacker.join();
  EXPECT_EQ(status, 200) << why << " (" << n << " idle connections)";
}

}  // namespace
}  // namespace ostrel::ui
