// Fetching the log's checkpoint and tiles over HTTP.
#include <curl/curl.h>

#include <memory>

#include "internal/base/mutex.h"
#include "internal/verify/verify.h"

namespace ostrel::verify {

namespace {

struct Transfer {
  const base::Context* ctx;
  std::string body;
  size_t limit;
  bool too_large = false;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->limit) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// The handle of the source's last GET, kept for the next: it keeps the connection open and the
// CA certificates read, so a check's checkpoint and tiles, and the checks after it while the
// connection lasts, cost one TCP and TLS handshake instead of one each. A GET that finds it taken
// by another makes its own.
struct keptHandle {
  EasyPtr take() {
    base::MutexLock l(mu);
    return std::move(idle);
  }
  void give(EasyPtr h) {
    curl_easy_reset(h.get());  // every option goes; the connections and caches stay
    base::MutexLock l(mu);
    if (!idle) idle = std::move(h);
  }

  base::Mutex mu;  // a leaf lock
  EasyPtr idle GUARDED_BY(mu);
};

// GET of one resource: its body on 200, ErrNotFound on 404, a plain error otherwise.
base::Result<std::string> get(const base::Context& ctx, keptHandle& kept, const std::string& url,
                              size_t limit) {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return base::Failf("GET {}: the HTTP library didn't start", url);
  EasyPtr h = kept.take();
  if (!h) h.reset(curl_easy_init());
  if (!h) return base::Failf("GET {}: no HTTP handle", url);
  struct giveBack {
    keptHandle& to;
    EasyPtr& h;
    ~giveBack() { to.give(std::move(h)); }
  } back{kept, h};
  Transfer t{&ctx, {}, limit};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(h.get());
  if (t.too_large) return base::Failf("GET {}: answer larger than {} bytes", url, limit);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err())
    return base::Fail(base::Wrap(*ctx.Err(), "GET {}", url));
  if (rc != CURLE_OK) return base::Failf("GET {}: {}", url, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status == 404) return base::Fail(base::Wrap(ErrNotFound, "GET {}", url));
  if (status != 200) return base::Failf("GET {}: status {}", url, status);
  return std::move(t.body);
}

}  // namespace

Source HTTPSource(std::string root) {
  if (!root.empty() && root.back() != '/') root += '/';
  auto kept = std::make_shared<keptHandle>();
  Source s;
  s.Checkpoint = [root, kept](const base::Context& ctx) {
    return get(ctx, *kept, root + "checkpoint", kMaxCheckpointBytes);
  };
  s.Tile = [root, kept](const base::Context& ctx, int level, uint64_t index,
                        uint64_t width) -> base::Result<std::string> {
    uint64_t w = width == 0 ? kTileWidth : width;
    auto t = get(ctx, *kept, root + TilePath(level, index, w), kMaxTileBytes);
    if (!t && w < kTileWidth && base::Is(t.error(), ErrNotFound))
      return get(ctx, *kept, root + TilePath(level, index, kTileWidth), kMaxTileBytes);
    return t;
  };
  return s;
}

}  // namespace ostrel::verify
