/*
 * Checks the self-update, from comparing versions to handing over a verified installer. The first
 * tests call single pieces directly: the version rule, the accepted file names, and the size and
 * hash check. The others run an App against a local devserver, with UpdateEnv pairing the two and
 * Shell playing the desktop shell. The usual order is SetRelease, open the App, SetUpdater,
 * CheckForUpdate, UpdateOnce: the check stores what is on offer, and the step after it fetches,
 * verifies and perhaps installs. Results are read from the stored offer, the log, the updates
 * folder and the server's request counts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base64/base64.h"
#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/status/status.h"
#include "internal/desktop/update_internal.h"

namespace ostrel::desktop {
namespace {

using testkit::SyncEnv;

// ---- versions ----

TEST(UpdateAvailable, StatusOffersOnlyANewerVersion) {
  // The parts compare as numbers: 10 is above 3, so 1.2.10 is newer than 1.2.3, although as plain
  // text it would sort before it.
  Status s;
  s.Version = "1.2.3";
  s.LatestApp = "1.2.10";
  EXPECT_EQ(s.Update(), "1.2.10");
  s.LatestApp = "1.2.3";
  EXPECT_EQ(s.Update(), "");
  s.LatestApp = "soon";
  EXPECT_EQ(s.Update(), "");
  // A running version that doesn't parse gets no offer at all, however high the other one is.
  s.Version = "dev";
  s.LatestApp = "9.0.0";
  EXPECT_EQ(s.Update(), "");
}

// ---- names and files ----

TEST(InstallerName, MatchesThePatternWhole) {
  // The pattern itself is the oracle: every name is also tried against it with std::regex.
  const std::regex pattern(R"(^OstrelHollowmere-(Setup-[0-9A-Za-z.-]+\.exe|[0-9A-Za-z.-]+\.msi)$)");
  // The near misses pin down the edges of the pattern. "OstrelHollowmere-..msi" passes because the
  // first dot fills the one-or-more part and the second belongs to ".msi"; "OstrelHollowmere-.msi"
  // has nothing left for that part and fails. The slash, backslash and newline rows matter most,
  // since an accepted name becomes a file name inside updates/.
  const std::pair<const char*, bool> names[] = {
      {"OstrelHollowmere-1.5.0.msi", true},
      {"OstrelHollowmere-Setup-1.5.0.exe", true},
      {"OstrelHollowmere-Setup-1.5.0.msi", true},  // the MSI form allows "Setup-" too
      {"OstrelHollowmere-1.5.0-beta.2.msi", true},
      {"OstrelHollowmere-..msi", true},
      {"OstrelHollowmere-.msi", false},
      {"OstrelHollowmere-Setup-.exe", false},
      {"OstrelHollowmere-1.5.0.exe", false},  // an EXE must be the Setup one
      {"OstrelHollowmere-1.5.0.MSI", false},
      {"OstrelHollowmere-1.5.0.zip", false},
      {"OstrelHollowmere-1.5.0.msi.exe", false},
      {"OstrelHollowmere-Setup-1.5.0.exe.sh", false},
      {"OstrelHollowmere-../1.5.0.msi", false},
      {"OstrelHollowmere-a/b.msi", false},
      {"OstrelHollowmere-a\\b.msi", false},
      {"../OstrelHollowmere-1.5.0.msi", false},
      {"/tmp/OstrelHollowmere-1.5.0.msi", false},
      {"OstrelHollowmere-1.5 0.msi", false},
      {"OstrelHollowmere-1.5.0.msi\n", false},
      {"ostrelhollowmere-1.5.0.msi", false},
      {"OstrelHollowmere-Setup_1.exe", false},
      {"", false},
      {"OstrelHollowmere-", false},
  };
  for (const auto& [name, want] : names) {
    EXPECT_EQ(detail::installerName(name), want) << name;
    // A search is enough here because the pattern is anchored at both ends. Checking the table
    // against it as well keeps a wrong expectation from agreeing with a wrong installerName.
    EXPECT_EQ(std::regex_search(name, pattern), want) << "oracle disagrees on " << name;
  }
}

// Replaces whatever is at path and returns path, so the call can stand inside an expression. The
// folder must already exist, as a stream makes none.
std::string writeFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes are on disk before the caller goes on.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(CheckFile, SizeThenHashAnyCase) {
  testsupport::TempDir tmp;
  // sha256("abc") from FIPS 180-2.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = abc;
  // The cast is needed because toupper is undefined for a negative char. Digits come through
  // unchanged, so only the letters a to f differ from abc.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string path = writeFile(tmp.Join("f"), "abc");
  EXPECT_TRUE(detail::checkFile(path, abc, 3));
  EXPECT_TRUE(detail::checkFile(path, upper, 3));
  // The hash is the right one for the file, so only the size can cause this refusal.
  auto longer = detail::checkFile(path, abc, 2);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Text(), "the download is 3 bytes, the release 2");
  // Here the size is right and the hash is well formed but belongs to other bytes, so the check
  // has to get as far as comparing digests.
  auto wrong = detail::checkFile(path, std::string(64, '0'), 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "the download's SHA-256 doesn't match the release");
  EXPECT_FALSE(detail::checkFile(tmp.Join("missing"), abc, 3));
  // A pipe in the file's place is refused at once, not waited on.
  ASSERT_EQ(::mkfifo(tmp.Join("pipe").c_str(), 0600), 0);
  // A plain blocking open of a pipe for reading waits until somebody opens it for writing. Nobody
  // does here, so a checkFile that opened it that way would hang the test instead of failing it.
  auto pipe = detail::checkFile(tmp.Join("pipe"), abc, 3);
  ASSERT_FALSE(pipe);
  EXPECT_NE(pipe.error().Text().find("not a regular file"), std::string::npos);
}

// ---- the whole update against the devserver ----

constexpr char kMsi[] = "OstrelHollowmere-1.3.0.msi";

// The installer bytes a test offers: n bytes of a repeating pattern.
std::string installer(size_t n) {
  std::string s(n, '\0');
  // The bytes run from 'a' to 'w' and start over every 23. As 23 shares no factor with a power of
  // two, a block of such a size that is lost or written twice inside the data shifts the pattern
  // and shows up in a comparison.
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 23);
  return s;
}

// The shell's hooks, recording what the App asked.
struct Shell {
  // The hooks read these fields at the moment they are called, so a test can change them between
  // two steps without calling SetUpdater again.
  bool autoOn = false;
  bool gameRunning = false;
  bool exeInstalled = false;
  int gameAsked = 0;
  std::vector<std::string> installed;       // paths handed to Install
  std::vector<std::string> installedBytes;  // what each held at that moment
  std::optional<base::Error> installFails;

  // The lambdas keep a pointer to this Shell, not a copy, so it must stay in place and alive for
  // as long as the App may call them.
  Updater Hooks() {
    return Updater{
        .Auto = [this] { return autoOn; },
        .GameRunning =
            [this] {
              // Counted so that a test can tell "the game was asked about and is closed" from "the
              // game was not asked about".
              ++gameAsked;
              return gameRunning;
            },
        .Install = [this](const std::string& path) -> base::Result<void> {
          // Recorded before the failure below is returned, so a start that fails still counts as
          // an attempt.
          installed.push_back(path);
          // Read now because a later step may replace or delete the file. The 1 GiB cap lies well
          // above the largest installer accepted, and a failed read leaves text that matches no
          // test's installer.
          installedBytes.push_back(base::ReadFile(path, 1 << 30).value_or("<unreadable>"));
          if (installFails) return base::Fail(*installFails);
          return {};
        },
        .MoveToMSI = [this] { return exeInstalled; },
    };
  }
};

// A SyncEnv whose devserver signs releases with a fixed key, plus helpers to open an App that
// accepts that key and to look at what an update left behind.
class UpdateEnv : public SyncEnv {
 public:
  UpdateEnv() : SyncEnv(withReleaseKey()) {}

  // The config of an App running version `running` that trusts the devserver's release key.
  Config Cfg(const std::string& running = "1.2.3") {
    // The base's Cfg is named in full because this one hides it; without the qualifier the call
    // would come back here.
    Config c = SyncEnv::Cfg();
    c.Version = running;
    // Without this the App would check the manifest against its built-in key and refuse the
    // devserver's releases.
    c.ReleaseKey = base::Base64Encode(server->ReleasePublicKey(), base::Base64::Std);
    return c;
  }
  std::unique_ptr<App> Open(const std::string& running = "1.2.3") { return OpenWith(Cfg(running)); }

  std::string Updates() const { return Dir() + "/data/updates"; }
  std::vector<std::string> UpdateFiles() const { return testsupport::List(Updates()); }
  // Counts requests, not successes: a download answered with 404 or cut short is one too.
  int Downloads(const std::string& file = kMsi) const {
    return server->Requests(std::string("/download/") + file);
  }

  // (LatestApp, UpdateReady) as the snapshot holds them.
  static std::pair<std::string, std::string> Offer(App& app) {
    detail::appCore& core = testkit::coreOf(app);
    // The fields are read directly, not through Status(), because Status first drops an offer
    // whose file is gone and would change the very state being checked. The returned strings are
    // copied before the lock is released.
    base::MutexLock s(core.statusMu);
    return {core.status.LatestApp, core.status.UpdateReady};
  }

 private:
  // Static because it runs while the arguments for the base class are being made, before there is
  // an object to call it on.
  static devserver::Options withReleaseKey() {
    devserver::Options o;
    o.release_seed = std::string(32, 'r');
    return o;
  }
};

TEST(Update, ANewerReleaseIsDownloadedVerifiedAndOffered) {
  UpdateEnv env;
  const std::string bytes = installer(300000);
  env.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = bytes});
  Shell shell;
  auto app = env.Open();
  app->SetUpdater(shell.Hooks());

  app->CheckForUpdate(env.ctx);
  // The check alone records the version; nothing is ready until UpdateOnce has fetched and
  // verified the file.
  EXPECT_EQ(UpdateEnv::Offer(*app), std::make_pair(std::string("1.3.0"), std::string()));
  EXPECT_TRUE(env.sink->Has({"a newer app is out", "version=1.3.0", "running=1.2.3"}));
  app->UpdateOnce(env.ctx);

  const std::string target = env.Updates() + "/" + kMsi;
  EXPECT_EQ(UpdateEnv::Offer(*app), std::make_pair(std::string("1.3.0"), std::string("1.3.0")));
  EXPECT_EQ(base::ReadFile(target, 1 << 20).value_or(""), bytes);
  EXPECT_EQ(env.UpdateFiles(), std::vector<std::string>{kMsi});  // no ".part" left
  struct stat st{};
  ASSERT_EQ(::stat(env.Updates().c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field. What remains says that
  // only the owner can enter the folder and, below, read or write the installer.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(env.sink->Has({"update downloaded", "version=1.3.0"}));
  // Automatic updates are off: nothing is installed, and the game is not even asked about.
  EXPECT_TRUE(shell.installed.empty());
  EXPECT_EQ(shell.gameAsked, 0);

  // Later steps check the ready file and download nothing.
  app->CheckForUpdate(env.ctx);
  app->UpdateOnce(env.ctx);
  app->UpdateOnce(env.ctx);
  // Three calls of UpdateOnce in all but one request: a ready file that still passes its check is
  // used again.
  EXPECT_EQ(env.Downloads(), 1);
  EXPECT_EQ(UpdateEnv::Offer(*app).second, "1.3.0");

  // The tray's install item hands over the checked file.
  ASSERT_TRUE(app->InstallUpdateNow());
  ASSERT_EQ(shell.installed.size(), 1u);
  EXPECT_EQ(shell.installed[0], target);
  EXPECT_EQ(shell.installedBytes[0], bytes);
}

TEST(Update, InstallsByItselfOnlyWhenAutoIsOnAndTheGameIsClosed) {
  UpdateEnv env;
  env.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = installer(5000)});
  Shell shell;
  shell.autoOn = true;
  shell.gameRunning = true;
  auto app = env.Open();
  app->SetUpdater(shell.Hooks());
  app->CheckForUpdate(env.ctx);
  app->UpdateOnce(env.ctx);
  EXPECT_TRUE(shell.installed.empty());
  // Asked once now that Auto says yes. With Auto off the count stays 0, as the test before this
  // one shows, so Auto is the first gate and the game the second.
  EXPECT_EQ(shell.gameAsked, 1);
  EXPECT_EQ(UpdateEnv::Offer(*app).second, "1.3.0");

  shell.gameRunning = false;
  shell.installFails = base::Error("xdg-open: not found");
  app->UpdateOnce(env.ctx);
  ASSERT_EQ(shell.installed.size(), 1u);
  EXPECT_TRUE(env.sink->Has({"installing update", "version=1.3.0"}));
  EXPECT_TRUE(env.sink->Has({"level=ERROR", "running the installer", "xdg-open: not found"}));
  // A failed start leaves the installer ready; the next step tries again without a download.
  EXPECT_EQ(UpdateEnv::Offer(*app).second, "1.3.0");
  shell.installFails.reset();
  app->UpdateOnce(env.ctx);
  // Two attempts, the failed one and this one, from a single download.
  EXPECT_EQ(shell.installed.size(), 2u);
  EXPECT_EQ(env.Downloads(), 1);
  EXPECT_FALSE(env.sink->Has({"moving from the Inno install"}));
}

TEST(Update, WithoutHooksNothingIsDownloaded) {
  UpdateEnv env;
  env.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = installer(100)});
  auto app = env.Open();
  app->CheckForUpdate(env.ctx);
  // The check has already found 1.3.0, so the missing hooks are the only thing that keeps this
  // step from fetching it.
  app->UpdateOnce(env.ctx);
  EXPECT_EQ(env.Downloads(), 0);
  auto r = app->InstallUpdateNow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no update downloaded yet");
}

TEST(Update, OlderEqualMalformedOrDevVersionsAreNeverFetched) {
  struct Case {
    const char* running;
    const char* offered;
  };
  const Case cases[] = {{"1.3.0", "1.3.0"},   {"1.4.0", "1.3.0"},      {"1.3.0", "1.3"},
                        {"1.2.3", "soon"},    {"1.2.3", ""},           {"dev", "9.0.0"},
                        {"1.2.3", "1.3.0.1"}, {"1.2.3", "1.2.3-rc.1"}, {"1.2.3", "01.3.0"}};
  for (const Case& c : cases) {
    UpdateEnv env;
    // Named as an .msi of the offered version, signed and served: only the version decides.
    env.server->SetRelease({.version = c.offered, .file = kMsi, .bytes = installer(100)});
    Shell shell;
    shell.autoOn = true;
    // Has to stay false: for a copy put there by the EXE installer, an .msi of the same version is
    // fetched on purpose, and the 1.3.0 to 1.3.0 pair would then download.
    shell.exeInstalled = false;
    auto app = env.Open(c.running);
    app->SetUpdater(shell.Hooks());
    app->CheckForUpdate(env.ctx);
    app->UpdateOnce(env.ctx);
    EXPECT_EQ(env.Downloads(), 0) << c.running << " offered " << c.offered;
    EXPECT_TRUE(shell.installed.empty());
    EXPECT_FALSE(env.sink->Has({"a newer app is out"})) << c.running << " offered " << c.offered;
    // The offered text is stored even when it is refused. Keeping it from the user is left to
    // Status::Update, which compares it with the running version.
    EXPECT_EQ(UpdateEnv::Offer(*app), std::make_pair(std::string(c.offered), std::string()));
  }
}

// Each fault of the manifest or the download: the error logged with "update not fetched",
// nothing offered, nothing installed, no file left in updates/.
TEST(Update, RefusedDownloadsLeaveNothingBehind) {
  struct Case {
    std::string name;
    devserver::Release release;
    std::optional<devserver::Fault> fault;
    std::string err;
    bool downloads;  // whether the installer is asked for at all
  };
  const std::string bytes = installer(4096);
  // The cases without a download fail on the manifest alone, before any request for the installer.
  // In the others the message shows how much arrived: for a stated size of 4095 the limit is 4096
  // bytes, which here is the whole body, hence "4096 bytes, the release 4095". The size limit is
  // 200 * 1048576 = 209715200, so 209715201 is the first value refused. The last message has a
  // backslash before its quote because the log escapes quotes inside a value.
  std::vector<Case> cases = {
      {"bad signature",
       {.version = "1.3.0", .file = kMsi, .bytes = bytes, .bad_signature = true},
       {},
       "the release's signature doesn't hold",
       false},
      {"wrong hash",
       {.version = "1.3.0", .file = kMsi, .bytes = bytes, .sha256 = std::string(64, 'e')},
       {},
       "the download's SHA-256 doesn't match the release",
       true},
      {"one byte longer than the manifest",
       {.version = "1.3.0", .file = kMsi, .bytes = bytes, .size = int64_t(bytes.size()) - 1},
       {},
       "the download is 4096 bytes, the release 4095",
       true},
      {"shorter than the manifest",
       {.version = "1.3.0", .file = kMsi, .bytes = bytes, .size = int64_t(bytes.size()) + 10},
       {},
       "the download is 4096 bytes, the release 4106",
       true},
      {"a folder separator in the name",
       {.version = "1.3.0", .file = "OstrelHollowmere-../../x.msi", .bytes = bytes},
       {},
       "odd installer name",
       false},
      {"another extension",
       {.version = "1.3.0", .file = "OstrelHollowmere-1.3.0.sh", .bytes = bytes},
       {},
       "odd installer name",
       false},
      {"size 0",
       {.version = "1.3.0", .file = kMsi, .bytes = "", .size = 0},
       {},
       "odd installer size 0",
       false},
      {"negative size",
       {.version = "1.3.0", .file = kMsi, .bytes = bytes, .size = -5},
       {},
       "odd installer size -5",
       false},
      {"over 200 MiB",
       {.version = "1.3.0", .file = kMsi, .bytes = bytes, .size = (200ll << 20) + 1},
       {},
       "odd installer size 209715201",
       false},
      {"not found",
       {.version = "1.3.0", .file = kMsi, .bytes = bytes},
       devserver::Fault{.path = std::string("/download/") + kMsi, .status = 404},
       "download: 404 Not Found",
       true},
      {"server error",
       {.version = "1.3.0", .file = kMsi, .bytes = bytes},
       devserver::Fault{.path = std::string("/download/") + kMsi, .status = 503},
       "download: 503 Service Unavailable",
       true},
      {"cut half way",
       {.version = "1.3.0", .file = kMsi, .bytes = bytes},
       devserver::Fault{.path = std::string("/download/") + kMsi,
                        .body = bytes.substr(0, 2048),
                        .truncate = 2048},
       "Get \\\"http://127.0.0.1:",
       true},
  };
  for (const Case& c : cases) {
    // A fresh server, log and data folder for each case, so that neither counts nor messages carry
    // over from the one before.
    UpdateEnv env;
    env.server->SetRelease(c.release);
    if (c.fault) env.Fault(*c.fault);
    Shell shell;
    // With automatic updates on and the game closed, a bad file that slipped through would reach
    // Install, which gives the empty list below its meaning.
    shell.autoOn = true;
    auto app = env.Open();
    app->SetUpdater(shell.Hooks());
    app->CheckForUpdate(env.ctx);
    app->UpdateOnce(env.ctx);
    EXPECT_TRUE(env.sink->Has({"level=WARN", "update not fetched", "version=1.3.0", c.err}))
        << c.name << "\n"
        << env.sink->Text();
    EXPECT_EQ(env.Downloads(c.release.file), c.downloads ? 1 : 0) << c.name;
    EXPECT_EQ(UpdateEnv::Offer(*app).second, "") << c.name;
    EXPECT_TRUE(shell.installed.empty()) << c.name;
    EXPECT_TRUE(env.UpdateFiles().empty())
        << c.name << ": " << ::testing::PrintToString(env.UpdateFiles());
    EXPECT_FALSE(base::Exists(env.Dir() + "/x.msi")) << c.name;
  }
}

TEST(Update, TheBuiltInKeyRefusesAnotherKeysRelease) {
  UpdateEnv env;
  env.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = installer(100)});
  Config c = env.Cfg();
  c.ReleaseKey.clear();  // the built-in release key: the devserver's test key is not it
  auto app = env.OpenWith(c);
  Shell shell;
  app->SetUpdater(shell.Hooks());
  app->CheckForUpdate(env.ctx);
  app->UpdateOnce(env.ctx);
  EXPECT_TRUE(env.sink->Has({"update not fetched", "the release's signature doesn't hold"}));
  EXPECT_EQ(env.Downloads(), 0);

  // A release key that doesn't decode to 32 bytes verifies nothing.
  UpdateEnv env2;
  env2.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = installer(100)});
  Config bad = env2.Cfg();
  // 32 bytes take 44 Base64 characters. The first 40 are still valid Base64 but decode to 30
  // bytes, so it is the length that makes this key unusable.
  bad.ReleaseKey = bad.ReleaseKey.substr(0, 40);
  auto app2 = env2.OpenWith(bad);
  app2->SetUpdater(shell.Hooks());
  app2->CheckForUpdate(env2.ctx);
  app2->UpdateOnce(env2.ctx);
  EXPECT_TRUE(env2.sink->Has({"update not fetched", "the release's signature doesn't hold"}));
}

TEST(Update, AHugeBodyIsReadOnlyOneByteBeyondTheManifest) {
  UpdateEnv env;
  // The server sends 8 MiB for a release of 1000 bytes: the copy stops at 1001.
  const std::string big = installer(8 << 20);
  env.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = big, .size = 1000});
  Shell shell;
  auto app = env.Open();
  app->SetUpdater(shell.Hooks());
  app->CheckForUpdate(env.ctx);
  app->UpdateOnce(env.ctx);
  // The one extra byte is what exposes a body that is too long. Had the copy stopped at 1000, the
  // size would have looked right and only the hash could have refused it.
  EXPECT_TRUE(env.sink->Has({"update not fetched", "the download is 1001 bytes, the release 1000"}))
      << env.sink->Text();
  EXPECT_TRUE(env.UpdateFiles().empty());
}

TEST(Update, ADownloadCutHalfWayStartsAgainCleanly) {
  UpdateEnv env;
  const std::string bytes = installer(1 << 20);
  env.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = bytes});
  // Half of the 1 MiB is sent, 524288 bytes, and the other half is missing. The fault is spent on
  // the first request, so the second download below gets the whole file.
  env.Fault({.path = std::string("/download/") + kMsi,
             .body = bytes.substr(0, bytes.size() / 2),
             .truncate = bytes.size() - bytes.size() / 2});
  Shell shell;
  auto app = env.Open();
  app->SetUpdater(shell.Hooks());
  app->CheckForUpdate(env.ctx);
  app->UpdateOnce(env.ctx);
  EXPECT_TRUE(env.sink->Has({"update not fetched"}));
  EXPECT_TRUE(env.UpdateFiles().empty());
  EXPECT_EQ(UpdateEnv::Offer(*app).second, "");

  // A ".part" of an earlier run and an older installer are cleared before the next download.
  writeFile(env.Updates() + "/" + kMsi + ".part", bytes.substr(0, 1000));
  // Planted only now because writeFile makes no folder: the failed step above had to create
  // updates/ to write its own partial file.
  writeFile(env.Updates() + "/OstrelHollowmere-1.2.0.msi", "old");
  app->UpdateOnce(env.ctx);
  EXPECT_EQ(env.Downloads(), 2);
  EXPECT_EQ(env.UpdateFiles(), std::vector<std::string>{kMsi});
  EXPECT_EQ(base::ReadFile(env.Updates() + "/" + kMsi, 2 << 20).value_or(""), bytes);
  EXPECT_EQ(UpdateEnv::Offer(*app).second, "1.3.0");
}

TEST(Update, ACancelledDownloadLeavesNoPart) {
  UpdateEnv env;
  env.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = installer(1000)});
  // The delay of 20 seconds is twice the limit checked below, so a download that ignored the
  // cancel and waited for the answer would fail the test.
  env.Fault({.path = std::string("/download/") + kMsi, .delay = std::chrono::seconds(20)});
  Shell shell;
  auto app = env.Open();
  app->SetUpdater(shell.Hooks());
  app->CheckForUpdate(env.ctx);
  base::Context ctx = env.ctx.WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  app->UpdateOnce(ctx);
  // Joined before any check, since the thread uses ctx by reference and destroying a thread that
  // is still joinable ends the program.
  cancel.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(env.sink->Has({"update not fetched", "context canceled"})) << env.sink->Text();
  EXPECT_TRUE(env.UpdateFiles().empty());
}

TEST(Update, TheOfferGoesWhenItsInstallerIsDeletedOrChanged) {
  UpdateEnv env;
  const std::string bytes = installer(20000);
  env.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = bytes});
  Shell shell;
  auto app = env.Open();
  app->SetUpdater(shell.Hooks());
  app->CheckForUpdate(env.ctx);
  app->UpdateOnce(env.ctx);
  const std::string target = env.Updates() + "/" + kMsi;
  ASSERT_EQ(UpdateEnv::Offer(*app).second, "1.3.0");

  // Status looks for the file before it answers; as long as the file is there the offer stays.
  EXPECT_EQ(app->Status().UpdateReady, "1.3.0");

  // Deleted: the next snapshot no longer offers it, and the tray finds nothing to install.
  ASSERT_EQ(::unlink(target.c_str()), 0);
  EXPECT_EQ(app->Status().UpdateReady, "");
  // Status cleared the stored offer itself and didn't merely leave the version out of its answer.
  EXPECT_EQ(UpdateEnv::Offer(*app).second, "");
  EXPECT_TRUE(env.sink->Has({"the downloaded update is gone"}));
  auto none = app->InstallUpdateNow();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no update downloaded yet");
  // The whole folder deleted: the next step makes it again and downloads afresh.
  ASSERT_EQ(::rmdir(env.Updates().c_str()), 0);
  // No new check is needed: the release found earlier is still held, and only the ready file was
  // dropped.
  app->UpdateOnce(env.ctx);
  EXPECT_EQ(env.Downloads(), 2);
  ASSERT_EQ(UpdateEnv::Offer(*app).second, "1.3.0");

  // Changed in place (same size): the check right before the hand-over refuses it, deletes it
  // and clears the offer; the shell never sees it.
  std::string tampered = bytes;
  // Byte 100 is 'i' (100 % 23 = 8), and flipping its lowest bit makes it 'h'. The length stays
  // 20000, so the size check passes and only the hash can catch it.
  tampered[100] ^= 1;
  writeFile(target, tampered);
  auto r = app->InstallUpdateNow();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("the downloaded installer no longer checks out: the download's "
                                  "SHA-256 doesn't match the release"),
            std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(shell.installed.empty());
  EXPECT_FALSE(base::Exists(target));
  EXPECT_EQ(UpdateEnv::Offer(*app).second, "");

  // The automatic install checks it the same way: a file changed after its check is fetched
  // again, and only the good bytes reach the shell.
  app->UpdateOnce(env.ctx);
  // The three are the first download, the one after the folder was deleted and the one after the
  // changed file was refused.
  EXPECT_EQ(env.Downloads(), 3);
  writeFile(target, tampered);
  shell.autoOn = true;
  // One step does all of it: it finds that the ready file no longer matches, fetches it again and
  // installs the new copy.
  app->UpdateOnce(env.ctx);
  EXPECT_EQ(env.Downloads(), 4);
  ASSERT_EQ(shell.installed.size(), 1u);
  EXPECT_EQ(shell.installedBytes[0], bytes);
}

TEST(Update, ANewReleaseReplacesTheReadyOne) {
  UpdateEnv env;
  env.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = installer(1000)});
  Shell shell;
  auto app = env.Open();
  app->SetUpdater(shell.Hooks());
  app->CheckForUpdate(env.ctx);
  app->UpdateOnce(env.ctx);
  ASSERT_EQ(UpdateEnv::Offer(*app).second, "1.3.0");

  env.server->SetRelease(
      {.version = "1.4.0", .file = "OstrelHollowmere-1.4.0.msi", .bytes = installer(1200)});
  app->CheckForUpdate(env.ctx);
  app->UpdateOnce(env.ctx);
  EXPECT_EQ(UpdateEnv::Offer(*app), std::make_pair(std::string("1.4.0"), std::string("1.4.0")));
  // The 1.3.0 installer has been removed, so the folder holds just the file on offer.
  EXPECT_EQ(env.UpdateFiles(), std::vector<std::string>{"OstrelHollowmere-1.4.0.msi"});

  // A later offer that can't be fetched drops the old one's file: nothing stale stays on offer.
  env.server->SetRelease({.version = "1.5.0",
                          .file = "OstrelHollowmere-1.5.0.msi",
                          .bytes = installer(1300),
                          .sha256 = std::string(64, '0')});
  app->CheckForUpdate(env.ctx);
  app->UpdateOnce(env.ctx);
  // The new version is known but not ready. The 1.4.0 file was good, yet it goes as well, because
  // the offer is now for 1.5.0 and a ready file has to belong to it.
  EXPECT_EQ(UpdateEnv::Offer(*app), std::make_pair(std::string("1.5.0"), std::string()));
  EXPECT_TRUE(env.UpdateFiles().empty());
  EXPECT_FALSE(app->InstallUpdateNow());
}

TEST(Update, TheWindowsEntryWinsOverLatestApp) {
  devserver::Options o;
  o.release_seed = std::string(32, 'r');
  o.latest_app = "9.9.9";
  // Built on SyncEnv directly because UpdateEnv fixes the server's options and this test needs its
  // own latest_app. The release key therefore has to be put into the config by hand below.
  SyncEnv env(o);
  env.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = installer(100)});
  Config c = env.Cfg();
  c.Version = "1.2.3";
  c.ReleaseKey = base::Base64Encode(env.server->ReleasePublicKey(), base::Base64::Std);
  auto app = env.OpenWith(c);
  app->CheckForUpdate(env.ctx);
  EXPECT_EQ(UpdateEnv::Offer(*app).first, "1.3.0");

  // Without a windows entry, latestApp and its latest entry are taken.
  env.server->SetRelease({.version = "1.4.0",
                          .file = "OstrelHollowmere-1.4.0.msi",
                          .bytes = installer(100),
                          .as_latest = true});
  app->CheckForUpdate(env.ctx);
  EXPECT_EQ(UpdateEnv::Offer(*app).first, "9.9.9");
  detail::appCore& core = testkit::coreOf(*app);
  // Taken only after CheckForUpdate and Offer have returned, as both lock statusMu themselves. It
  // is released before the App is destroyed, because locals go in reverse order.
  base::MutexLock s(core.statusMu);
  ASSERT_TRUE(core.offer.latest);
  // The version shown and the release entry come from separate fields of the answer, so 9.9.9 and
  // 1.4.0 can stand side by side.
  EXPECT_EQ(core.offer.latest->Version, "1.4.0");
}

TEST(Update, AFailedCheckChangesNothing) {
  UpdateEnv env;
  env.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = installer(100)});
  auto app = env.Open();
  app->CheckForUpdate(env.ctx);
  ASSERT_EQ(UpdateEnv::Offer(*app).first, "1.3.0");
  env.Fault({.path = "/v1/status", .status = 500});
  // With the release gone from the server as well, a 1.3.0 that is still on offer can only be what
  // the App kept from its first check.
  env.server->ClearRelease();
  app->CheckForUpdate(env.ctx);
  EXPECT_TRUE(env.sink->Has({"level=WARN", "update check failed; will retry", "err="}));
  EXPECT_EQ(UpdateEnv::Offer(*app).first, "1.3.0");
  // An answer without a valid server signature counts as a failure too.
  env.Fault({.path = "/v1/status", .signature = devserver::Fault::Signature::Bad});
  app->CheckForUpdate(env.ctx);
  EXPECT_EQ(UpdateEnv::Offer(*app).first, "1.3.0");
  // The same version again is not announced twice.
  env.server->SetRelease({.version = "1.3.0", .file = kMsi, .bytes = installer(100)});
  // This check succeeds and finds the version already stored, so it logs nothing new. The count
  // below covers the whole log, including the first check.
  app->CheckForUpdate(env.ctx);
  int announced = 0;
  for (const std::string& l : env.sink->Lines())
    announced += l.find("a newer app is out") != std::string::npos;
  EXPECT_EQ(announced, 1);
}

TEST(Update, TheMoveToMSIHappensOnceForAnEXEInstall) {
  UpdateEnv env;
  env.server->SetRelease(
      {.version = "1.2.3", .file = "OstrelHollowmere-1.2.3.msi", .bytes = installer(500)});
  Shell shell;
  shell.autoOn = true;
  shell.exeInstalled = true;
  auto app = env.Open("1.2.3");
  app->SetUpdater(shell.Hooks());
  app->CheckForUpdate(env.ctx);
  // The versions are equal, so this is not an update in the usual sense; the .msi is taken only
  // because the shell reports an EXE install.
  EXPECT_FALSE(env.sink->Has({"a newer app is out"}));
  app->UpdateOnce(env.ctx);
  ASSERT_EQ(shell.installed.size(), 1u);
  EXPECT_TRUE(env.sink->Has({"moving from the Inno install to the MSI", "version=1.2.3"}));
  // The hook still reports an EXE install here, so it is the App that remembers having made the
  // move. Without that, each step would start the installer again.
  app->UpdateOnce(env.ctx);
  EXPECT_EQ(shell.installed.size(), 1u);  // once in the run
  EXPECT_EQ(env.Downloads("OstrelHollowmere-1.2.3.msi"), 1);

  // The same version as an EXE installer, or for a copy the EXE installer didn't put there:
  // ignored.
  struct Case {
    const char* file;
    bool exe;
  };
  // Each case breaks one of the two conditions for the move, the .msi file and the EXE install,
  // and keeps the other.
  for (const Case& c : {Case{"OstrelHollowmere-Setup-1.2.3.exe", true},
                        Case{"OstrelHollowmere-1.2.3.msi", false}}) {
    // A new App for each case, because one that has already made its move would ignore the release
    // for that reason alone.
    UpdateEnv e;
    e.server->SetRelease({.version = "1.2.3", .file = c.file, .bytes = installer(500)});
    Shell s;
    s.autoOn = true;
    s.exeInstalled = c.exe;
    auto a = e.Open("1.2.3");
    a->SetUpdater(s.Hooks());
    a->CheckForUpdate(e.ctx);
    a->UpdateOnce(e.ctx);
    EXPECT_EQ(e.Downloads(c.file), 0) << c.file;
    EXPECT_TRUE(s.installed.empty()) << c.file;
  }
}

}  // namespace
}  // namespace ostrel::desktop
