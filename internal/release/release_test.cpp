/*
 * Tests the signed text, the signature check and the JSON form of a manifest. The Verify tests
 * derive a key pair from one fixed seed, sign a manifest with it, then alter the manifest or the
 * key and expect a refusal. One test has the openssl command sign instead, so that agreement
 * doesn't rest on the project's own signing code alone. The JSON tests pin the exact output, the
 * round trip and the inputs that must fail.
 */
#include "internal/release/release.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "internal/base/base64/base64.h"
#include "internal/base/encoding.h"
#include "internal/sign/sign.h"

namespace ostrel::release {
namespace {

// Invalid hex becomes an empty string rather than an error.
std::string unhex(std::string_view h) { return base::HexDecode(h).value_or(""); }

// 64 hex digits give the 32 raw bytes of an Ed25519 seed. The OpenSSL test also writes these bytes
// into its key file, so both signers hold the same key.
const std::string kSeed = unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");

Info signedInfo(const sign::Key& k) {
  Info info{.Version = "1.4.0",
            .File = "OstrelHollowmere-1.4.0.msi",
            .SHA256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
            .Size = 52428800};
  // Message doesn't read Sig, so signing while it is still empty gives the same text that Verify
  // rebuilds later.
  info.Sig = base::Base64Encode(k.Sign(Message(info)), base::Base64::Std);
  return info;
}

TEST(Message, Text) {
  EXPECT_EQ(Message(Info{
                .Version = "1.2.3", .File = "a.msi", .SHA256 = "ab", .Size = 10, .Sig = "ignored"}),
            "ostrel-release-v1\n1.2.3\na.msi\nab\n10\n");
  // Empty fields keep their line feeds, so the number of lines stays the same.
  EXPECT_EQ(Message(Info{.Size = -1}), "ostrel-release-v1\n\n\n\n-1\n");
}

TEST(Verify, GoodSignature) {
  auto k = sign::KeyFromSeed(kSeed);
  ASSERT_TRUE(k.has_value());
  EXPECT_TRUE(Verify(k->Public(), signedInfo(*k)));
}

TEST(Verify, AnyFieldChangedFails) {
  auto k = sign::KeyFromSeed(kSeed);
  ASSERT_TRUE(k.has_value());
  const Info good = signedInfo(*k);
  // A genuine signature from the right key, but over another text.
  std::string otherSig = base::Base64Encode(k->Sign("x"), base::Base64::Std);
  std::string flipped = *base::Base64Decode(good.Sig, base::Base64::Std);
  // Flips one bit in the last of the 64 bytes. The length stays right, so the refusal has to come
  // from the signature check itself.
  flipped[63] ^= 0x01;
  const std::function<void(Info&)> changes[] = {
      [](Info& i) { i.Version = "1.4.1"; },
      [](Info& i) { i.File = "OstrelHollowmere-1.4.0.exe"; },
      [](Info& i) { i.SHA256[0] = '8'; },
      [](Info& i) {
        // The same hash in lower case. The signature covers the hex as written, so a change of
        // case alone breaks it.
        i.SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
      },
      [](Info& i) { i.Size++; },
      [&](Info& i) { i.Sig = otherSig; },
      [&](Info& i) { i.Sig = base::Base64Encode(flipped, base::Base64::Std); },
      [](Info& i) { i.Sig = ""; },
      [](Info& i) { i.Sig = "!!!!"; },
      [](Info& i) {
        // 64 bytes encode to 86 characters and two "=", so this strips exactly the padding.
        i.Sig.pop_back();
        i.Sig.pop_back();
      },  // unpadded
      [&](Info& i) {
        // Correctly signed, but cut to 63 bytes, which decodes well and then fails the length
        // check.
        i.Sig = base::Base64Encode(k->Sign(Message(i)).substr(0, 63), base::Base64::Std);
      },
  };
  for (size_t n = 0; n < std::size(changes); ++n) {
    // A fresh copy each time, so one change can't hide the effect of the next.
    Info i = good;
    changes[n](i);
    EXPECT_FALSE(Verify(k->Public(), i)) << "change " << n;
  }
}

TEST(Verify, WrongKey) {
  auto k = sign::KeyFromSeed(kSeed);
  ASSERT_TRUE(k.has_value());
  Info info = signedInfo(*k);
  // Keys of 31, 33 and 0 bytes fail on length, before any cryptography runs.
  EXPECT_FALSE(Verify(k->Public().substr(0, 31), info));
  EXPECT_FALSE(Verify(k->Public() + "x", info));
  EXPECT_FALSE(Verify("", info));
  auto other = sign::GenerateKey();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(Verify(other->Public(), info));
  // The built-in release key has the right length but doesn't belong to the test seed.
  EXPECT_FALSE(Verify(*base::Base64Decode(kPublicKey, base::Base64::Std), info));
}

TEST(PublicKey, IsThirtyTwoBytes) {
  // 32 bytes fill 11 groups of four base64 characters, the last one ending in a single "=".
  ASSERT_EQ(kPublicKey.size(), 44u);
  auto k = base::Base64Decode(kPublicKey, base::Base64::Std);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->size(), 32u);
}

// A second implementation signs: OpenSSL, with the same seed, and our Verify accepts it.
TEST(Verify, AcceptsOpenSSLSignature) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  auto k = sign::KeyFromSeed(kSeed);
  ASSERT_TRUE(k.has_value());
  Info info{.Version = "2.0.0", .File = "x.exe", .SHA256 = "00ff", .Size = 1};
  const std::string dir = testing::TempDir();
  // PKCS #8 for an Ed25519 private key: a fixed 16-byte prefix, then the 32-byte seed.
  std::ofstream(dir + "rel_key.der", std::ios::binary)
      << unhex("302e020100300506032b657004220420") + kSeed;
  // Both output streams are temporaries that close at the end of their statement, so the files are
  // complete before openssl opens them.
  std::ofstream(dir + "rel_msg.bin", std::ios::binary) << Message(info);
  // With -rawin openssl signs the message itself rather than treating the input as a digest, which
  // is what Verify expects.
  std::string cmd = "openssl pkeyutl -sign -keyform DER -inkey " + dir + "rel_key.der -rawin -in " +
                    dir + "rel_msg.bin -out " + dir + "rel_sig.bin 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir + "rel_sig.bin", std::ios::binary);
  std::string sig((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(sig.size(), 64u);
  info.Sig = base::Base64Encode(sig, base::Base64::Std);
  EXPECT_TRUE(Verify(k->Public(), info));
  // Shows that the acceptance above depends on the text: the same signature fails once Size
  // changes.
  info.Size = 2;
  EXPECT_FALSE(Verify(k->Public(), info));
}

TEST(JSON, Write) {
  Info info{.Version = "1.2.3", .File = "a<b>.msi", .SHA256 = "ab", .Size = 10};
  EXPECT_EQ(ToJSON(info),
            R"({"version":"1.2.3","file":"a\u003cb\u003e.msi","sha256":"ab","size":10})");
  info.Sig = "c2ln";
  EXPECT_EQ(
      ToJSON(info),
      R"({"version":"1.2.3","file":"a\u003cb\u003e.msi","sha256":"ab","size":10,"sig":"c2ln"})");
  EXPECT_EQ(ToJSON(Info{}), R"({"version":"","file":"","sha256":"","size":0})");
}

TEST(JSON, ReadBack) {
  // Size is the largest int64_t, the upper limit ParseJSON accepts.
  Info info{.Version = "1.2.3",
            .File = "a.msi",
            .SHA256 = "AB",
            .Size = 9223372036854775807,
            .Sig = "c2ln"};
  auto got = ParseJSON(ToJSON(info));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, info);

  // Covers an unknown key, a null one, missing ones and a negative size in one manifest.
  auto loose = ParseJSON(R"({"version":"v","extra":[1,{}],"sig":null,"size":-3})");
  ASSERT_TRUE(loose.has_value()) << loose.error().Text();
  EXPECT_EQ(*loose, (Info{.Version = "v", .Size = -3}));
}

TEST(JSON, ReadRefuses) {
  // The large size is one above the int64_t maximum, 1e3 counts as a float although it is whole,
  // and the "file" text lacks its closing brace.
  for (const char* text :
       {R"({"version":1})", R"({"size":"10"})", R"({"size":1.5})", R"({"size":1e3})",
        R"({"size":9223372036854775808})", R"([])", R"({"file":"a")", ""}) {
    EXPECT_FALSE(ParseJSON(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace ostrel::release
