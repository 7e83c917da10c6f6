/*
 * Makes, opens and checks signed text notes, and reads and writes the key texts that identify a
 * signer. ParseVerifierKey turns a key text into a NoteVerifier; OpenNote matches it by name and
 * key hash against the signature lines and calls Verify on the one that fits. KeyHash links the
 * two sides: key texts and signature lines both carry its value, so changing what it hashes would
 * orphan existing keys and notes. Nothing is kept between calls.
 */
#include "internal/verify/note.h"

#include <sodium.h>

#include <set>

#include "internal/base/base64/base64.h"
#include "internal/base/encoding.h"
#include "internal/base/utf8.h"

namespace ostrel::verify {

const base::Error ErrMalformedNote = base::Error::Sentinel("malformed note");
const base::Error ErrNoteUnverified = base::Error::Sentinel("note has no verifiable signatures");
const base::Error ErrInvalidSignature = base::Error::Sentinel("invalid signature");

namespace {

constexpr unsigned char kAlgEd25519 = 1;
constexpr std::string_view kSigPrefix = "\xe2\x80\x94 ";  // an em dash and a blank

// A '+' would shift the cuts in a key text, and a blank would end the name early in a signature
// line, so neither may appear.
bool isValidName(std::string_view name) {
  if (name.empty() || !base::ValidUTF8(name) || name.find('+') != std::string_view::npos)
    return false;
  for (size_t i = 0; i < name.size();) {
    base::Rune r = base::DecodeRune(name, i);
    if (base::IsSpace(r.r)) return false;  // a name holds no white space
    i += r.width;
  }
  return true;
}

std::pair<std::string_view, std::string_view> chop(std::string_view s, char sep) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}};
  return {s.substr(0, i), s.substr(i + 1)};
}

}  // namespace

