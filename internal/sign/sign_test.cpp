/*
 * Checks keys, signatures and request messages against fixed values, and the addon key parser
 * against good and bad text. Keys with known answers come from the RFC 8032 seeds, while two tests
 * draw random keys. Signatures are passed back through VerifySignature, then the message or the
 * signature is altered to see the check fail; one test hands that check to the openssl program.
 * The tests share constants and helpers but no changing state, so none depends on another having
 * run first.
 */
#include "internal/sign/sign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "internal/base/base64/base64.h"
#include "internal/base/encoding.h"
#include "internal/record/record.h"

namespace ostrel::sign {
namespace {

using namespace std::chrono_literals;

// Bad hex is recorded as a failure without stopping the test, which then goes on with an empty
// string.
std::string unhex(std::string_view h) {
  auto b = base::HexDecode(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b.value_or("");
}

// One published case, with all four fields in hex. The message may be empty, as in the first case.
struct Vector {
  const char* seed;
  const char* pub;
  const char* message;
  const char* sig;
};

// RFC 8032, section 7.1, tests 1 to 3.
constexpr Vector kRFC8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

// Ed25519 signing is deterministic, so the signature can be compared byte for byte with the
// published one. Flipping a single bit of its first byte must be enough for the check to fail.
TEST(Key, RFC8032Vectors) {
  for (const Vector& v : kRFC8032) {
    auto k = KeyFromSeed(unhex(v.seed));
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(base::HexEncode(k->Seed()), v.seed);
    EXPECT_EQ(base::HexEncode(k->Public()), v.pub);
    std::string sig = k->Sign(unhex(v.message));
    EXPECT_EQ(base::HexEncode(sig), v.sig);
    EXPECT_TRUE(VerifySignature(k->Public(), unhex(v.message), sig));
    std::string bad = sig;
    bad[0] ^= 1;
    EXPECT_FALSE(VerifySignature(k->Public(), unhex(v.message), bad));
  }
}

TEST(Key, ID) {
  auto k = KeyFromSeed(unhex(kRFC8032[0].seed));
  ASSERT_TRUE(k.has_value());
  // A fixed ID guards the derivation itself: a change to the hash, the cut at 16 bytes or the hex
  // case would give existing keys new IDs, which the comparison with KeyID below could not notice.
  EXPECT_EQ(k->ID(), "21fe31dfa154a261626bf854046fd227");
  EXPECT_EQ(k->ID(), KeyID(k->Public()));
  EXPECT_EQ(k->ID().size(), 32u);
}

TEST(Key, SeedLength) {
  // 31 and 33 sit on either side of the right length. 64 is the size of a whole private key, which
  // must not be taken for a seed.
  for (size_t n : {0, 31, 33, 64}) {
    auto k = KeyFromSeed(std::string(n, 'x'));
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().Text(), fmt::format("seed is {} bytes, want 32", n));
  }
}

TEST(Key, Generate) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(a->Seed(), b->Seed());
  // The seed alone must restore the key: same public half, same signatures.
  auto again = KeyFromSeed(a->Seed());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Public(), a->Public());
  EXPECT_EQ(again->Sign("m"), a->Sign("m"));
}

// The system clock's tick differs between platforms and may be coarser than a nanosecond, so the
// conversion needs an explicit cast.
std::chrono::system_clock::time_point at(std::chrono::nanoseconds d) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

