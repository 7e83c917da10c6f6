// devserver: a local stand-in for the service's server on 127.0.0.1.
//
//   devserver [-port N] [-data DIR] [-seed HEX] [-faults FILE] [-origin NAME]
//             [-auto-approve] [-require-login] [-latest-app VERSION]
//             [-release-key HEX] [-release FILE]
//
// -release offers FILE as the installer of version -latest-app (named by its base name, served
// at /download/<name>), its manifest signed with the release key whose seed -release-key gives
// (a test key; without the flag a random one). The public half is printed as "release-key
// <base64>", the value a test hands to the program in place of its built-in key.
//
// On start it prints four lines: "address <url>", "log-origin <origin>" and "log-key <verifier
// key>", the values to pass to the program as -server, -log-origin and -log-key, then
// "release-key <base64>". It runs until interrupted.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/base64/base64.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/number.h"
#include "tools/devserver/server/devserver.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "devserver: %s\n"
               "usage: devserver [-port N] [-data DIR] [-seed HEX] [-faults FILE] [-origin NAME]\n"
               "                 [-auto-approve] [-require-login] [-latest-app VERSION]\n"
               "                 [-release-key HEX] [-release FILE]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  devserver::Options opt;
  std::string release_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    std::string name(arg), value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (name == "-auto-approve") {
      opt.auto_approve = !has_value || value == "true";
    } else if (name == "-require-login") {
      opt.require_login = !has_value || value == "true";
    } else if (name == "-port") {
      if (!take()) return usage("-port needs a value");
      auto n = base::ParseInt64(value);
      if (!n || *n < 0 || *n > 65535) return usage("-port wants a port number");
      opt.port = int(*n);
    } else if (name == "-data") {
      if (!take()) return usage("-data needs a value");
      opt.data_dir = value;
    } else if (name == "-seed") {
      if (!take()) return usage("-seed needs a value");
      auto seed = base::HexDecode(value);
      if (!seed || seed->size() != 32) return usage("-seed wants 64 hex digits");
      opt.seed = *seed;
    } else if (name == "-faults") {
      if (!take()) return usage("-faults needs a value");
      opt.faults_file = value;
    } else if (name == "-origin") {
      if (!take()) return usage("-origin needs a value");
      opt.log_origin = value;
    } else if (name == "-latest-app") {
      if (!take()) return usage("-latest-app needs a value");
      opt.latest_app = value;
    } else if (name == "-release-key") {
      if (!take()) return usage("-release-key needs a value");
      auto seed = base::HexDecode(value);
      if (!seed || seed->size() != 32) return usage("-release-key wants 64 hex digits");
      opt.release_seed = *seed;
    } else if (name == "-release") {
      if (!take()) return usage("-release needs a value");
      release_file = value;
    } else if (name == "-h" || name == "-help") {
      usage("a local stand-in for the service's server");
      return 0;
    } else {
      return usage(("unknown flag " + std::string(argv[i])).c_str());
    }
  }

  if (!release_file.empty() && opt.latest_app.empty()) return usage("-release needs -latest-app");

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto srv = devserver::Server::Start(opt);
  if (!srv) {
    std::fprintf(stderr, "devserver: %s\n", srv.error().Text().c_str());
    return 1;
  }
  if (!release_file.empty()) {
    auto bytes = base::ReadFile(release_file, 200u << 20);
    if (!bytes) {
      std::fprintf(stderr, "devserver: %s\n", bytes.error().Text().c_str());
      return 1;
    }
    std::string name = release_file.substr(release_file.find_last_of('/') + 1);
    (*srv)->SetRelease({.version = opt.latest_app, .file = name, .bytes = std::move(*bytes)});
  }
  std::printf("address %s\nlog-origin %s\nlog-key %s\n", (*srv)->URL().c_str(),
              (*srv)->LogOrigin().c_str(), (*srv)->VerifierKey().c_str());
  std::printf("release-key %s\n",
              base::Base64Encode((*srv)->ReleasePublicKey(), base::Base64::Std).c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (*srv)->Stop();
  return 0;
}
