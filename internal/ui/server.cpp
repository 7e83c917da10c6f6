// The page server: the guard every request passes, the router, and the HTTP layer: our own
// connection layer (server_conn_internal.h: 127.0.0.1, a port the system chooses, each request
// read whole within its limits) hands every complete request to cpp-httplib, which parses it,
// calls the handler below and writes the answer.
//
// The handler passes each request to Server::Handle and sends the complete answer it returns, so
// nothing is sent before a page is fully rendered. Query and form values are parsed here from the
// raw request target and the raw body: cpp-httplib merges both into one map, which would let a
// token in the query pass for one in a POST body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

#include "internal/base/ascii.h"
#include "internal/base/base64/base64.h"
#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/ui/server_conn_internal.h"
#include "internal/ui/server_internal.h"

namespace ostrel::ui {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 16;     // requests answered at once; more wait for a free worker
constexpr int kMaxRequests = 5;  // on one connection
constexpr auto kGrace = std::chrono::seconds(2);
constexpr auto kWriteTime = std::chrono::seconds(10);  // for one whole answer
// Marks a request whose body the connection layer cut; set by the HTTP layer itself, after any
// header of that name the client sent is removed.
constexpr char kCutMark[] = "OSTREL_BODY_CUT";
constexpr std::string_view kFormTooLarge =
    "Nothing saved: the form is larger than 64 KiB. Shorten what you typed and try again.";

std::vector<std::pair<std::string, std::string>> securityHeaders(const std::string& csp) {
  return {{"Content-Security-Policy", csp},
          {"X-Frame-Options", "DENY"},
          {"Referrer-Policy", "same-origin"},
          {"Cache-Control", "no-store"}};
}

// cpp-httplib's request parser, router and answer writer, run on one request at a time.
class PageHttp final : public httplib::Server {
 public:
  bool Serve(httplib::Stream& strm, bool last, bool& closed,
             const std::function<void(httplib::Request&)>& setup) {
    return process_request(strm, last, closed, setup);
  }
};

// One complete request to read and its connection to write the answer to, the whole answer
// within one deadline (a client that doesn't read can't hold a worker longer).
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string_view in, Clock::time_point deadline)
      : fd_(fd), in_(in), deadline_(deadline) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return waitWritable(); }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size());
    std::memcpy(ptr, in_.data(), n);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitWritable()) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool waitWritable() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & POLLOUT);
  }
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char text[INET_ADDRSTRLEN] = "";
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return;
    ip = inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) ? text : "";
    port = ntohs(a.sin_port);
  }

  int fd_;
  std::string_view in_;
  Clock::time_point deadline_;
};

// The whole answer to a request the connection layer refused before reading it.
std::string refusal(const std::string& csp, int status) {
  auto [reason, text] =
      status == 400   ? std::pair{"Bad Request", "bad request"}
      : status == 411 ? std::pair{"Length Required", "length required"}
      : status == 413 ? std::pair{"Payload Too Large", "request body too large"}
                      : std::pair{"Request Header Fields Too Large", "request header too large"};
  Answer a = plainAnswer(status, text);
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n", status,
      reason, a.contentType, a.body.size());
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  for (const auto& [k, v] : securityHeaders(csp)) out += k + ": " + v + "\r\n";
  return out + "\r\n" + a.body;
}

std::string_view header(const Request& req, std::string_view name, int* count = nullptr) {
  std::string_view found;
  int n = 0;
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFoldASCII(k, name)) {
      if (n == 0) found = v;
      ++n;
    }
  }
  if (count) *count = n;
  return found;
}

// The form values of a urlencoded body; none for any other kind of body.
detail::Values formValues(const Request& req) {
  std::string_view type = header(req, "Content-Type");
  size_t semi = type.find(';');
  std::string_view media = type.substr(0, semi);
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  if (!base::EqualFoldASCII(media, "application/x-www-form-urlencoded")) return {};
  return detail::parseQuery(req.body);
}

bool sameToken(std::string_view offered, std::string_view token) {
  if (offered.size() != token.size() || token.empty()) return false;
  return sodium_memcmp(offered.data(), token.data(), token.size()) == 0;
}

Answer methodNotAllowed(std::string_view allow) {
  Answer a = plainAnswer(405, "Method Not Allowed");
  a.headers.emplace_back("Allow", std::string(allow));
  return a;
}

}  // namespace

Answer plainAnswer(int status, std::string_view text) {
  Answer a;
  a.status = status;
  a.contentType = "text/plain; charset=utf-8";
  a.body = std::string(text) + "\n";
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return a;
}

