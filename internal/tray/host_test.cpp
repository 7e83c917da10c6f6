// Whether the desktop has a tray host, asked of the private session of session_testing.h: with its
// StatusNotifierWatcher, and in a child whose session has none (as on stock GNOME).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "internal/tray/session_testing.h"
#include "internal/tray/tray.h"

namespace ostrel::tray {
namespace {

using namespace std::chrono_literals;
using testkit::RunChild;
using testkit::Session;

TEST(TrayHost, FoundOnTheSessionBus) {
  if (!Session::Get()) GTEST_SKIP() << Session::why();
  EXPECT_TRUE(WaitForHost(base::Context::Background(), 30s));
}

TEST(TrayHost, DISABLED_NoneChild) {
  if (!std::getenv("OSTREL_TRAY_NO_WATCHER")) GTEST_SKIP() << "runs only as TrayHost.None's child";
  if (!Session::Get()) GTEST_SKIP() << Session::why();
  EXPECT_FALSE(WaitForHost(base::Context::Background(), 1s));
  // An ended context ends the wait, with no host found.
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(WaitForHost(ctx, 60s));
}

TEST(TrayHost, None) {
  if (!Session::Get()) GTEST_SKIP() << Session::why();
  EXPECT_EQ(RunChild("TrayHost.DISABLED_NoneChild", {{"DISPLAY", nullptr},
                                                     {"DBUS_SESSION_BUS_ADDRESS", nullptr},
                                                     {"OSTREL_TRAY_NO_WATCHER", "1"}}),
            0);
}

TEST(TrayHost, DISABLED_NoBusChild) {
  if (!std::getenv("OSTREL_TRAY_NO_BUS")) GTEST_SKIP() << "runs only as TrayHost.NoBus's child";
  EXPECT_FALSE(WaitForHost(base::Context::Background(), 1s));
}

TEST(TrayHost, NoBus) {
  EXPECT_EQ(RunChild("TrayHost.DISABLED_NoBusChild",
                     {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                      {"OSTREL_TRAY_NO_BUS", "1"}}),
            0);
}

}  // namespace
}  // namespace ostrel::tray
