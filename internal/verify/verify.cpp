/*
 * Decides whether a log's newly fetched checkpoint may follow the stored one. Check fetches the
 * note, has Parse verify its signature, text and origin, and compares sizes and roots; where the
 * log has grown, it builds a consistency proof from the log's own tiles and folds it into both
 * roots. The outcome carries the checkpoint together with the note text it came from, which can be
 * passed back as the stored one next time. The error kinds keep a log that contradicts itself
 * apart from a fetch that merely failed.
 */
#include "internal/verify/verify.h"

#include <bit>
#include <optional>

#include "internal/base/base64/base64.h"
#include "internal/base/mutex.h"
#include "internal/base/number.h"
#include "internal/base/quote.h"

namespace ostrel::verify {

const base::Error ErrLogShrank = base::Error::Sentinel("the log shrank");
const base::Error ErrLogHistoryChanged = base::Error::Sentinel("the log's history changed");
const base::Error ErrCheckpointUnsigned =
    base::Error::Sentinel("the log's checkpoint isn't signed by its key");
const base::Error ErrLogUnproven =
    base::Error::Sentinel("the log couldn't prove its new checkpoint");
const base::Error ErrNotFound = base::Error::Sentinel("not found");

std::string FormatCheckpoint(const Checkpoint& c) {
  std::string_view root(reinterpret_cast<const char*>(c.root.data()), c.root.size());
  return fmt::format("{}\n{}\n{}\n", c.origin, c.size, base::Base64Encode(root, base::Base64::Std));
}

base::Result<Checkpoint> ParseCheckpointText(std::string_view text) {
  const base::Error bad("malformed checkpoint");
  if (text.empty() || text.back() != '\n') return base::Fail(bad);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() < 3 || lines[0].empty()) return base::Fail(bad);
  // Lines after the third are checked for this alone and don't reach the Checkpoint.
  for (size_t i = 3; i < lines.size(); ++i)
    if (lines[i].empty()) return base::Fail(bad);  // extension lines are never empty
  std::string_view size = lines[1];
  auto n = base::ParseUint64(size);
  // A leading zero is refused so that each size has one spelling; "0" itself passes.
  if (!n || (size.size() > 1 && size[0] == '0')) return base::Fail(bad);
  auto root = base::Base64Decode(lines[2], base::Base64::Std);
  if (!root || root->size() != 32) return base::Fail(bad);
  Checkpoint c;
  c.origin = std::string(lines[0]);
  c.size = *n;
  std::copy(root->begin(), root->end(), c.root.begin());
  return c;
}

base::Result<Checker> Checker::New(std::string origin, std::string_view key_text) {
  auto v = ParseVerifierKey(key_text);
  if (!v) return base::Fail(base::Wrap(v.error(), "log public key"));
  return Checker(std::move(origin), std::move(*v));
}

base::Result<Checkpoint> Checker::Parse(std::string_view raw) const {
  auto parse = [&]() -> base::Result<Checkpoint> {
    if (raw.size() > kMaxCheckpointBytes)
      return base::Failf("checkpoint larger than {} bytes", kMaxCheckpointBytes);
    OSTREL_ASSIGN_OR_RETURN(Note note, OpenNote(raw, verifier_));
    OSTREL_ASSIGN_OR_RETURN(Checkpoint c, ParseCheckpointText(note.text));
    // A key may sign for more than one log, so a good signature alone doesn't show that the
    // checkpoint is this log's.
    if (c.origin != origin_)
      return base::Failf("checkpoint origin {}, expected {}", base::Quote(c.origin),
                         base::Quote(origin_));
    return c;
  };
  auto c = parse();
  if (!c) return base::Fail(base::Wrap(c.error(), "checkpoint signature"));
  return c;
}

