// For the tray's tests: the hooks of a Config backed by plain fields, so a test sets what the
// hooks answer and reads what was asked of them. Every field is guarded by mu (the hooks run on
// the menu loop's thread).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/tray/tray.h"
#include "internal/tray/tray_internal.h"

namespace ostrel::tray::testkit {

struct FakeHooks {
  std::mutex mu;
  // What the hooks answer.
  std::string status = "Ostrel: up to date", update, ready;
  bool startsAtLogin = false;
  // Whether SetStartAtLogin manages to change startsAtLogin (false: a switch that fails).
  bool switchWorks = true;
  // What was asked of them.
  std::vector<bool> setStart;
  int openPage = 0, openDownload = 0, installNow = 0, statusCalls = 0;
  // Notifications, when a test's notifier writes them here.
  std::vector<detail::Message> notes;

  // Runs f under mu and gives its result.
  template <class F>
  auto with(F f) {
    std::lock_guard l(mu);
    return f();
  }

  // A Config whose hooks read and write the fields above; the FakeHooks must outlive it.
  Config config() {
    Config c;
    c.Version = "0.2.61";
    c.DownloadURL = "https://ostrel.example/app";
    c.Status = [this] {
      std::lock_guard l(mu);
      ++statusCalls;
      return status;
    };
    c.Update = [this] { return with([&] { return update; }); };
    c.Ready = [this] { return with([&] { return ready; }); };
    c.OpenPage = [this] { with([&] { ++openPage; }); };
    c.OpenDownload = [this] { with([&] { ++openDownload; }); };
    c.InstallNow = [this] { with([&] { ++installNow; }); };
    c.StartsAtLogin = [this] { return with([&] { return startsAtLogin; }); };
    c.SetStartAtLogin = [this](bool on) {
      std::lock_guard l(mu);
      setStart.push_back(on);
      if (switchWorks) startsAtLogin = on;
      return startsAtLogin;
    };
    return c;
  }
};

}  // namespace ostrel::tray::testkit
