// Signed notes: a text of lines, a blank line, and signature lines "— <name> <base64>", each
// base64 holding a 4-byte key hash and an Ed25519 signature of the text. Verifier keys are
// "<name>+<8 hex digits of the key hash>+<base64 of the algorithm byte and the public key>".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::verify {

// Errors of note opening, matched with base::Is.
extern const base::Error ErrMalformedNote;     // "malformed note"
extern const base::Error ErrNoteUnverified;    // "note has no verifiable signatures"
extern const base::Error ErrInvalidSignature;  // "invalid signature for key <name>+<hash>"

struct NoteVerifier {
  std::string name;
  uint32_t hash = 0;
  std::array<unsigned char, 32> key{};

  // Plain Ed25519 verification of a message with this key (the server's answer signatures).
  bool Verify(std::string_view message, std::string_view signature) const;
};

// The key hash: the first 4 bytes (big-endian) of SHA-256(name, "\n", algorithm byte, key).
uint32_t KeyHash(std::string_view name, std::string_view alg_and_key);

// Reads a verifier key text. Errors: "malformed verifier id", "invalid verifier hash",
// "unknown verifier algorithm".
base::Result<NoteVerifier> ParseVerifierKey(std::string_view text);

// The verifier key text of an Ed25519 public key.
std::string FormatVerifierKey(std::string_view name, std::string_view public_key);

struct Note {
  std::string text;    // the signed text, ending in a line feed
  int verified = 0;    // signatures by the verifier that held
  int unverified = 0;  // signature lines by other keys
};

// Opens a note with one verifier: the bytes must be valid UTF-8 without control characters other
// than line feeds, at most 100 signatures, no duplicated signature by the verifier, and at least
// one signature by it that verifies.
base::Result<Note> OpenNote(std::string_view bytes, const NoteVerifier& verifier);

// Signs a text (which must end in a line feed) as a note with an Ed25519 seed; for the local
// devserver and tests.
std::string SignNote(std::string_view text, std::string_view name, std::string_view seed);

}  // namespace ostrel::verify
