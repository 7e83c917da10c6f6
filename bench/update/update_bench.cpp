// One self-update of an installer of N MiB (default 200, the largest accepted) as the program
// runs it: the release check and UpdateOnce of an App against the devserver on loopback, which
// downloads the installer into updates/ through a ".part" file and checks its size and SHA-256
// against the signed manifest; then the check alone, as it runs again right before an install.
//
//   update_bench [MIB]
//
// The devserver runs in a forked child process (it keeps the installer in memory), so the
// measuring process's memory shows only the download. Printed: the wall time of the update and
// of the check alone with their rates, the process's resident memory before and its peak after.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/procstat.h"
#include "internal/base/base64/base64.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/reach_internal.h"
#include "internal/desktop/update_internal.h"
#include "internal/sign/sign.h"
#include "tools/devserver/server/devserver.h"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;

const std::string kReleaseSeed(32, 'r');
constexpr char kFile[] = "OstrelHollowmere-9.0.0.msi";

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 200;
  if (mib < 1 || mib > 200) {
    std::fprintf(stderr, "usage: update_bench [MIB (1 to 200)]\n");
    return 2;
  }
  fs::path dir = fs::temp_directory_path() / ("update_bench." + std::to_string(getpid()));
  fs::create_directories(dir);

  int ports[2];
  if (pipe(ports) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(ports[0]);
    std::string bytes(size_t(mib) << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
    devserver::Options opt;
    opt.release_seed = kReleaseSeed;
    auto srv = devserver::Server::Start(opt);
    if (!srv) _exit(1);
    (*srv)->SetRelease({.version = "9.0.0", .file = kFile, .bytes = std::move(bytes)});
    std::string url = (*srv)->URL() + "\n";
    if (write(ports[1], url.data(), url.size()) < 0) _exit(1);
    close(ports[1]);
    pause();
    _exit(0);
  }
  close(ports[1]);
  std::string url;
  char c;
  while (read(ports[0], &c, 1) == 1 && c != '\n') url += c;
  close(ports[0]);
  if (url.empty()) {
    std::fprintf(stderr, "the devserver did not start\n");
    return 1;
  }

  auto sink = std::make_shared<base::CaptureSink>();
  desktop::Config cfg;
  cfg.DataDir = (dir / "data").string();
  cfg.Server = url;
  cfg.Version = "1.0.0";
  cfg.Logger = std::make_shared<base::Logger>(sink);
  cfg.ReleaseKey = base::Base64Encode(sign::KeyFromSeed(kReleaseSeed)->Public(), base::Base64::Std);
  fs::create_directories(cfg.DataDir);
  auto app = desktop::Open(cfg);
  if (!app) {
    std::fprintf(stderr, "open: %s\n", app.error().Text().c_str());
    return 1;
  }
  desktop::Updater hooks;
  hooks.Auto = [] { return false; };  // downloaded and offered, never installed
  (*app)->SetUpdater(hooks);
  const base::Context ctx = base::Context::Background();

  long before = bench::RSSKiB();
  auto t0 = std::chrono::steady_clock::now();
  (*app)->CheckForUpdate(ctx);
  (*app)->UpdateOnce(ctx);
  double update = since(t0);
  long peak = bench::MaxRSSKiB();
  std::string ready;
  release::Info info;
  {
    desktop::detail::appCore& core = desktop::testkit::coreOf(**app);
    base::MutexLock s(core.statusMu);
    ready = core.status.UpdateReady;
    info = core.offer.readyInfo;
  }
  if (ready != "9.0.0") {
    std::fprintf(stderr, "not downloaded:\n%s", sink->Text().c_str());
    kill(child, SIGTERM);
    return 1;
  }
  std::string path = (dir / "data" / "updates" / kFile).string();
  auto t1 = std::chrono::steady_clock::now();
  auto checked = desktop::detail::checkFile(path, info.SHA256, info.Size);
  double check = since(t1);

  std::printf("installer            %ld MiB\n", mib);
  std::printf("check + download     %.3f s (%.0f MiB/s)\n", update, double(mib) / update);
  std::printf("check alone          %.3f s (%.0f MiB/s) %s\n", check, double(mib) / check,
              checked ? "ok" : checked.error().Text().c_str());
  std::printf("resident before      %.1f MiB\n", double(before) / 1024);
  std::printf("peak resident        %.1f MiB\n", double(peak) / 1024);

  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