Answer seeOther(const std::string& location) {
  Answer a;
  a.status = 303;
  a.headers.emplace_back("Location", location);
  return a;
}

Answer Server::Impl::handle(const Request& req, bool bodyCut) {
  Answer a = [&]() -> Answer {
    std::string_view target = req.target;
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view rawQuery =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    detail::Values query = detail::parseQuery(rawQuery);
    if (path == "/favicon.ico") return route(req, path, query, {});

    int hosts = 0;
    std::string_view host = header(req, "Host", &hosts);
    if (hosts != 1 || host != addr) return plainAnswer(403, "wrong host");
    if (req.body.size() > kMaxBody) return plainAnswer(413, "request body too large");

    std::string offered;
    detail::Values form;
    if (req.method == "POST") {
      // A form post must come from this page: browsers send Origin with every POST.
      int origins = 0;
      std::string_view origin = header(req, "Origin", &origins);
      if (origins != 1 || origin != "http://" + addr) return plainAnswer(403, "wrong origin");
      form = formValues(req);
      offered = form.Get("t");
      if (bodyCut) {
        // Only the form's start is here. The page holds the token, so it is shown only to a form
        // that carries the token (the page puts it first in every form); nothing is done.
        if (!sameToken(offered, token)) return plainAnswer(413, "request body too large");
        Answer tooLarge = homeWith("", std::string(kFormTooLarge));
        tooLarge.status = 413;
        return tooLarge;
      }
    } else {
      offered = query.Get("t");
    }
    if (!sameToken(offered, token))
      return plainAnswer(403, "open this page from the Ostrel tray icon");
    return route(req, path, query, form);
  }();
  // Every answer, refusals included, carries the page's security headers.
  for (auto& h : securityHeaders(csp)) a.headers.push_back(std::move(h));
  if (req.method == "HEAD") a.body.clear();
  return a;
}

Answer Server::Impl::route(const Request& req, std::string_view path, const detail::Values& query,
                           const detail::Values& form) {
  const std::string& m = req.method;
  bool get = m == "GET" || m == "HEAD";
  if (path == "/favicon.ico") {
    if (!get) return methodNotAllowed("GET, HEAD");
    Answer a;
    a.status = 204;
    return a;
  }
  if (path == "/") {
    if (!get) return methodNotAllowed("GET, HEAD");
    return handleHome(req, query);
  }
  if (path == "/copy.js") {
    if (!get) return methodNotAllowed("GET, HEAD");
    Answer a;
    a.contentType = "text/javascript; charset=utf-8";
    a.body = std::string(detail::copyScript());
    return a;
  }
  using PostHandler = Answer (Server::Impl::*)(const Request&, const detail::Values&);
  static const std::pair<std::string_view, PostHandler> kPosts[] = {
      {"/signin", &Server::Impl::handleSignIn},
      {"/link", &Server::Impl::handleLink},
      {"/settings", &Server::Impl::handleSettings},
      {"/report-tip", &Server::Impl::handleReportTip},
  };
  for (const auto& [p, h] : kPosts) {
    if (path != p) continue;
    if (m != "POST") return methodNotAllowed("POST");
    return (this->*h)(req, form);
  }
  return plainAnswer(404, "404 page not found");
}

// ---- Server ----

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { (void)Close(); }

std::string Server::URL() const { return "http://" + impl_->addr + "/?t=" + impl_->token; }

const std::string& Server::Addr() const { return impl_->addr; }

Answer Server::Handle(const Request& req) { return impl_->handle(req); }

