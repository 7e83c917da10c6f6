#include "internal/apiclient/http.h"
#include "internal/apiclient/apiclient.h"
#include "internal/apiclient/http_internal.h"
#include "internal/apiclient/pathescape.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"

namespace ostrel::apiclient {
namespace {

using namespace std::chrono_literals;
using detail::PathUnescape;
using detail::URLPath;

// A loopback server with a few routes that show what the client sent and misbehave on demand.
class Loopback {
 public:
  // keepAlive: how many seconds the server keeps an idle connection open for the next request.
  explicit Loopback(time_t keepAlive = 5) {
    srv_.set_tcp_nodelay(true);
    srv_.set_keep_alive_timeout(keepAlive);
    srv_.Get(".*", [this](const httplib::Request& r, httplib::Response& w) { route(r, w); });
    srv_.Post(".*", [this](const httplib::Request& r, httplib::Response& w) { route(r, w); });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Loopback() {
    release();
    srv_.stop();
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<int> slow_started{0};

 private:
  void route(const httplib::Request& r, httplib::Response& w) {
    const std::string& t = r.target;
    if (t.starts_with("/big/")) {
      w.set_content(std::string(std::stoul(t.substr(5)), 'x'), "application/octet-stream");
    } else if (t == "/slow") {
      slow_started++;
      std::unique_lock l(mu_);
      cv_.wait_for(l, 10s, [this] { return released_; });
      w.set_content("late", "text/plain");
    } else if (t == "/redirect") {
      w.status = 302;
      w.set_header("Location", "/big/3");
    } else if (t == "/truncated") {
      w.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("only this", 9);
        return false;  // close the connection with the body unfinished
      });
    } else {
      // Echo: method, target, the X- headers, the client's port and the body.
      std::string out = r.method + " " + r.target + "\n";
      out += "peer=" + std::to_string(r.remote_port) + "\n";
      for (const auto& [k, v] : r.headers)
        if (k.starts_with("X-") || k == "Content-Type" || k == "Content-Length")
          out += k + "=" + v + "\n";
      out += "body=" + r.body;
      w.set_header("X-Answer", "yes");
      w.status = 201;
      w.set_content(out, "text/plain");
    }
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(HTTPClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  Loopback s;
  HTTPClient c;
  HTTPRequest req{"POST",
                  s.URL("/echo"),
                  {{"Content-Type", "application/json"}, {"X-Ostrel-Key", "k1"}},
                  "{\"a\":1}"};
  auto r = c.Do(base::Context::Background(), req, 1 << 20);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 201);
  EXPECT_EQ(r->Header("x-answer"), "yes");
  EXPECT_EQ(r->Header("X-Missing"), std::nullopt);
  EXPECT_NE(r->Body.find("POST /echo\n"), std::string::npos) << r->Body;
  EXPECT_NE(r->Body.find("X-Ostrel-Key=k1\n"), std::string::npos) << r->Body;
  EXPECT_NE(r->Body.find("Content-Type=application/json\n"), std::string::npos) << r->Body;
  EXPECT_NE(r->Body.find("body={\"a\":1}"), std::string::npos) << r->Body;
}

TEST(HTTPClient, PostWithoutBodySendsZeroLength) {
  Loopback s;
  auto r = HTTPClient().Do(base::Context::Background(), {"POST", s.URL("/echo"), {}, ""}, 1 << 20);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->Body.find("Content-Length=0\n"), std::string::npos) << r->Body;
}

TEST(HTTPClient, DotSegmentsAndEscapesAreSentAsWritten) {
  Loopback s;
  for (std::string path : {"/v1/app-login/..", "/v1/a/../b", "/v1/app-login/a%2Fb", "/v1/./x"}) {
    auto r = HTTPClient().Do(base::Context::Background(), {"GET", s.URL(path), {}, std::nullopt},
                             1 << 20);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->Body.starts_with("GET " + path + "\n")) << path << " -> " << r->Body;
  }
}

TEST(HTTPClient, RedirectsAreNotFollowed) {
  Loopback s;
  auto r = HTTPClient().Do(base::Context::Background(), {"GET", s.URL("/redirect"), {}, {}}, 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->Header("Location"), "/big/3");
}

TEST(HTTPClient, SizeLimitReadsAtMostOneByteOver) {
  Loopback s;
  struct Case {
    size_t size, limit;
    bool too_large;
  };
  for (Case c : {Case{1000, 1000, false}, Case{1001, 1000, true}, Case{0, 0, false},
                 Case{1, 0, true}, Case{200000, 1000, true}}) {
    auto r = HTTPClient().Do(base::Context::Background(),
                             {"GET", s.URL("/big/" + std::to_string(c.size)), {}, {}}, c.limit);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->TooLarge, c.too_large) << c.size;
    EXPECT_EQ(r->Body.size(), std::min(c.size, c.limit + 1)) << c.size;
  }
}

