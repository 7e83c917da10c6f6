// The page server: the guard every request passes, the router, and the HTTP layer on
// cpp-httplib (127.0.0.1, a port the system chooses, one thread per connection).
//
// The HTTP layer hands each complete request to Server::Handle and sends the complete answer it
// returns, so nothing is sent before a page is fully rendered. Query and form values are parsed
// here from the raw request target and the raw body: cpp-httplib merges both into one map, which
// would let a token in the query pass for one in a POST body.

#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <httplib.h>
#include <sodium.h>

#include "internal/base/file.h"
#include "internal/base/ascii.h"
#include "internal/base/base64/base64.h"
#include "internal/ui/server_internal.h"

namespace ostrel::ui {

namespace {

constexpr int kThreads = 32;  // connections served at once; more wait for a free thread
constexpr auto kGrace = std::chrono::seconds(2);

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

Answer Server::Impl::handle(const Request& req) {
  Answer a = [&]() -> Answer {
    std::string_view target = req.target;
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view rawQuery = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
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
    } else {
      offered = query.Get("t");
    }
    if (!sameToken(offered, token))
      return plainAnswer(403, "open this page from the Ostrel tray icon");
    return route(req, path, query, form);
  }();
  // Every answer, refusals included, carries the page's security headers.
  a.headers.emplace_back("Content-Security-Policy", csp);
  a.headers.emplace_back("X-Frame-Options", "DENY");
  a.headers.emplace_back("Referrer-Policy", "same-origin");
  a.headers.emplace_back("Cache-Control", "no-store");
  if (req.method == "HEAD") a.body.clear();
  return a;
}

Answer Server::Impl::route(const Request& req, std::string_view path,
                           const detail::Values& query, const detail::Values& form) {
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
  impl->csp = "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; img-src 'self' "
              "data:; form-action 'self' " +
              cfg.SiteOrigin + "; frame-ancestors 'none'";
  base::Context background = cfg.Background ? *cfg.Background : base::Context::Background();
  impl->waiters = background.WithCancel();
  impl->cfg = std::move(cfg);

  auto http = std::make_unique<httplib::Server>();
  http->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  http->set_read_timeout(std::chrono::seconds(10));
  http->set_write_timeout(std::chrono::seconds(10));
  // Idle connections end within a second of Close.
  http->set_keep_alive_timeout(1);
  http->set_payload_max_length(kMaxBody);
  Impl* self = impl.get();
  // cpp-httplib's own refusals (a malformed request, a body over the cap) get a short text and
  // the same security headers.
  http->set_error_handler([self](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string text = res.status == 413   ? "request body too large"
                       : res.status == 404 ? "404 page not found"
                       : res.status == 414 ? "request target too long"
                                           : "bad request";
    res.set_content(text + "\n", "text/plain; charset=utf-8");
    for (const char* name : {"Content-Security-Policy", "X-Frame-Options", "Referrer-Policy",
                             "Cache-Control"})
      res.headers.erase(name);
    res.set_header("Content-Security-Policy", self->csp);
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "same-origin");
    res.set_header("Cache-Control", "no-store");
  });
  auto handler = [self](const httplib::Request& hreq, httplib::Response& hres) {
    Request req;
    req.method = hreq.method;
    req.target = hreq.target;
    req.headers.assign(hreq.headers.begin(), hreq.headers.end());
    req.body = hreq.body;
    req.ctx = self->requests;
    Answer a = self->handle(req);
    hres.status = a.status;
    for (auto& [k, v] : a.headers) hres.set_header(k, v);
    if (!a.contentType.empty())
      hres.set_content(std::move(a.body), a.contentType.c_str());
    else
      hres.body = std::move(a.body);
  };
  http->Get(".*", handler);
  http->Post(".*", handler);
  http->Put(".*", handler);
  http->Patch(".*", handler);
  http->Delete(".*", handler);
  http->Options(".*", handler);

  int port = http->bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::Failf("page server: can't listen on 127.0.0.1");
  impl->addr = "127.0.0.1:" + std::to_string(port);
  impl->http = std::move(http);
  impl->serving = std::thread([self] { self->http->listen_after_bind(); });
  // stop() does nothing until the loop runs, so Close could not end a server that hadn't got
  // there yet: wait for it.
  for (int i = 0; i < 5000 && !self->http->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Result<void> Server::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard l(s.mu);
    if (s.closed) return {};
    s.closed = true;
  }
  std::optional<base::Error> err;
  if (s.http) {
    s.http->stop();
    if (s.serving.joinable()) {
      // Open requests may finish within the grace time; after it their contexts end (a Backend
      // call waiting on the server returns) and the join completes.
      auto done = std::async(std::launch::async, [&s] { s.serving.join(); });
      if (done.wait_for(kGrace) != std::future_status::ready) {
        err = base::Error("page server: open requests outlasted the 2s shutdown grace");
        s.requests.Cancel();
      }
      done.wait();
    }
  }
  s.requests.Cancel();
  s.joinWaiters();
  if (err) return base::Fail(*err);
  return {};
}

}  // namespace ostrel::ui
