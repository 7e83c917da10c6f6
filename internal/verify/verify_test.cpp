/*
 * Tests the note, checkpoint, consistency and HTTP parts of the log check on trees built in
 * memory. In the Check tests a FakeLog holds the tree, signs its checkpoints with a fixed seed and
 * serves both through Source callbacks that read it live, so a test changes an answer by growing
 * the log or setting an override. Logs meant to pass as one log must share a key, since a Checker
 * holds a single verifier. The last test replaces the fake with a local HTTP server and checks
 * which paths and connections the real Source used.
 */
#include "internal/verify/verify.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <thread>

#include "internal/base/base64/base64.h"

namespace ostrel::verify {
namespace {

const std::string kOrigin = "ostrel.example/log";

struct KeyPair {
  std::string seed;
  std::string vkey;
};

// The key depends only on the fill byte, so runs are repeatable. Two fills under one name give
// keys that agree in name but not in hash, which is how the tests make a stranger.
KeyPair makeKey(const std::string& name, char fill) {
  std::string seed(32, fill);
  unsigned char pk[32], sk[64];
  // libsodium writes both outputs, but the secret key is dropped because SignNote works from the
  // seed.
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  return {seed, FormatVerifierKey(name, std::string(reinterpret_cast<char*>(pk), 32))};
}

// A log the test controls: a tile store and what its Source serves.
struct FakeLog {
  TileStore store;
  KeyPair key = makeKey(kOrigin, 7);
  // Empty means that the current tree is signed afresh for each fetch, so this field can't be used
  // to serve an empty answer.
  std::string checkpoint_override;
  // Receives the width as the checker sent it, so an override must itself turn 0 into a full tile.
  std::function<base::Result<std::string>(int, uint64_t, uint64_t)> tile_override;
  // Counts requests before the override is consulted, so refused and damaged tiles count too.
  int tile_fetches = 0;

  // Adds n leaves; n is not a target size. Each leaf's text is the prefix plus its position, so
  // two logs grown with the same prefix share their leaves: Grow(5) gives r0 to r4, and a log of 7
  // starts with those same five. Another prefix makes a fork from that position on.
  void Grow(int n, const std::string& prefix = "r") {
    for (int i = 0; i < n; ++i) store.Append(LeafHash(prefix + std::to_string(store.Size())));
  }
  std::string Signed() const {
    return SignNote(FormatCheckpoint({kOrigin, store.Size(), store.Root()}), kOrigin, key.seed);
  }
  // The callbacks hold a pointer to this log, so it must outlive the Source and stay in place. In
  // return, growth and overrides set later show through a Source already handed out.
  Source AsSource() {
    Source s;
    s.Checkpoint = [this](const base::Context&) -> base::Result<std::string> {
      return checkpoint_override.empty() ? Signed() : checkpoint_override;
    };
    s.Tile = [this](const base::Context&, int level, uint64_t index,
                    uint64_t width) -> base::Result<std::string> {
      ++tile_fetches;
      if (tile_override) return tile_override(level, index, width);
      auto t = store.Tile(level, index, width == 0 ? kTileWidth : width);
      if (!t) return base::Fail(ErrNotFound);
      return *t;
    };
    return s;
  }
};

Checker checker(const FakeLog& log) { return NewChecker(kOrigin, log.key.vkey).value(); }

TEST(Note, VerifierKeysAndOpening) {
  KeyPair k = makeKey("example.com/log", 1);
  auto v = ParseVerifierKey(k.vkey);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->name, "example.com/log");
  struct Bad {
    std::string key, err;
  } bad[] = {
      {"", "malformed verifier id"},
      {"name+0000+AQ==", "malformed verifier id"},
      {"bad name+00000000+AQ==", "malformed verifier id"},
      {k.vkey.substr(0, k.vkey.size() - 4) + "AAA=", "invalid verifier hash"},
  };
  // The first rows break the key's form. The last one swaps the final four base64 characters for
  // others that still decode, so it passes the form checks and fails on the hash of the changed
  // bytes.
  for (const auto& b : bad) {
    auto r = ParseVerifierKey(b.key);
    ASSERT_FALSE(r) << b.key;
    EXPECT_EQ(r.error().Text(), b.err) << b.key;
  }
  // Another algorithm byte with a matching hash.
  std::string alg2 = std::string(1, '\x02') + std::string(32, 'k');
  // The hash is computed over the altered bytes; otherwise the hash check would fail first and the
  // algorithm check would never be reached.
  auto other = ParseVerifierKey(
      fmt::format("n+{:08x}+{}", KeyHash("n", alg2), base::Base64Encode(alg2, base::Base64::Std)));
  EXPECT_EQ(other.error().Text(), "unknown verifier algorithm");