TEST(HTTPClient, TruncatedBodyIsAnError) {
  Loopback s;
  auto r = HTTPClient().Do(base::Context::Background(), {"GET", s.URL("/truncated"), {}, {}}, 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Get \"" + s.URL("/truncated") + "\": "))
      << r.error().Text();
}

// The client's port of the connection an echo came over.
std::string peerOf(const HTTPClient& c, const Loopback& s) {
  auto r = c.Do(base::Context::Background(), {"GET", s.URL("/echo"), {}, std::nullopt}, 1 << 20);
  if (!r) return "failed: " + r.error().Text();
  size_t at = r->Body.find("peer=");
  return at == std::string::npos ? "no peer" : r->Body.substr(at, r->Body.find('\n', at) - at);
}

TEST(HTTPClient, CallsToOneServerShareAConnection) {
  Loopback s(60);  // keeps an idle connection longer than a loaded machine takes between calls
  HTTPClient c;
  const std::string first = peerOf(c, s);
  ASSERT_TRUE(first.starts_with("peer=")) << first;
  EXPECT_EQ(peerOf(c, s), first);
  HTTPClient copy = c;  // copies keep the same connections
  EXPECT_EQ(peerOf(copy, s), first);

  // A call while another is under way takes a connection of its own.
  std::optional<base::Result<HTTPResponse>> slow;
  std::thread waiting([&] {
    slow = c.Do(base::Context::Background(), {"GET", s.URL("/slow"), {}, std::nullopt}, 1000);
  });
  while (s.slow_started == 0) std::this_thread::sleep_for(1ms);
  const std::string other = peerOf(c, s);
  EXPECT_TRUE(other.starts_with("peer=")) << other;
  EXPECT_NE(other, first);
  s.release();
  waiting.join();
  ASSERT_TRUE(slow && *slow) << (slow ? slow->error().Text() : "no answer");
  EXPECT_EQ((*slow)->Body, "late");

  // An answer cut short leaves no connection behind that a later call would fail on.
  EXPECT_FALSE(c.Do(base::Context::Background(), {"GET", s.URL("/truncated"), {}, {}}, 1000));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(peerOf(c, s).starts_with("peer="));
}

// A server that answers the first request of each connection, keeping the connection open by
// HTTP's rules (no "Connection: close"), and then closes it: the client's next call finds the
// connection it kept closed under it. Echoes the request's body.
class OneAnswerEach {
 public:
  OneAnswerEach() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "can't listen";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerEach() {
    ::shutdown(listen_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(listen_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/echo"; }
  // Whether n connections have been answered and closed (false after ten seconds without).
  bool Closed(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return closed_ >= n; });
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      answer(fd);
      ::close(fd);
      std::lock_guard l(mu_);
      closed_++;
      cv_.notify_all();
    }
  }
  static void answer(int fd) {
    std::string in;
    char buf[4096];
    size_t head = std::string::npos, length = 0;
    while (head == std::string::npos || in.size() < head + 4 + length) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (head == std::string::npos && (head = in.find("\r\n\r\n")) != std::string::npos) {
        size_t at = in.find("Content-Length: ");
        if (at != std::string::npos && at < head) length = std::stoul(in.substr(at + 16));
      }
    }
    const std::string body = in.substr(head + 4, length);
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(fd, out.data(), out.size());
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int closed_ = 0;
};

// A server may close a kept connection whenever it likes: the next call still gets its answer,
// over a new connection.
TEST(HTTPClient, ConnectionsTheServerClosedAreNotUsedAgain) {
  OneAnswerEach s;
  HTTPClient c;
  for (int i = 0; i < 5; ++i) {
    const std::string body = "call " + std::to_string(i);
    auto r = c.Do(base::Context::Background(), {"POST", s.URL(), {}, body}, 1 << 20);
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, body);
    ASSERT_TRUE(s.Closed(i + 1));  // the connection the client kept is now closed
  }
}

TEST(HTTPClient, NoServerIsATransportError) {
  // A port that was free a moment ago: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/status";
  auto r = HTTPClient().Do(base::Context::Background(), {"GET", url, {}, {}}, 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Get \"" + url + "\": ")) << r.error().Text();
}