base::Result<Checker::Outcome> Checker::Check(const base::Context& ctx, std::string_view trusted,
                                              const Source& source) const {
  auto raw = source.Checkpoint(ctx);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "fetching checkpoint"));
  auto fetched = Parse(*raw);
  if (!fetched) {
    // Tell a note that the log's key signed (or tried to) from bytes that are no note at all.
    auto opened = OpenNote(*raw, verifier_);
    // A note that opens here had a good signature, but Parse refused its text, origin or length;
    // it is reported under the same error as a missing or bad signature. What remains is malformed
    // bytes, such as an error page, which say nothing about the log's key.
    if (opened || base::Is(opened.error(), ErrNoteUnverified) ||
        base::Is(opened.error(), ErrInvalidSignature))
      return base::Fail(base::WrapText(
          ErrCheckpointUnsigned,
          fmt::format("{}: {}", ErrCheckpointUnsigned.Text(), fetched.error().Text())));
    return base::Failf("fetching checkpoint: not a checkpoint: {}", fetched.error().Text());
  }
  // With nothing stored there is no history to compare, so the first signed checkpoint is accepted
  // as it is.
  if (trusted.empty()) return Outcome{*fetched, std::move(*raw)};

  auto old = Parse(trusted);
  if (!old) return base::Fail(base::Wrap(old.error(), "stored checkpoint"));
  if (fetched->size < old->size)
    return base::Fail(base::WrapText(
        ErrLogShrank,
        fmt::format("{}: from {} to {} entries", ErrLogShrank.Text(), old->size, fetched->size)));
  if (fetched->size == old->size) {
    // Hands back the stored text, so an unchanged log leaves the stored bytes as they were.
    if (fetched->root == old->root) return Outcome{*old, std::string(trusted)};
    return base::Fail(
        base::WrapText(ErrLogHistoryChanged, fmt::format("{}: two different trees of {} entries",
                                                         ErrLogHistoryChanged.Text(), old->size)));
  }
  // Any tree extends the empty one, and ConsistencyProof refuses to start from 0 entries.
  if (old->size == 0) return Outcome{*fetched, std::move(*raw)};

  // Tiles may be fetched side by side, so the first failure is kept under a lock.
  base::Mutex mu;
  std::optional<base::Error> first_fetch_error;
  TileReader tiles(fetched->size,
                   [&](int level, uint64_t index, uint64_t width) -> base::Result<std::string> {
                     // A width of 0 asks the source for a full tile.
                     auto t = source.Tile(ctx, level, index, width == kTileWidth ? 0 : width);
                     if (!t) {
                       base::MutexLock l(mu);
                       if (!first_fetch_error) first_fetch_error = t.error();
                     }
                     return t;
                   });
  auto nodes = tiles.AsNodeReader();
  auto unproven = [&](const base::Error& why) {
    return base::Fail(base::WrapText(
        ErrLogUnproven,
        fmt::format("{}: building consistency proof: {}", ErrLogUnproven.Text(), why.Text())));
  };
  auto proof = ConsistencyProof(old->size, fetched->size, nodes);
  // Where the proof leaves the old root implied, take that node from the tiles too, so that it
  // is checked against the new root like every other hash the tiles gave.
  std::optional<Hash> implied;
  // An old size of 65536 is a single complete node, at level 16 and index 0. Using the stored root
  // in its place would make the old root's comparison below pass by itself, and a changed history
  // would show up as tiles that don't match.
  if (proof && std::has_single_bit(old->size)) {
    auto h = nodes(std::countr_zero(old->size), 0);
    if (h)
      implied = *h;
    else
      proof = base::Fail(h.error());
  }
  if (!proof) {
    // A tile that isn't there, or one of the wrong size, means that the log can't back its
    // checkpoint. Other fetch failures, such as a broken connection, say nothing about the log and
    // keep their own error.
    if (first_fetch_error && !base::Is(*first_fetch_error, ErrNotFound))
      return base::Fail(base::Wrap(proof.error(), "building consistency proof"));
    return unproven(proof.error());
  }
  // The fallback to old->root just fills the argument: without an implied node the old size isn't
  // a power of two, and ConsistencyRoots then doesn't use it.
  auto roots = ConsistencyRoots(old->size, fetched->size, *proof, implied.value_or(old->root));
  // Every tile hash the proof used went into the new root: a mismatch there means the tiles
  // don't belong to the signed checkpoint, which proves nothing about the history.
  if (!roots) return unproven(roots.error());
  if (roots->new_root != fetched->root)
    return unproven(base::Error("the tiles don't match the checkpoint's root"));
  // The tiles have matched the signed new root by now, so a different old root means that the new
  // tree doesn't begin with the stored one. Testing this first would blame the history for bad
  // tiles.
  if (roots->old_root != old->root)
    return base::Fail(
        base::WrapText(ErrLogHistoryChanged,
                       fmt::format("{}: invalid transparency proof", ErrLogHistoryChanged.Text())));
  return Outcome{*fetched, std::move(*raw)};
}

}  // namespace ostrel::verify
