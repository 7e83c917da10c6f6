// The release on offer: its manifest signed with the release key (in the status answer and at
// GET /control/release) and its installer at GET /download/<file>.
#include <sodium.h>

#include <utility>

#include "internal/base/base64/base64.h"
#include "internal/base/encoding.h"
#include "internal/base/mutex.h"
#include "internal/protocol/codec.h"
#include "internal/sign/sign.h"
#include "tools/devserver/server/state_internal.h"

namespace ostrel::devserver {

namespace {

// Returns the 32-byte digest as 64 hex digits, the form the manifest's SHA256 field carries.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// Builds and signs the manifest before taking the lock, then swaps release and manifest in
// together, so a request never sees one without its match. A hash or size given in the release
// replaces the computed one, even if it is wrong for the bytes.
void Server::SetRelease(Release r) {
  release::Info info{.Version = r.version,
                     .File = r.file,
                     .SHA256 = r.sha256 ? *r.sha256 : sha256Hex(r.bytes),
                     .Size = r.size ? *r.size : int64_t(r.bytes.size())};
  auto key = sign::KeyFromSeed(s_->release_seed);
  if (key) {
    // With bad_signature the signature is genuine but made over another version: the manifest says
    // 2.0.0 while the signed text says 2.0.0-not-this.
    release::Info signedOver = info;
    if (r.bad_signature) signedOver.Version += "-not-this";
    info.Sig = base::Base64Encode(key->Sign(release::Message(signedOver)), base::Base64::Std);
  }
  base::MutexLock l(s_->mu);
  // The manifest has been filled from r by now; moving r any earlier would leave its fields empty.
  s_->release = std::move(r);
  s_->release_manifest = std::move(info);
}

void Server::ClearRelease() {
  base::MutexLock l(s_->mu);
  s_->release.reset();
  s_->release_manifest.reset();
}

std::string Server::ReleasePublicKey() const {
  auto key = sign::KeyFromSeed(s_->release_seed);
  return key ? key->Public() : std::string();
}

// Takes mu itself, so the caller must not hold it. A LatestApp already set is kept, and as_latest
// decides which of the two manifest fields is filled.
void AddRelease(const Server::State& s, protocol::StatusResponse& out) {
  base::MutexLock l(s.mu);
  if (!s.release) return;
  if (out.LatestApp.empty()) out.LatestApp = s.release->version;
  (s.release->as_latest ? out.Latest : out.Windows) = s.release_manifest;
}

void RegisterRelease(Server& server, Server::State& s) {
  Server::State* st = &s;
  // Downloads are plain files: no signed request, no answer signature.
  const Route plain{false, false};
  server.HandlePrefix("GET", "/download/", plain, [st](const Call& c) {
    // The name is compared after percent-decoding, so an escaped file name in the URL still
    // matches.
    std::string_view file =
        std::string_view(c.decoded).substr(std::string_view("/download/").size());
    base::MutexLock l(st->mu);
    if (!st->release || file != st->release->file) return ErrorAnswer(404, "no such download");
    return Answer{200, st->release->bytes, "application/octet-stream", {}};
  });
  server.HandleExact("GET", "/control/release", plain, [st](const Call&) {
    base::MutexLock l(st->mu);
    if (!st->release_manifest) return ErrorAnswer(404, "no release set");
    return Answer{200, release::ToJSON(*st->release_manifest), "application/json", {}};
  });
}

}  // namespace ostrel::devserver
