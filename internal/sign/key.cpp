// Account keys and the signatures made with them.
#include <sodium.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/record/record.h"
#include "internal/sign/sign.h"

namespace ostrel::sign {

namespace {

// sodium_init returns 0 on the first call, 1 when the library is already set up and -1 on failure,
// so both 0 and 1 count as ready. The local static runs it once, even when several threads arrive
// together.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string sha256(std::string_view data) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, bytes(data), data.size());
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

}  // namespace

base::Result<Key> KeyFromSeed(std::string_view seed) {
  if (seed.size() != kSeedSize)
    return base::Failf("seed is {} bytes, want {}", seed.size(), kSeedSize);
  sodiumReady();
  Key k;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // libsodium writes the 64-byte private key as the seed followed by the public key, the layout
  // that Seed and Public slice. The call also wants a separate place for the public key, hence pk.
  // It takes no seed length, so the size check must come first.
  crypto_sign_seed_keypair(pk, k.private_.data(), bytes(seed));
  sodium_memzero(pk, sizeof pk);
  return k;
}

base::Result<Key> GenerateKey() {
  sodiumReady();
  std::string seed = base::RandomBytes(kSeedSize);
  auto k = KeyFromSeed(seed);
  // The key holds its own copy of the seed by now. The wipe has to follow KeyFromSeed, which reads
  // this same buffer.
  sodium_memzero(seed.data(), seed.size());
  return k;
}

std::string Key::Seed() const {
  return std::string(reinterpret_cast<const char*>(private_.data()), kSeedSize);
}

std::string Key::Public() const {
  return std::string(reinterpret_cast<const char*>(private_.data()) + kSeedSize, kPublicKeySize);
}

std::string Key::ID() const { return KeyID(Public()); }

std::string KeyID(std::string_view public_key) {
  return base::HexEncode(sha256(public_key).substr(0, 16));
}

std::string Key::Sign(std::string_view message) const {
  sodiumReady();
  unsigned char sig[crypto_sign_BYTES];
  // The length pointer may be null because a detached Ed25519 signature has a fixed size. No
  // randomness goes in, so signing the same message again gives the same bytes.
  crypto_sign_detached(sig, nullptr, bytes(message), message.size(), private_.data());
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

std::string Key::SignRecord(const record::Record& r) const { return Sign(record::SigningBytes(r)); }

namespace {

// Whole Unix seconds, rounded down (toward the past: half a second before 1970 is -1).
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string requestMessage(std::string_view method, std::string_view path,
                           std::chrono::system_clock::time_point t, std::string_view body) {
  return fmt::format("ostrel-request-v1\n{}\n{}\n{}\n{}", method, path, unixSeconds(t),
                     base::HexEncode(sha256(body)));
}

SignedRequest Key::SignRequest(std::string_view method, std::string_view path,
                               std::chrono::system_clock::time_point t,
                               std::string_view body) const {
  // Both fields round t through unixSeconds, so the signed text can be rebuilt from Time:
  // 1700000123.005 s gives 1700000123 in each.
  return SignedRequest{fmt::format("{}", unixSeconds(t)),
                       Sign(requestMessage(method, path, t, body))};
}

bool VerifySignature(std::string_view public_key, std::string_view message, std::string_view sig) {
  // libsodium reads 64 and 32 bytes here through bare pointers, so other lengths must be turned
  // away before the call.
  if (public_key.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  sodiumReady();
  return crypto_sign_verify_detached(bytes(sig), bytes(message), message.size(),
                                     bytes(public_key)) == 0;
}

}  // namespace ostrel::sign