  std::string note = SignNote("hello\n", "example.com/log", k.seed);
  auto opened = OpenNote(note, *v);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text, "hello\n");

  // The same name with another seed gives another key hash, so the signature counts as one by an
  // unknown key, not as a bad one by this key.
  KeyPair stranger = makeKey("example.com/log", 2);
  std::string foreign = SignNote("hello\n", "example.com/log", stranger.seed);
  EXPECT_TRUE(base::Is(OpenNote(foreign, *v).error(), ErrNoteUnverified));

  std::string tampered = note;
  // Only the text changes. The signature line still carries the known key's name and hash, so it
  // is tried against that key and fails, which is a different error from an unknown signer.
  tampered[0] = 'j';
  auto t = OpenNote(tampered, *v);
  EXPECT_TRUE(base::Is(t.error(), ErrInvalidSignature));
  EXPECT_EQ(t.error().Text(),
            fmt::format("invalid signature for key example.com/log+{:08x}", v->hash));

  // The signature block starts after the blank line; adding 2 steps over both newlines.
  std::string sigline = note.substr(note.find("\n\n") + 2);
  EXPECT_TRUE(base::Is(OpenNote(note + sigline, *v).error(), ErrMalformedNote));  // duplicated
  std::string many = note;
  std::string other_sig = foreign.substr(foreign.find("\n\n") + 2);
  // Search from byte 4 skips the three-byte dash and its space, so the number lands at the end of
  // the name: log0, log1 and so on. With no repeated name, the note can only be refused for having
  // too many signatures, not for a duplicate.
  for (int i = 0; i < 101; ++i) {
    std::string line = other_sig;
    line.insert(line.find(' ', 4), std::to_string(i));  // distinct names
    many += line;
  }
  EXPECT_TRUE(base::Is(OpenNote(many, *v).error(), ErrMalformedNote));
  // In turn: no blank line before signatures, a signature line without its dash, a carriage return
  // in the text, and a note that lacks its final newline.
  for (std::string junk : {std::string("no signatures\n"), std::string("a\n\nnot a sig\n"),
                           std::string("a\r\n\n") + sigline, note.substr(0, note.size() - 1)})
    EXPECT_TRUE(base::Is(OpenNote(junk, *v).error(), ErrMalformedNote)) << junk;
}

