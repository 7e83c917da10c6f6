/*
 * Exercises sealing and unsealing against real key files in temporary folders, so that the user's
 * own key is left alone. Most tests pass an explicit key path to SealWith and UnsealWith; the
 * later ones steer Seal, Unseal and SealKeyPath through environment variables. Besides round trips
 * they pin the blob layout, the file modes and the failures, and the last one forks processes that
 * race to create a single key.
 */
#include "internal/platform/seal.h"

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kSeed(32, '\x5a');

TEST(Seal, LabelForm) {
  // Only the form is pinned here: a label ending in "-v2" would pass as well, although blobs
  // sealed under the present one would then stop opening.
  EXPECT_EQ(kSealLabel.size(), 21u);
  EXPECT_THAT(std::string(kSealLabel), MatchesRegex("[a-z]+(-[a-z]+)*-v[0-9]+"));
}

TEST(Seal, RoundTripAndKeyFile) {
  testsupport::TempDir tmp;
  std::string keyPath = tmp.Join("config/OstrelHollowmere/seal.key");
  // Neither the folders nor the key exist yet, so this first call has to make both.
  auto a = SealWith(keyPath, kSeed);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  // Nonce, ciphertext and tag; the ciphertext is as long as the plaintext.
  EXPECT_EQ(a->size(), 24u + 32u + 16u);
  EXPECT_EQ(testsupport::FileMode(keyPath), 0600);
  EXPECT_EQ(testsupport::FileMode(tmp.Join("config/OstrelHollowmere")), 0700);
  std::string key = testsupport::ReadFile(keyPath);
  EXPECT_EQ(key.size(), 32u);

  auto b = SealWith(keyPath, kSeed);
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);                               // a fresh nonce every time
  EXPECT_EQ(testsupport::ReadFile(keyPath), key);  // the key is made once
  for (const std::string& blob : {*a, *b}) {
    auto back = UnsealWith(keyPath, blob);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, kSeed);
  }

  auto empty = SealWith(keyPath, "");
  ASSERT_TRUE(empty.has_value());
  // The fallback "x" tells a failure from a success with empty data; with "" as the fallback both
  // would pass.
  EXPECT_EQ(UnsealWith(keyPath, *empty).value_or("x"), "");
}

// The blob's layout and the label as associated data, checked with libsodium directly.
TEST(Seal, FormatIsNonceThenCiphertextWithLabel) {
  testsupport::TempDir tmp;
  std::string keyPath = tmp.Join("seal.key");
  auto blob = SealWith(keyPath, kSeed);
  ASSERT_TRUE(blob.has_value());
  std::string key = testsupport::ReadFile(keyPath);
  // The direct libsodium call below needs the library started. SealWith has done so already, in
  // which case sodium_init returns 1, hence the test for 0 or more.
  ASSERT_EQ(sodium_init() >= 0, true);
  // Opens the blob with the given associated data and no help from UnsealWith, so a layout error
  // made alike in sealing and unsealing would still show.
  auto open = [&](std::string_view ad) {
    std::string out(32, '\0');
    unsigned long long n = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(blob->data());
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(out.data()), &n, nullptr, in + 24, blob->size() - 24,
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), in,
        reinterpret_cast<const unsigned char*>(key.data()));
    return rc == 0 ? std::optional<std::string>(out) : std::nullopt;
  };
  EXPECT_EQ(open(kSealLabel), kSeed);
  EXPECT_EQ(open(""), std::nullopt);
  // Same length as the real label and different only in its last character, so the content of the
  // label is shown to count, not just its size.
  EXPECT_EQ(open("ostrel-key-sealing-v2"), std::nullopt);
}

TEST(Seal, DamageOrAnotherKeyFails) {
  testsupport::TempDir tmp;
  std::string mine = tmp.Join("mine/seal.key"), theirs = tmp.Join("theirs/seal.key");
  auto blob = SealWith(mine, kSeed);
  ASSERT_TRUE(blob.has_value());
  // Sealed only to bring the second key file into being; the blob is not needed.
  ASSERT_TRUE(SealWith(theirs, kSeed).has_value());

  auto other = UnsealWith(theirs, *blob);
  ASSERT_FALSE(other.has_value());
  EXPECT_THAT(other.error().Text(), HasSubstr("another user or damaged"));

  // One flipped bit at each end of each part: bytes 0 and 23 of the nonce, 24 and 55 of the
  // ciphertext, and 71, the last of the tag.
  for (size_t pos : {size_t{0}, size_t{23}, size_t{24}, size_t{55}, blob->size() - 1}) {
    std::string bad = *blob;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(UnsealWith(mine, bad).has_value()) << pos;
  }
  // Lengths 0 and 39 fall to the size check. Lengths 40 and 71 get past it and must be refused by
  // the tag.
  for (size_t len : {size_t{0}, size_t{39}, size_t{40}, blob->size() - 1}) {
    EXPECT_FALSE(UnsealWith(mine, blob->substr(0, len)).has_value()) << len;
  }
  // An extra byte moves the place where the tag is read, so trailing data is refused rather than
  // ignored.
  EXPECT_FALSE(UnsealWith(mine, *blob + "x").has_value());
}