bool NoteVerifier::Verify(std::string_view message, std::string_view signature) const {
  // libsodium reads crypto_sign_BYTES from the pointer without seeing the view's length, so the
  // size is checked first.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

uint32_t KeyHash(std::string_view name, std::string_view alg_and_key) {
  std::string msg(name);
  msg += '\n';
  msg += alg_and_key;
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  return uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
}

base::Result<NoteVerifier> ParseVerifierKey(std::string_view text) {
  auto [name, rest] = chop(text, '+');
  // Base64 may hold a '+' of its own. Cutting at the first one keeps it: "a+00c0ffee+AB+C" gives
  // the key part "AB+C".
  auto [hash16, key64] = chop(rest, '+');
  auto hashBytes = base::HexDecode(hash16);
  auto key = base::Base64Decode(key64, base::Base64::Std);
  // Eight hex digits make the four bytes read through hb below, and a non-empty key has the first
  // byte that names the algorithm.
  if (hash16.size() != 8 || !hashBytes || !key || !isValidName(name) || key->empty())
    return base::Failf("malformed verifier id");
  auto hb = reinterpret_cast<const unsigned char*>(hashBytes->data());
  uint32_t hash = uint32_t{hb[0]} << 24 | uint32_t{hb[1]} << 16 | uint32_t{hb[2]} << 8 | hb[3];
  if (hash != KeyHash(name, *key)) return base::Failf("invalid verifier hash");
  if (static_cast<unsigned char>((*key)[0]) != kAlgEd25519)
    return base::Failf("unknown verifier algorithm");
  if (key->size() != 33) return base::Failf("malformed verifier id");
  NoteVerifier v;
  v.name = std::string(name);
  v.hash = hash;
  std::copy(key->begin() + 1, key->end(), v.key.begin());
  return v;
}

std::string FormatVerifierKey(std::string_view name, std::string_view public_key) {
  std::string alg_key(1, static_cast<char>(kAlgEd25519));
  alg_key += public_key;
  uint32_t h = KeyHash(name, alg_key);
  return fmt::format("{}+{:08x}+{}", name, h, base::Base64Encode(alg_key, base::Base64::Std));
}

base::Result<Note> OpenNote(std::string_view msg, const NoteVerifier& verifier) {
  for (size_t i = 0; i < msg.size();) {
    base::Rune r = base::DecodeRune(msg, i);
    // Width 1 marks a byte that doesn't decode; the error rune properly encoded in the text is
    // wider and passes.
    if ((r.r < 0x20 && r.r != '\n') || (r.r == base::kRuneError && r.width == 1))
      return base::Fail(ErrMalformedNote);
    i += r.width;
  }
  // The last blank line is the border, so the text may hold blank lines itself. Of the two line
  // feeds, the first stays with the text and is signed, the second belongs to neither part.
  size_t split = msg.rfind("\n\n");
  if (split == std::string_view::npos) return base::Fail(ErrMalformedNote);
  std::string_view text = msg.substr(0, split + 1);
  std::string_view sigs = msg.substr(split + 2);
  if (sigs.empty() || sigs.back() != '\n') return base::Fail(ErrMalformedNote);

  Note note;
  note.text = std::string(text);
  std::set<std::string_view> seenUnverified;
  bool seenOwn = false;
  int count = 0;
  while (!sigs.empty()) {
    // Found each time, since sigs ends in a line feed and whole lines are cut off its front.
    size_t nl = sigs.find('\n');
    std::string_view line = sigs.substr(0, nl);
    sigs.remove_prefix(nl + 1);
    if (!line.starts_with(kSigPrefix)) return base::Fail(ErrMalformedNote);
    line.remove_prefix(kSigPrefix.size());
    auto [name, b64] = chop(line, ' ');
    auto sig = base::Base64Decode(b64, base::Base64::Std);
    if (!sig || !isValidName(name) || b64.empty() || sig->size() < 5)
      return base::Fail(ErrMalformedNote);
    if (++count > 100) return base::Fail(ErrMalformedNote);  // bounds the work on huge notes
    auto s = reinterpret_cast<const unsigned char*>(sig->data());
    uint32_t hash = uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3];
    // Name and hash must both match, so a line with the same name but another hash counts as
    // another key's. A repeated identical line is counted once here, yet still uses up part of the
    // limit of 100.
    if (name != verifier.name || hash != verifier.hash) {
      if (seenUnverified.insert(line).second) ++note.unverified;
      continue;
    }
    if (seenOwn) return base::Fail(ErrMalformedNote);  // the same key may sign only once
    seenOwn = true;
    // A bad signature under the verifier's own name and hash fails the whole note instead of
    // counting as unverified.
    if (!verifier.Verify(text, std::string_view(*sig).substr(4)))
      return base::Fail(base::WrapText(
          ErrInvalidSignature, fmt::format("invalid signature for key {}+{:08x}", name, hash)));
    ++note.verified;
  }
  if (note.verified == 0) return base::Fail(ErrNoteUnverified);
  return note;
}

std::string SignNote(std::string_view text, std::string_view name, std::string_view seed) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // The seed must hold crypto_sign_SEEDBYTES bytes, as libsodium reads that many from the pointer.
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  std::string alg_key(1, static_cast<char>(kAlgEd25519));
  alg_key.append(reinterpret_cast<const char*>(pk), sizeof pk);
  uint32_t h = KeyHash(name, alg_key);
  std::string sig = {static_cast<char>(h >> 24), static_cast<char>(h >> 16),
                     static_cast<char>(h >> 8), static_cast<char>(h)};
  unsigned char raw[crypto_sign_BYTES];
  crypto_sign_detached(raw, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), sk);
  sodium_memzero(sk, sizeof sk);
  sig.append(reinterpret_cast<const char*>(raw), sizeof raw);
  // The line feed added after the text makes the blank line that OpenNote splits at; the signature
  // doesn't cover it.
  return fmt::format("{}\n{}{} {}\n", text, kSigPrefix, name,
                     base::Base64Encode(sig, base::Base64::Std));
}

}  // namespace ostrel::verify
