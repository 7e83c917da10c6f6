// Account keys: one Ed25519 key per WoW account, its short ID, the signatures over uploaded
// records and over requests to the server, and the check of the public keys that the in-game
// addon makes for itself.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::record {
struct Record;
}

namespace ostrel::sign {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kPrivateKeySize = 64;
inline constexpr size_t kSignatureSize = 64;

// What a signed request carries besides its body: the time exactly as signed and the signature.
struct SignedRequest {
  std::string Time;       // decimal Unix seconds
  std::string Signature;  // 64 bytes
};

// An Ed25519 key: the 32-byte seed followed by the 32-byte public key. Read-only once made, so it
// may sign on several threads at once. Byte strings are held in std::string.
class Key {
 public:
  // A copy of the 32-byte seed (what the key file seals).
  std::string Seed() const;
  // A copy of the 32-byte public key.
  std::string Public() const;
  // KeyID of the public key.
  std::string ID() const;

  // The 64-byte signature of the record's SigningBytes.
  std::string SignRecord(const record::Record& r) const;
  // Signs requestMessage(method, path, t, body).
  SignedRequest SignRequest(std::string_view method, std::string_view path,
                            std::chrono::system_clock::time_point t, std::string_view body) const;

  // The 64-byte signature of any message with this key (plain Ed25519).
  std::string Sign(std::string_view message) const;

 private:
  friend base::Result<Key> KeyFromSeed(std::string_view seed);
  Key() = default;
  std::array<unsigned char, kPrivateKeySize> private_{};
};

// A new key from the system's secure random source.
base::Result<Key> GenerateKey();
// The key of a 32-byte seed; "seed is N bytes, want 32" otherwise.
base::Result<Key> KeyFromSeed(std::string_view seed);

// 32 lower-case hex digits: the first 16 bytes of the SHA-256 of the public key.
std::string KeyID(std::string_view public_key);

// The 32 bytes of an addon's public key written in unpadded standard base64 (line breaks
// skipped). Small-order encodings are refused.
base::Result<std::string> ParseAddonKey(std::string_view text);

// The text a request signature covers: "ostrel-request-v1", the method, the path, the Unix
// seconds and the body's SHA-256 in lower-case hex, one per line, no line feed after the last.
std::string requestMessage(std::string_view method, std::string_view path,
                           std::chrono::system_clock::time_point t, std::string_view body);

// Whether sig is a valid plain Ed25519 signature of message under the 32-byte public key.
bool VerifySignature(std::string_view public_key, std::string_view message, std::string_view sig);

}  // namespace ostrel::sign