TEST(HTTPClient, CancelEndsASlowAnswerAtOnce) {
  Loopback s;
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    while (s.slow_started == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = HTTPClient().Do(ctx, {"GET", s.URL("/slow"), {}, {}}, 1000);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "Get \"" + s.URL("/slow") + "\": context canceled");
  // The answer would take ten seconds; the call ends soon after the cancellation. The bound is
  // loose so a loaded machine can't fail it; it still catches a call that waits for the answer.
  EXPECT_LT(took, 3s);
}

TEST(HTTPClient, DeadlineEndsASlowAnswer) {
  Loopback s;
  base::Context ctx = base::Context::Background().WithTimeout(50ms);
  auto r = HTTPClient().Do(ctx, {"GET", s.URL("/slow"), {}, {}}, 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
}

TEST(HTTPClient, AlreadyCancelledSendsNothing) {
  Loopback s;
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto r = HTTPClient().Do(ctx, {"GET", s.URL("/slow"), {}, {}}, 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(s.slow_started, 0);
}

TEST(HTTPClient, TimeoutCoversTheWholeExchange) {
  Loopback s;
  HTTPClient c;
  // Well short of the answer's ten seconds, and long enough for a loaded machine to connect.
  c.Timeout = 2s;
  auto r = c.Do(base::Context::Background(), {"GET", s.URL("/slow"), {}, {}}, 1000);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("imed out"), std::string::npos) << r.error().Text();
}

// libcurl's message of a time-out carries the time it waited; what failed does not: two time-outs
// of one request are the same failure, wrapped and joined as a pass joins them, while another
// request, another kind of failure or another status is a new one.
TEST(FailureKey, IsTheRequestAndTheKindOfFailureWithoutTimings) {
  Loopback s;
  auto timeout = [&](std::chrono::milliseconds after, std::string_view path) {
    HTTPClient c;
    c.Timeout = after;
    auto r = c.Do(base::Context::Background(), {"GET", s.URL(path), {}, {}}, 1000);
    EXPECT_FALSE(r);
    return r ? base::Error("answered") : r.error();
  };
  // Two time-outs well short of the answer's ten seconds, each long enough for a loaded machine
  // to resolve and connect, so both end waiting for the answer.
  base::Error first = timeout(2s, "/slow"), second = timeout(3s, "/slow");
  ASSERT_NE(first.Text(), second.Text());
  ASSERT_NE(first.Text().find("imed out"), std::string::npos) << first.Text();
  const TransferError* te = base::As<TransferError>(first);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Method, "GET");
  EXPECT_EQ(te->URL, s.URL("/slow"));
  EXPECT_EQ(FailureKey(first), FailureKey(second));
  EXPECT_EQ(FailureKey(base::Wrap(first, "account ACC1")),
            FailureKey(base::Wrap(second, "account ACC1")));
  EXPECT_NE(FailureKey(base::Wrap(first, "account ACC1")),
            FailureKey(base::Wrap(second, "account ACC2")));
  auto joined = [](const base::Error& a) {
    return *base::Join(
        {base::Wrap(a, "account ACC1"), base::Wrap(base::Wrap(a, "account ACC1"), "combat log")});
  };
  EXPECT_NE(joined(first).Text(), joined(second).Text());
  EXPECT_EQ(FailureKey(joined(first)), FailureKey(joined(second)));
  // The same failure of another request.
  auto like = [&](std::string method, std::string url, std::string kind) {
    return base::Error(first.Text()).WithPayload(TransferError{method, url, kind});
  };
  EXPECT_NE(FailureKey(first), FailureKey(like("GET", s.URL("/other"), te->Kind)));
  EXPECT_NE(FailureKey(first), FailureKey(like("POST", s.URL("/slow"), te->Kind)));

  // Another kind of failure: nothing listens (twice: the same failure).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/slow";
  ::close(fd);
  auto refused = HTTPClient().Do(base::Context::Background(), {"GET", url, {}, {}}, 1000);
  ASSERT_FALSE(refused);
  auto again = HTTPClient().Do(base::Context::Background(), {"GET", url, {}, {}}, 1000);
  ASSERT_FALSE(again);
  EXPECT_EQ(FailureKey(refused.error()), FailureKey(again.error()));
  EXPECT_NE(FailureKey(refused.error()), FailureKey(like("GET", url, te->Kind)));

  // Error answers: the request and the status, not the message (a back-off's wait in it).
  auto answer = [](std::string path, int status, std::string message) {
    return HTTPError{"POST", std::move(path), status, std::move(message)}.ToError();
  };
  EXPECT_EQ(FailureKey(answer("/v1/records", 429, "waiting 29s before asking again")),
            FailureKey(answer("/v1/records", 429, "waiting 28s before asking again")));
  EXPECT_NE(FailureKey(answer("/v1/records", 500, "down")),
            FailureKey(answer("/v1/records", 503, "down")));
  EXPECT_NE(FailureKey(answer("/v1/records", 500, "down")),
            FailureKey(answer("/v1/duels", 500, "down")));
  // Any other error: its text.
  EXPECT_EQ(FailureKey(base::Wrap(base::Error("accepted: want integer, got text"), "account A")),
            "account A: accepted: want integer, got text");
}

