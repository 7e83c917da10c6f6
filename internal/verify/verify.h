// The public-log check: the service's transparency log must keep one consistent, append-only
// history as seen from this install. Check fetches the latest signed checkpoint, verifies it with
// the log's key and proves it extends the checkpoint trusted so far, from the log's hash tiles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/verify/note.h"
#include "internal/verify/tlog.h"

namespace ostrel::verify {

extern const base::Error ErrLogShrank;           // "the log shrank"
extern const base::Error ErrLogHistoryChanged;   // "the log's history changed"
extern const base::Error ErrCheckpointUnsigned;  // "the log's checkpoint isn't signed by its key"
extern const base::Error ErrLogUnproven;         // "the log couldn't prove its new checkpoint"
// What a Source returns for a resource the log doesn't have (HTTP 404).
extern const base::Error ErrNotFound;  // "not found"

// Largest checkpoint note accepted; a tile is at most 256 hashes of 32 bytes.
inline constexpr size_t kMaxCheckpointBytes = 64 * 1024;
inline constexpr size_t kMaxTileBytes = kTileWidth * 32;

struct Checkpoint {
  std::string origin;
  uint64_t size = 0;
  Hash root{};
};

// Where the log's checkpoint and tiles come from. Tile's width is 0 for a full tile.
struct Source {
  std::function<base::Result<std::string>(const base::Context&)> Checkpoint;
  std::function<base::Result<std::string>(const base::Context&, int level, uint64_t index,
                                          uint64_t width)>
      Tile;
};

// The checkpoint text of a tree ("<origin>\n<size>\n<base64 root>\n"), for the devserver and tests.
std::string FormatCheckpoint(const Checkpoint& c);
// Reads a checkpoint text (the body of the note): origin, size, root and optional extension lines.
base::Result<Checkpoint> ParseCheckpointText(std::string_view text);

class Checker {
 public:
  // "log public key: %w" when the key text is not a verifier key.
  static base::Result<Checker> New(std::string origin, std::string_view key_text);

  // A checkpoint note signed by the log's key whose first line is the origin.
  base::Result<Checkpoint> Parse(std::string_view raw) const;

  struct Outcome {
    Checkpoint checkpoint;
    std::string raw;  // what the caller stores as the trusted checkpoint from now on
  };
  base::Result<Outcome> Check(const base::Context& ctx, std::string_view trusted,
                              const Source& source) const;

  const NoteVerifier& Verifier() const { return verifier_; }

 private:
  Checker(std::string origin, NoteVerifier v)
      : origin_(std::move(origin)), verifier_(std::move(v)) {}
  std::string origin_;
  NoteVerifier verifier_;
};

inline base::Result<Checker> NewChecker(std::string origin, std::string_view key_text) {
  return Checker::New(std::move(origin), key_text);
}

// A Source reading the log over HTTP below `root` (e.g. "https://host/log/"), with a 30 s time-out,
// none of the API's headers, size caps, and a missing partial tile read as the full tile.
Source HTTPSource(std::string root);

}  // namespace ostrel::verify