base::Result<std::unique_ptr<Server>> Server::Start(Config cfg) {
  auto impl = std::make_unique<Impl>();
  impl->log = cfg.Logger ? cfg.Logger
                         : std::make_shared<const base::Logger>(std::make_shared<base::FdSink>(2));
  if (!detail::validSiteOrigin(cfg.SiteOrigin))
    return base::Failf("SiteOrigin must be scheme://host");
  if (!cfg.Backend) return base::Failf("page server: no backend");
  if (!cfg.Settings) return base::Failf("page server: no settings hook");
  OSTREL_RETURN_IF_ERROR(ParseTemplates());
  if (sodium_init() < 0) return base::Failf("page server: no secure random source");
  impl->token = base::Base64Encode(base::RandomBytes(24), base::Base64::URLRaw);
  impl->csp =
      "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; img-src 'self' "
      "data:; form-action 'self' " +
      cfg.SiteOrigin + "; frame-ancestors 'none'";
  base::Context background = cfg.Background ? *cfg.Background : base::Context::Background();
  impl->waiters = background.WithCancel();
  impl->cfg = std::move(cfg);

  auto http = std::make_unique<PageHttp>();
  // The connection layer closes a connection idle for a second and after kMaxRequests answers;
  // these two only word the Keep-Alive header.
  http->set_keep_alive_timeout(1);
  http->set_keep_alive_max_count(kMaxRequests);
  http->set_payload_max_length(kMaxBody);
  Impl* self = impl.get();
  // cpp-httplib's own refusals (a malformed request) get a short text and the same security
  // headers.
  http->set_error_handler([self](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string text = res.status == 413   ? "request body too large"
                       : res.status == 404 ? "404 page not found"
                       : res.status == 414 ? "request target too long"
                                           : "bad request";
    res.set_content(text + "\n", "text/plain; charset=utf-8");
    for (const auto& [name, value] : securityHeaders(self->csp)) {
      res.headers.erase(name);
      res.set_header(name, value);
    }
  });
  auto answer = [self](const httplib::Request& hreq, std::string body, httplib::Response& hres) {
    Request req;
    req.method = hreq.method;
    req.target = hreq.target;
    bool cut = false;
    for (const auto& [k, v] : hreq.headers) {
      if (base::EqualFoldASCII(k, kCutMark))
        cut = true;
      else
        req.headers.emplace_back(k, v);
    }
    req.body = std::move(body);
    req.ctx = self->requests;
    Answer a = self->handle(req, cut);
    hres.status = a.status;
    for (auto& [k, v] : a.headers) hres.set_header(k, v);
    if (!a.contentType.empty())
      hres.set_content(std::move(a.body), a.contentType.c_str());
    else
      hres.body = std::move(a.body);
  };
  auto plain = [answer](const httplib::Request& hreq, httplib::Response& hres) {
    answer(hreq, hreq.body, hres);
  };
  // Bodies are read here rather than by cpp-httplib, whose own 8,192-byte limit for forms would
  // answer before the page's.
  auto withBody = [answer](const httplib::Request& hreq, httplib::Response& hres,
                           const httplib::ContentReader& read) {
    std::string body;
    bool ok = hreq.is_multipart_form_data()
                  ? read([](const httplib::MultipartFormData&) { return true; },
                         [](const char*, size_t) { return true; })
                  : read([&body](const char* data, size_t n) {
                      body.append(data, n);
                      return true;
                    });
    if (!ok) {
      hres.status = 400;
      return;
    }
    answer(hreq, std::move(body), hres);
  };
  http->Get(".*", plain);
  http->Post(".*", withBody);
  http->Put(".*", withBody);
  http->Patch(".*", withBody);
  http->Delete(".*", withBody);
  http->Options(".*", plain);

  PageHttp* parser = http.get();
  auto serve = [parser](int fd, const detail::RawRequest& r) {
    RequestStream strm(fd, r.bytes, Clock::now() + kWriteTime);
    auto setup = [&r](httplib::Request& req) {
      req.headers.erase(kCutMark);
      if (!r.cut) return;
      // cpp-httplib reads the kept start of the body as the whole of it.
      req.headers.erase("Content-Length");
      req.headers.emplace("Content-Length", std::to_string(r.bodySize));
      req.headers.emplace(kCutMark, "1");
    };
    bool closed = false;
    bool ok = parser->Serve(strm, r.last, closed, setup);
    return ok && !closed;
  };
  auto refuse = [self](int status) { return refusal(self->csp, status); };
  detail::ConnLimits limits;
  limits.maxBody = kMaxBody;
  limits.workers = kWorkers;
  limits.maxRequests = kMaxRequests;
  impl->http = std::move(http);
  auto conns = detail::Connections::Listen(limits, std::move(serve), std::move(refuse));
  if (!conns)
    return base::Fail(base::Wrap(conns.error(), "page server: can't listen on 127.0.0.1"));
  impl->addr = "127.0.0.1:" + std::to_string((*conns)->Port());
  impl->conns = std::move(*conns);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Result<void> Server::Close() {
  Impl& s = *impl_;
  {
    base::MutexLock l(s.mu);
    if (s.closed) return {};
    s.closed = true;
  }
  std::optional<base::Error> err;
  if (s.conns) {
    // Idle connections and half-sent requests end now; answers being made may finish within the
    // grace time, after which their contexts end (a Backend call waiting on the server returns)
    // and their connections are shut down.
    s.conns->Stop();
    if (!s.conns->WaitAnswered(kGrace)) {
      err = base::Error("page server: open requests outlasted the 2s shutdown grace");
      s.requests.Cancel();
      s.conns->Abort();
    }
    s.conns->Join();
  }
  s.requests.Cancel();
  s.joinWaiters();
  if (err) return base::Fail(*err);
  return {};
}

}  // namespace ostrel::ui