TEST(HTTPClient, HeadersWithLineBreaksAreRefused) {
  auto r = HTTPClient().Do(base::Context::Background(),
                           {"GET", "http://127.0.0.1:1/", {{"X-A", "a\r\nX-B: b"}}, {}}, 10);
  ASSERT_FALSE(r);
}

TEST(HTTPClient, StreamHandsTheBodyToTheSinkWithTheStatusKnown) {
  Loopback s;
  std::string got;
  std::vector<int> statuses;
  auto r = HTTPClient().Stream(base::Context::Background(), {"GET", s.URL("/big/300000"), {}, {}},
                               [&](const HTTPResponse& head, std::string_view piece) {
                                 statuses.push_back(head.Status);
                                 got.append(piece);
                                 return true;
                               });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Reason, "OK");
  EXPECT_TRUE(r->Body.empty());
  EXPECT_FALSE(r->TooLarge);
  EXPECT_EQ(got, std::string(300000, 'x'));
  ASSERT_FALSE(statuses.empty());
  for (int st : statuses) EXPECT_EQ(st, 200);

  // A sink that wants no more stops the transfer; that is no error.
  size_t seen = 0;
  r = HTTPClient().Stream(base::Context::Background(), {"GET", s.URL("/big/5000000"), {}, {}},
                          [&](const HTTPResponse&, std::string_view piece) {
                            seen += piece.size();
                            return seen < 1000;
                          });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->TooLarge);
  EXPECT_LT(seen, 5000000u);

  // The reason phrase of other answers, as the server wrote it.
  r = HTTPClient().Stream(base::Context::Background(), {"GET", s.URL("/redirect"), {}, {}},
                          [](const HTTPResponse&, std::string_view) { return true; });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->Reason, "Found");
  auto echo = HTTPClient().Do(base::Context::Background(), {"GET", s.URL("/echo"), {}, {}}, 1000);
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(echo->Status, 201);
  EXPECT_EQ(echo->Reason, "Created");
}

TEST(URLPath, TakesThePathAsWritten) {
  struct Case {
    std::string url, path;
  };
  for (const Case& c :
       {Case{"https://h.example/api/v1/keys", "/api/v1/keys"},
        Case{"http://127.0.0.1:8080/v1/app-login/a%2Fb?x=1", "/v1/app-login/a%2Fb"},
        Case{"http://h", "/"}, Case{"http://h?q", "/"}, Case{"HTTPS://h/a/../b#f", "/a/../b"}}) {
    auto p = URLPath(c.url);
    ASSERT_TRUE(p) << c.url << ": " << p.error().Text();
    EXPECT_EQ(*p, c.path) << c.url;
  }
  for (std::string bad : {"h/v1", "ftp://h/x", "http:///x", "http://h/a b"})
    EXPECT_FALSE(URLPath(bad)) << bad;
}

TEST(PathEscape, EscapesOneSegment) {
  EXPECT_EQ(PathEscape("a/b"), "a%2Fb");
  EXPECT_EQ(PathEscape("Name Realm"), "Name%20Realm");
  EXPECT_EQ(PathEscape("-_.~$&+:=@"), "-_.~$&+:=@");
  EXPECT_EQ(PathEscape(";,?#%"), "%3B%2C%3F%23%25");
  EXPECT_EQ(PathEscape("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(PathEscape(".."), "..");
  EXPECT_EQ(PathEscape("Bob Aggra"), "Bob%20Aggra");
  EXPECT_EQ(PathEscape("Zoë/x?y"), "Zo%C3%AB%2Fx%3Fy");
}

TEST(PathUnescape, DecodesAndRefusesBadEscapes) {
  EXPECT_EQ(PathUnescape("/v1/app-login/a%2Fb").value(), "/v1/app-login/a/b");
  EXPECT_EQ(PathUnescape("%C3%a9").value(), "\xc3\xa9");
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  for (std::string bad : {"%", "%2", "%zz", "a%2"}) EXPECT_FALSE(PathUnescape(bad)) << bad;
}

}  // namespace
}  // namespace ostrel::apiclient
