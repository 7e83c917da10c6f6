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
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/base/fd.h"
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
