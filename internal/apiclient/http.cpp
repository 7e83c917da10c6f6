#include "internal/apiclient/http.h"
#include "internal/apiclient/http_internal.h"
#include "internal/apiclient/pathescape.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/encoding.h"
#include "internal/base/mutex.h"
#include "internal/base/quote.h"

namespace ostrel::apiclient {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A failed request's error names the operation by its method in title case ("Post", "Get").
std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = base::ToLowerASCII(op[i]);
  return op;
}

// What the callbacks of one transfer share.
struct Transfer {
  const base::Context* ctx;
  size_t limit;
  HTTPResponse resp;
  const HTTPClient::BodySink* sink = nullptr;  // set: the body goes there, not into resp.Body
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->sink) {
    if ((*t->sink)(t->resp, std::string_view(data, len))) return len;
    t->resp.TooLarge = true;
    return 0;  // the sink wants no more
  }
  size_t room = t->limit + 1 - std::min(t->resp.Body.size(), t->limit + 1);
  size_t take = std::min(len, room);
  t->resp.Body.append(data, take);
  if (t->resp.Body.size() > t->limit) {
    t->resp.TooLarge = true;
    return 0;  // stop reading: the answer is already too large
  }
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer's headers are dropped. "HTTP/1.1 404 Not Found":
    // the code and the reason after it, so a body sink knows the status before the body.
    t->resp.Headers.clear();
    std::string_view rest = trimBlanks(line);
    size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    sp = rest.find(' ');
    std::string_view code = rest.substr(0, sp);
    t->resp.Status = 0;
    if (code.size() == 3 &&
        std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
      t->resp.Status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    t->resp.Reason =
        sp == std::string_view::npos ? std::string() : std::string(trimBlanks(rest.substr(sp + 1)));
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;  // the blank line at the end
  std::string_view name = trimBlanks(line.substr(0, colon));
  std::string_view value = trimBlanks(line.substr(colon + 1));
  t->resp.Headers.emplace_back(std::string(name), std::string(value));
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// The multi handle that a cancellation wakes. The context's callback may run on another thread
// at any time, even after the call has ended, so it reaches the handle only through this guard.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}
  base::Mutex mu;  // a leaf lock
  CURLM* multi GUARDED_BY(mu);
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// A call takes a multi handle from here (or makes one) and gives it back when its transfer is
// over. The connection the transfer used stays in the handle's cache, open for the next call to
// the same server (libcurl checks it is still alive before it uses it again, and closes one that
// idled longer than it allows); so does the CA store it read. A few handles are kept, one for
// each call that ran at the same time as others, up to kMax.
struct HTTPClient::Idle {
  static constexpr size_t kMax = 4;

  MultiPtr take() {
    {
      base::MutexLock l(mu);
      if (!handles.empty()) {
        MultiPtr m = std::move(handles.back());
        handles.pop_back();
        return m;
      }
    }
    return MultiPtr(curl_multi_init());
  }
  void give(MultiPtr m) {
    base::MutexLock l(mu);
    if (handles.size() < kMax) handles.push_back(std::move(m));
  }

  base::Mutex mu;  // a leaf lock
  std::vector<MultiPtr> handles GUARDED_BY(mu);
};

HTTPClient::HTTPClient() : idle_(std::make_shared<Idle>()) {}

std::optional<std::string> HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (base::EqualFoldASCII(k, name)) return v;
  return std::nullopt;
}

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req,
                                          size_t limit) const {
  return transfer(ctx, req, limit, nullptr);
}

base::Result<HTTPResponse> HTTPClient::Stream(const base::Context& ctx, const HTTPRequest& req,
                                              const BodySink& sink) const {
  return transfer(ctx, req, 0, &sink);
}

