/*
 * Starts real servers and reads the release on offer as a client would, through the status answer,
 * the download path and the control endpoint. The tests cover a server with no release, a good
 * release that is later cleared, and a manifest with deliberate faults. Signatures are checked
 * against the public key the server reports, and each test has a server of its own.
 */
#include "internal/release/release.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/apiclient/apiclient.h"
#include "internal/sign/sign.h"
#include "tools/devserver/server/devserver.h"

namespace ostrel::devserver {
namespace {

const base::Context kCtx = base::Context::Background();

// An empty seed makes the server draw a random release key; any other seed must be 32 bytes or
// Start fails. On failure the test is marked failed and null is returned.
std::unique_ptr<Server> startWith(std::string releaseSeed) {
  Options opt;
  opt.release_seed = std::move(releaseSeed);
  auto s = Server::Start(std::move(opt));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// Has the server's public key but no key or install ID of its own, which is enough for the status
// request.
apiclient::Client plainClient(const Server& s) {
  return apiclient::Client(
      apiclient::Options{.BaseURL = s.URL(),
                         .ServerKey = std::make_shared<apiclient::Ed25519Verifier>(s.PublicKey())});
}

TEST(Release, NoneUntilSet) {
  auto srv = startWith("");
  auto st = plainClient(*srv).Status(kCtx);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(st->Windows);
  EXPECT_FALSE(st->Latest);
  httplib::Client http("127.0.0.1", srv->Port());
  EXPECT_EQ(http.Get("/download/OstrelHollowmere-1.0.0.msi")->status, 404);
  EXPECT_EQ(http.Get("/control/release")->status, 404);
}

TEST(Release, SignedManifestAndDownload) {
  // A fixed seed lets the test work out the expected public key without asking the server.
  auto srv = startWith(std::string(32, 'r'));
  EXPECT_EQ(srv->ReleasePublicKey(), sign::KeyFromSeed(std::string(32, 'r'))->Public());
  srv->SetRelease(
      {.version = "1.5.0", .file = "OstrelHollowmere-1.5.0.msi", .bytes = "installer bytes"});

  auto st = plainClient(*srv).Status(kCtx);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->LatestApp, "1.5.0");
  ASSERT_TRUE(st->Windows);
  EXPECT_FALSE(st->Latest);
  const release::Info& m = *st->Windows;
  EXPECT_EQ(m.Version, "1.5.0");
  EXPECT_EQ(m.File, "OstrelHollowmere-1.5.0.msi");
  // No size was given, so it is the length of the bytes: "installer bytes" has 15 characters.
  EXPECT_EQ(m.Size, 15);
  // sha256("installer bytes"), from sha256sum.
  EXPECT_EQ(m.SHA256, "e34210a6de4f653edf588301431c3d69a633638cbf587345cc50a7fed9f38f4c");
  EXPECT_TRUE(release::Verify(srv->ReleasePublicKey(), m));

  httplib::Client http("127.0.0.1", srv->Port());
  auto got = http.Get("/download/OstrelHollowmere-1.5.0.msi");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "installer bytes");
  // The download route is registered without answer signing, unlike the status answer.
  EXPECT_FALSE(got->has_header("X-Ostrel-Server-Signature"));
  EXPECT_EQ(http.Get("/download/OstrelHollowmere-1.4.0.msi")->status, 404);
  auto manifest = http.Get("/control/release");
  ASSERT_TRUE(manifest);
  auto parsed = release::ParseJSON(manifest->body);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // The control endpoint and the status answer give out the same stored manifest, signature
  // included.
  EXPECT_EQ(*parsed, m);

  srv->ClearRelease();
  EXPECT_EQ(http.Get("/download/OstrelHollowmere-1.5.0.msi")->status, 404);
}

TEST(Release, FaultsOfTheManifest) {
  auto srv = startWith("");
  srv->SetRelease({.version = "2.0.0",
                   .file = "OstrelHollowmere-Setup-2.0.0.exe",
                   .bytes = "x",
                   .sha256 = "AB",
                   .size = 99,
                   .bad_signature = true,
                   .as_latest = true});
  auto st = plainClient(*srv).Status(kCtx);
  ASSERT_TRUE(st) << st.error().Text();
  // as_latest moves the manifest from the Windows field to Latest; it is never in both.
  EXPECT_FALSE(st->Windows);
  ASSERT_TRUE(st->Latest);
  EXPECT_EQ(st->Latest->SHA256, "AB");
  // The given size wins over the real one, which is 1 for the body "x".
  EXPECT_EQ(st->Latest->Size, 99);
  EXPECT_FALSE(release::Verify(srv->ReleasePublicKey(), *st->Latest));
  release::Info fixed = *st->Latest;
  fixed.Version += "-not-this";
  EXPECT_TRUE(release::Verify(srv->ReleasePublicKey(), fixed));  // signed, but over another text
}

}  // namespace
}  // namespace ostrel::devserver