TEST(Checkpoint, TextRoundTripAndMalformed) {
  Checkpoint c{kOrigin, 70000, LeafHash("x")};
  auto back = ParseCheckpointText(FormatCheckpoint(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 70000u);
  EXPECT_EQ(back->root, c.root);
  // Lines after the root are allowed, as long as they aren't blank; the last bad case below covers
  // that.
  EXPECT_TRUE(ParseCheckpointText(FormatCheckpoint(c) + "extension\n"));
  std::string root = base::Base64Encode(std::string(32, 'a'), base::Base64::Std);
  // In turn: no newline after the root, a size with a leading zero, a negative size, a root that
  // decodes to 3 bytes instead of 32, an empty origin, and a blank extension line.
  for (std::string bad :
       {"o\n1\n" + root, "o\n01\n" + root + "\n", "o\n-1\n" + root + "\n",
        std::string("o\n1\nAAAA\n"), "\n1\n" + root + "\n", "o\n1\n" + root + "\n\n"})
    EXPECT_FALSE(ParseCheckpointText(bad)) << bad;
}

TEST(Check, FirstCheckSameSizeAndGrowth) {
  FakeLog log;
  log.Grow(5);
  Checker c = checker(log);
  auto ctx = base::Context::Background();
  auto first = c.Check(ctx, "", log.AsSource());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->checkpoint.size, 5u);
  // With no trusted checkpoint there is nothing to prove consistency with, so the signature alone
  // decides.
  EXPECT_EQ(log.tile_fetches, 0);

  // Same tree: the trusted text comes back unchanged even when the note differs.
  std::string trusted = first->raw + "";
  // The added line is a signature by a name the checker has no key for. It changes the note's
  // bytes while size and root stay equal, so returning the new note would be noticed below.
  log.checkpoint_override =
      SignNote(FormatCheckpoint({kOrigin, 5, log.store.Root()}), kOrigin, log.key.seed) +
      "\xe2\x80\x94 other.example/log AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
  auto same = c.Check(ctx, trusted, log.AsSource());
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->raw, trusted);
  log.checkpoint_override.clear();

  // The sizes sit on both sides of the 256-hash tile width, so proofs use partial tiles, an
  // exactly full one and several tiles. Each round trusts the note returned by the one before: 5
  // to 6, 6 to 8, up to 257 to 600.
  for (int target : {6, 8, 255, 256, 257, 600}) {
    log.Grow(target - static_cast<int>(log.store.Size()));
    auto grown = c.Check(ctx, trusted, log.AsSource());
    ASSERT_TRUE(grown) << target << ": " << grown.error().Text();
    EXPECT_EQ(grown->checkpoint.size, static_cast<uint64_t>(target));
    trusted = grown->raw;
  }

  // From an empty trusted tree no tile is needed.
  FakeLog empty;
  // Without the shared key the stored size-0 checkpoint would fail its signature check before its
  // size mattered.
  empty.key = log.key;
  std::string zero = empty.Signed();
  // The growth rounds above fetched tiles, so the count must restart for the check below to mean
  // anything.
  log.tile_fetches = 0;
  EXPECT_TRUE(c.Check(ctx, zero, log.AsSource()));
  EXPECT_EQ(log.tile_fetches, 0);
}

TEST(Check, MismatchesAndTheirTexts) {
  auto ctx = base::Context::Background();
  FakeLog log;
  log.Grow(7);
  Checker c = checker(log);
  std::string seven = log.Signed();

  FakeLog shrunk;
  shrunk.key = log.key;
  // Its five leaves equal the first five of the larger log, so the size is the only thing wrong.
  shrunk.Grow(5);
  auto s = c.Check(ctx, seven, shrunk.AsSource());
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrLogShrank));
  EXPECT_EQ(s.error().Text(), "the log shrank: from 7 to 5 entries");

  FakeLog other;
  other.key = log.key;
  // Same size but other leaves, hence another root; comparing the two checkpoints is enough to
  // tell.
  other.Grow(7, "forked");
  auto d = c.Check(ctx, seven, other.AsSource());
  EXPECT_TRUE(base::Is(d.error(), ErrLogHistoryChanged));
  EXPECT_EQ(d.error().Text(), "the log's history changed: two different trees of 7 entries");

  // A fork below a larger tree is found by the proof, for old sizes that are and aren't powers
  // of two.
  for (int old_size : {7, 8, 256, 300}) {
    // The two logs differ first in the last leaf the honest one has. For 7, leaves r0 to r5 agree,
    // then r6 stands against evil6, and the fork goes on to 407 leaves. The tiles served are true
    // to the forked tree, so the fault must be found in the history and not in the tiles.
    FakeLog honest, forked;
    honest.key = forked.key = log.key;
    honest.Grow(old_size);
    forked.Grow(old_size - 1);
    forked.Grow(1, "evil");
    forked.Grow(400);
    auto f = c.Check(ctx, honest.Signed(), forked.AsSource());
    ASSERT_FALSE(f) << old_size;
    EXPECT_TRUE(base::Is(f.error(), ErrLogHistoryChanged)) << old_size << ": " << f.error().Text();
  }
}