base::Result<HTTPResponse> HTTPClient::transfer(const base::Context& ctx, const HTTPRequest& req,
                                                size_t limit, const BodySink* sink) const {
  globalInit();
  const std::string where = fmt::format("{} {}", opName(req.Method), base::Quote(req.URL));
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(*err, "{}", where));

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return base::Failf("{}: can't make an HTTP handle", where);
  CURL* e = h.get();
  Transfer t{&ctx, limit, {}, sink};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The loopback server of tests and the demo is never reached through a proxy.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Timeout).count();
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  if (req.Method == "GET" && !req.Body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    size_t bodySize = req.Body ? req.Body->size() : 0;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body ? req.Body->data() : "");
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool ok = addHeader("Expect:");  // no "100-continue" round trip before a large body
  for (const auto& [k, v] : req.Headers) {
    if (k.find_first_of(":\r\n") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos)
      return base::Failf("{}: invalid header {}", where, base::Quote(k));
    ok = ok && addHeader(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!ok) return base::Failf("{}: out of memory", where);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  MultiPtr kept = idle_->take();
  CURLM* multi = kept.get();
  if (!multi) return base::Failf("{}: can't make an HTTP handle", where);
  auto waker = std::make_shared<Waker>(multi);
  curl_multi_add_handle(multi, e);
  std::shared_ptr<void> hook = ctx.OnDone([waker] {
    base::MutexLock l(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  std::string multiErr;
  for (;;) {
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      multiErr = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
      break;
    }
    // Sleep until the socket is ready, libcurl's own timer is due, or the context ends: its end,
    // by Cancel or by its deadline, runs the OnDone hook above, which wakes the poll.
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multiErr = curl_multi_strerror(mc);
      break;
    }
  }
  {
    base::MutexLock l(waker->mu);
    waker->multi = nullptr;
  }
  hook.reset();
  curl_multi_remove_handle(multi, e);
  // A handle that failed in itself is not used again; its connections close with it.
  if (multiErr.empty()) idle_->give(std::move(kept));

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Whether the server may have taken the request: all of it went out (its head, and every byte
  // of its body) and no refusal came back.
  long headSent = 0;
  curl_off_t bodySent = 0;
  curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &headSent);
  curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &bodySent);
  const bool wentOut = headSent > 0 && bodySent == curl_off_t(req.Body ? req.Body->size() : 0) &&
                       (status == 0 || status < 300);
  if (cancelled || rc == CURLE_ABORTED_BY_CALLBACK) {
    auto err = ctx.Err();
    return base::Fail(base::Wrap(err ? *err : base::ErrCanceled, "{}", where)
                          .WithPayload(TransferError{req.Method, req.URL, "canceled", wentOut}));
  }
  if (!multiErr.empty())
    return base::Fail(base::Errorf("{}: {}", where, multiErr)
                          .WithPayload(TransferError{req.Method, req.URL, multiErr, wentOut}));
  if (rc == CURLE_WRITE_ERROR && t.resp.TooLarge) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string kind = curl_easy_strerror(rc);
    std::string why = errbuf[0] ? std::string(errbuf) : kind;
    return base::Fail(
        base::Errorf("{}: {}", where, why)
            .WithPayload(TransferError{req.Method, req.URL, std::move(kind), wentOut}));
  }
  t.resp.Status = static_cast<int>(status);
  return std::move(t.resp);
}

namespace detail {

base::Result<std::string> URLPath(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos)
    return base::Failf("parse {}: missing scheme", base::Quote(url));
  std::string scheme = base::ToLowerASCII(url.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https")
    return base::Failf("parse {}: unsupported protocol scheme {}", base::Quote(url),
                       base::Quote(scheme));
  std::string_view rest = url.substr(schemeEnd + 3);
  size_t pathAt = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, pathAt);
  if (host.empty()) return base::Failf("parse {}: no host", base::Quote(url));
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return base::Failf("parse {}: invalid character in URL", base::Quote(url));
  if (pathAt == std::string_view::npos || rest[pathAt] != '/') return std::string("/");
  std::string_view path = rest.substr(pathAt);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

base::Result<std::string> PathUnescape(std::string_view s) {
  size_t bad = 0;
  auto out = base::PercentDecode(s, false, &bad);
  if (!out) return base::Failf("invalid URL escape {}", base::Quote(s.substr(bad, 3)));
  return std::move(*out);
}

}  // namespace detail

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace ostrel::apiclient