TEST(Request, Message) {
  // The 999 ms are dropped, not rounded up. An empty body still fills the last line, with the
  // SHA-256 of no bytes.
  EXPECT_EQ(requestMessage("GET", "/v1/status", at(1700000000s + 999ms), ""),
            "ostrel-request-v1\nGET\n/v1/status\n1700000000\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(requestMessage("POST", "/v1/records?x=1", at(0s), "{\"a\":1}"),
            "ostrel-request-v1\nPOST\n/v1/records?x=1\n0\n"
            "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
  // Times before the epoch round down, as whole seconds do.
  EXPECT_THAT(requestMessage("GET", "/", at(-1500ms), ""), ::testing::HasSubstr("\n-2\n"));
}

TEST(Request, Sign) {
  auto k = KeyFromSeed(unhex(kRFC8032[1].seed));
  ASSERT_TRUE(k.has_value());
  auto t = at(1700000123s + 5ms);
  SignedRequest s = k->SignRequest("POST", "/v1/records", t, "body");
  EXPECT_EQ(s.Time, "1700000123");
  ASSERT_EQ(s.Signature.size(), 64u);
  EXPECT_TRUE(
      VerifySignature(k->Public(), requestMessage("POST", "/v1/records", t, "body"), s.Signature));
  // One changed letter in the body alters its hash, and so the signed text, although the body
  // itself is not part of that text.
  EXPECT_FALSE(
      VerifySignature(k->Public(), requestMessage("POST", "/v1/records", t, "bodY"), s.Signature));
}

// The data mixes a non-ASCII letter, a tab, a fraction and a boolean, so the signing bytes have to
// deal with escaping and with several value types.
record::Record sampleRecord() {
  return record::Record{.Kind = "kill",
                        .ID = "A:3",
                        .Origin = "A",
                        .Seq = 3,
                        .Prev = "0a1b2c3d",
                        .T = 1700000000,
                        .Data = {{"zone", std::string("Zoë\t")}, {"n", 2.5}, {"ok", true}}};
}

TEST(Record, SignatureCoversSigningBytes) {
  auto k = KeyFromSeed(unhex(kRFC8032[2].seed));
  ASSERT_TRUE(k.has_value());
  record::Record r = sampleRecord();
  std::string sig = k->SignRecord(r);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(VerifySignature(k->Public(), record::SigningBytes(r), sig));
  r.Hash = "changed";  // not covered
  r.Live = true;
  // Comparing signatures for equality works as a test of coverage because equal signing bytes give
  // equal signatures. Hash and Live may change freely after signing; T may not.
  EXPECT_EQ(k->SignRecord(r), sig);
  r.T++;
  EXPECT_NE(k->SignRecord(r), sig);
}

// A second implementation checks our signatures: OpenSSL's Ed25519 through `openssl pkeyutl`.
TEST(Record, OpenSSLVerifiesOurSignature) {
  auto k = GenerateKey();
  ASSERT_TRUE(k.has_value());
  record::Record r = sampleRecord();
  const std::string dir = testing::TempDir();
  // Writes one input file for openssl in binary mode, so no byte is translated, and returns its
  // path. The temporary stream is closed at the end of its statement, before any command reads the
  // file.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + name, std::ios::binary) << bytes;
    return dir + name;
  };
  // SubjectPublicKeyInfo for Ed25519: a fixed 12-byte prefix, then the 32 key bytes.
  std::string der = unhex("302a300506032b6570032100") + k->Public();
  std::string pub = write("sign_pub.der", der);
  std::string msg = write("sign_msg.bin", record::SigningBytes(r));
  std::string sig = write("sign_sig.bin", k->SignRecord(r));
  // A well-formed signature by the same key over another message, so openssl has to refuse it for
  // what it covers and not for its shape.
  std::string bad = write("sign_bad.bin", k->Sign("something else"));
  auto run = [&](const std::string& sigfile) {
    // With -rawin openssl takes the message itself and not a digest, as plain Ed25519 needs. The
    // exit status is the verdict, 0 meaning verified.
    std::string cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + pub + " -rawin -in " +
                      msg + " -sigfile " + sigfile + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  EXPECT_EQ(run(sig), 0);
  EXPECT_NE(run(bad), 0);
}

TEST(AddonKey, Accepts) {
  std::string pub = unhex(kRFC8032[0].pub);
  std::string text = base::Base64Encode(pub, base::Base64::StdRaw);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters, with 2 bits to
  // spare in the last one.
  ASSERT_EQ(text.size(), 43u);
  auto got = ParseAddonKey(text);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, pub);
  // Line breaks inside the text are skipped.
  auto split = ParseAddonKey(text.substr(0, 10) + "\r\n" + text.substr(10) + "\n");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(*split, pub);
}

TEST(AddonKey, RefusesBadText) {
  std::string text = base::Base64Encode(unhex(kRFC8032[0].pub), base::Base64::StdRaw);
  std::string tail = text;
  tail.back() = 'p';  // 'o' -> 'p' sets a leftover bit after the last full byte
  // In turn: padding, the two characters of the URL alphabet, a leading space, a tab inside, a
  // spare bit that is set, and a character outside base64. Line breaks are the one kind of white
  // space accepted.
  for (const std::string& t :
       {text + "=", text.substr(0, 42) + "-", text.substr(0, 42) + "_", " " + text,
        text.substr(0, 20) + "\t" + text.substr(20), tail, std::string("#")}) {
    EXPECT_FALSE(ParseAddonKey(t).has_value()) << t;
  }
  // The text is valid base64, so it gets past decoding and fails on the length. Empty text takes
  // the same path with 0 bytes.
  auto shortKey = ParseAddonKey(base::Base64Encode(std::string(31, 'a'), base::Base64::StdRaw));
  ASSERT_FALSE(shortKey.has_value());
  EXPECT_EQ(shortKey.error().Text(), "public key is 31 bytes, want 32");
  auto empty = ParseAddonKey("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "public key is 0 bytes, want 32");
}

TEST(AddonKey, RefusesSmallOrder) {
  const char* encodings[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* h : encodings) {
    std::string e = unhex(h);
    // libsodium agrees that none of these is a usable point.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(e.data())),
              0)
        << h;
    // The top bit of the last byte holds the sign of x and is clear in all seven encodings, so
    // setting it gives seven more inputs to refuse.
    for (bool top : {false, true}) {
      std::string b = e;
      if (top) b[31] = static_cast<char>(b[31] | 0x80);
      auto got = ParseAddonKey(base::Base64Encode(b, base::Base64::StdRaw));
      ASSERT_FALSE(got.has_value()) << h << " top bit " << top;
      EXPECT_EQ(got.error().Text(), "public key is of small order");
    }
  }
}

}  // namespace
}  // namespace ostrel::sign