TEST(Check, BadTilesAreUnprovenNeverHistoryChanged) {
  auto ctx = base::Context::Background();
  FakeLog log;
  log.Grow(300);
  Checker c = checker(log);
  FakeLog small;
  small.key = log.key;
  // These are the first 100 leaves of the 300, so correct tiles would prove the growth and each
  // failure below comes from the tiles served.
  small.Grow(100);
  std::string trusted = small.Signed();

  struct Case {
    std::string name;
    std::function<base::Result<std::string>(int, uint64_t, uint64_t)> serve;
    // True where the log's own answer can't serve as proof; false where the fetch itself failed,
    // which says nothing about the log.
    bool sentinel;
  } cases[] = {
      {"missing",
       [](int, uint64_t, uint64_t) -> base::Result<std::string> { return base::Fail(ErrNotFound); },
       true},
      {"corrupt",
       [&](int l, uint64_t i, uint64_t w) -> base::Result<std::string> {
         std::string t = *log.store.Tile(l, i, w == 0 ? 256 : w);
         // Flipping one bit keeps the tile's length right, so only checking the hashes can reveal
         // it.
         t[5] ^= 1;
         return t;
       },
       true},
      {"short",
       [&](int l, uint64_t i, uint64_t w) -> base::Result<std::string> {
         // One byte less leaves a length that is no multiple of 32.
         return log.store.Tile(l, i, w == 0 ? 256 : w)->substr(1);
       },
       true},
      {"timeout",
       [](int, uint64_t, uint64_t) -> base::Result<std::string> {
         return base::Failf("GET tile: Timeout was reached");
       },
       false},
  };
  for (const auto& tc : cases) {
    log.tile_override = tc.serve;
    auto r = c.Check(ctx, trusted, log.AsSource());
    ASSERT_FALSE(r) << tc.name;
    EXPECT_FALSE(base::Is(r.error(), ErrLogHistoryChanged)) << tc.name;
    EXPECT_EQ(base::Is(r.error(), ErrLogUnproven), tc.sentinel)
        << tc.name << ": " << r.error().Text();
    std::string_view want =
        tc.sentinel ? "the log couldn't prove its new checkpoint: building consistency proof: "
                    : "building consistency proof: ";
    EXPECT_TRUE(r.error().Text().starts_with(want)) << r.error().Text();
  }
}

TEST(Check, CheckpointFailures) {
  auto ctx = base::Context::Background();
  FakeLog log;
  log.Grow(3);
  Checker c = checker(log);
  // Carries the log's name, so only the key tells it apart from the real signer.
  KeyPair stranger = makeKey(kOrigin, 9);
  std::string body = FormatCheckpoint({kOrigin, 3, log.store.Root()});
  struct Case {
    std::string raw;
    // Also true for notes the key did sign when their origin or body is wrong. It is false only
    // for text that isn't a note at all, such as a web page served in its place.
    bool unsigned_sentinel;
  } cases[] = {
      // right key, another origin
      {SignNote(FormatCheckpoint({"elsewhere/log", 3, log.store.Root()}), kOrigin, log.key.seed),
       true},
      // right key, not a checkpoint body
      {SignNote("just text\n", kOrigin, log.key.seed), true},
      // only another key
      {SignNote(body, kOrigin, stranger.seed), true},
      // a bad signature by the key
      {[&] {
         std::string s = log.Signed();
         // Turns the s of "ostrel" into r after signing, so the text no longer matches its
         // signature.
         s[1] ^= 1;
         return s;
       }(),
       true},
      // no note at all
      {"<html>hello</html>", false},
  };
  for (const auto& tc : cases) {
    log.checkpoint_override = tc.raw;
    auto r = c.Check(ctx, "", log.AsSource());
    ASSERT_FALSE(r) << tc.raw;
    EXPECT_EQ(base::Is(r.error(), ErrCheckpointUnsigned), tc.unsigned_sentinel) << r.error().Text();
    if (!tc.unsigned_sentinel) {
      EXPECT_EQ(r.error().Text(),
                "fetching checkpoint: not a checkpoint: checkpoint signature: malformed note");
    }
  }
  log.checkpoint_override =
      SignNote(FormatCheckpoint({"elsewhere/log", 3, log.store.Root()}), kOrigin, log.key.seed);
  EXPECT_EQ(c.Check(ctx, "", log.AsSource()).error().Text(),
            "the log's checkpoint isn't signed by its key: checkpoint signature: checkpoint origin "
            "\"elsewhere/log\", expected \"ostrel.example/log\"");
  // The log serves a good note again, so the next failure can only come from the stored text.
  log.checkpoint_override.clear();
  auto stored = c.Check(ctx, "garbage", log.AsSource());
  EXPECT_EQ(stored.error().Text(), "stored checkpoint: checkpoint signature: malformed note");
  Source failing = log.AsSource();
  failing.Checkpoint = [](const base::Context&) -> base::Result<std::string> {
    return base::Failf("refused");
  };
  EXPECT_EQ(c.Check(ctx, "", failing).error().Text(), "fetching checkpoint: refused");
  EXPECT_EQ(NewChecker(kOrigin, "nonsense").error().Text(),
            "log public key: malformed verifier id");
}