TEST(Seal, MissingOrMalformedWrappingKey) {
  testsupport::TempDir tmp;
  std::string keyPath = tmp.Join("k/seal.key");
  // Sealed under a key elsewhere, so that the blob is sound and the key at keyPath stays absent.
  auto sealed = SealWith(tmp.Join("other.key"), kSeed);
  ASSERT_TRUE(sealed.has_value());

  auto missing = UnsealWith(keyPath, *sealed);
  ASSERT_FALSE(missing.has_value());
  // A caller that treats ErrNotExist as "nothing sealed yet" would otherwise mistake a lost key
  // for a first start.
  EXPECT_FALSE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_FALSE(testsupport::Exists(keyPath));  // unsealing never makes a key

  testsupport::WriteFile(keyPath, "short");
  auto wrong = SealWith(keyPath, kSeed);
  ASSERT_FALSE(wrong.has_value());
  // The five bytes of "short" fail the length check in readKey. That is not ErrNotExist, so
  // loadOrCreateKey returns before it reaches the creation step.
  EXPECT_THAT(wrong.error().Text(), HasSubstr("is 5 bytes, want 32"));
  EXPECT_EQ(testsupport::ReadFile(keyPath), "short");  // never replaced
  EXPECT_FALSE(UnsealWith(keyPath, *sealed).has_value());
}

TEST(Seal, KeyPathFromEnvironment) {
  {
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/config");
    testsupport::ScopedEnv home("HOME", "/h");
    EXPECT_EQ(SealKeyPath().value_or(""), "/x/config/OstrelHollowmere/seal.key");
  }
  {
    // A relative value is passed over in favour of HOME; otherwise the key's place would depend on
    // the current folder.
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
    testsupport::ScopedEnv home("HOME", "/h");
    EXPECT_EQ(SealKeyPath().value_or(""), "/h/.config/OstrelHollowmere/seal.key");
  }
  {
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    // The trailing slash must not show up as a doubled separator in the result.
    testsupport::ScopedEnv home("HOME", "/h/");
    EXPECT_EQ(SealKeyPath().value_or(""), "/h/.config/OstrelHollowmere/seal.key");
  }
  {
    // Without HOME the password entry's home folder is used.
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", "");
    testsupport::ScopedEnv home("HOME", nullptr);
    auto p = SealKeyPath();
    ASSERT_TRUE(p.has_value());
    // The folder depends on the account running the test, so only its shape is checked.
    EXPECT_THAT(*p, MatchesRegex("/.*/\\.config/OstrelHollowmere/seal\\.key"));
  }
}

TEST(Seal, DefaultKeyFollowsEnvironment) {
  testsupport::TempDir tmp;
  // Points the default path into the temporary folder, which keeps Seal from touching the real key
  // of whoever runs the test.
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", tmp.Join("cfg").c_str());
  auto blob = Seal(kSeed);
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(testsupport::Exists(tmp.Join("cfg/OstrelHollowmere/seal.key")));
  EXPECT_EQ(Unseal(*blob).value_or(""), kSeed);
}

TEST(Seal, ProcessesStartingAtOnceAgreeOnOneKey) {
  // Whether the children really collide is up to the scheduler, so several rounds raise the
  // chance.
  for (int round = 0; round < 5; ++round) {
    testsupport::TempDir tmp;
    std::string keyPath = tmp.Join("cfg/seal.key");
    constexpr int kChildren = 6;
    int go[2];
    // The pipe is a starting signal: children block reading it until the last write end is closed,
    // then all go on together.
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // A child leaves through _exit, so that neither destructors such as that of tmp nor the
      // remaining tests run in it. Its exit code tells the parent which step failed.
      if (pid == 0) {
        ::close(go[1]);
        char ch;
        // A return of 0 means end of file. It comes only once no process holds the write end, so
        // each child must first close the one it inherited.
        if (::read(go[0], &ch, 1) != 0) ::_exit(1);  // wait for the start: the pipe's close
        auto blob = SealWith(keyPath, kSeed);
        if (!blob) ::_exit(2);
        base::WriteFileAtomic(tmp.Join("blob" + std::to_string(c)), *blob, {.sync = false});
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    // Every child is reaped before the blobs are read, so all the files have been written by then.
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int c = 0; c < kChildren; ++c) {
      std::string blob = testsupport::ReadFile(tmp.Join("blob" + std::to_string(c)));
      // Only one key is left on disk. Had two children each made their own, the blob sealed under
      // the overwritten key would fail here.
      EXPECT_EQ(UnsealWith(keyPath, blob).value_or(""), kSeed) << "child " << c;
    }
  }
}

}  // namespace
}  // namespace ostrel::platform