TEST(HTTPSource, PartialTileFallsBackToFullAndNotFoundIsKnown) {
  TileStore store;
  for (int i = 0; i < 300; ++i) store.Append(LeafHash(std::to_string(i)));
  httplib::Server srv;
  srv.set_tcp_nodelay(true);
  std::vector<std::string> paths;
  std::vector<int> peers;  // the client's port of each request's connection
  // Guards both lists, which the server's handler threads fill.
  std::mutex mu;
  srv.Get(R"(/log/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(mu);
    paths.push_back(req.path);
    peers.push_back(req.remote_port);
    // Only the full tile exists here, as for a log that has grown past 44 entries since; the
    // partial path gets a 404.
    if (req.path == "/log/tile/0/000") {
      res.set_content(*store.Tile(0, 0, 256), "application/octet-stream");
    } else if (req.path == "/log/checkpoint") {
      // One byte over the cap, the smallest answer that must be refused.
      res.set_content(std::string(kMaxCheckpointBytes + 1, 'x'), "text/plain");
    } else {
      res.status = 404;
    }
  });
  // The port is bound before the thread starts, so the URL can be built at once.
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  {
    // The root is given without a trailing slash, yet the paths below must come out right. The
    // block ends the Source's life before the server is stopped and joined.
    Source s = HTTPSource(fmt::format("http://127.0.0.1:{}/log", port));
    auto ctx = base::Context::Background();
    auto tile = s.Tile(ctx, 0, 0, 44);
    ASSERT_TRUE(tile) << tile.error().Text();
    EXPECT_EQ(tile->size(), 256u * 32);
    auto missing = s.Tile(ctx, 0, 1, 0);
    EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
    auto big = s.Checkpoint(ctx);
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().Text().find("answer larger than 65536 bytes"), std::string::npos);
    // The answer cut short closed its connection; the next GET makes a new one.
    tile = s.Tile(ctx, 0, 0, 0);
    ASSERT_TRUE(tile) << tile.error().Text();
  }
  srv.stop();
  t.join();
  std::lock_guard l(mu);
  // The partial tile took two requests and the other three calls one each; a full tile that is
  // missing has nothing to fall back to.
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_EQ(paths[0], "/log/tile/0/000.p/44");
  EXPECT_EQ(paths[1], "/log/tile/0/000");
  EXPECT_EQ(paths[2], "/log/tile/0/001");
  EXPECT_EQ(paths[4], "/log/tile/0/000");
  // The GETs of one source go over one connection while it stays open.
  EXPECT_EQ(peers[1], peers[0]);
  EXPECT_EQ(peers[2], peers[0]);
  EXPECT_EQ(peers[3], peers[0]);
}

}  // namespace
}  // namespace ostrel::verify
