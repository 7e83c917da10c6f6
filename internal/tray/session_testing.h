// A private desktop session for the tray's tests: an Xvfb display, a D-Bus session bus of its
// own (no service files, so nothing is started on demand), a fake xdg-open that writes down what
// it was asked to open, and two fake desktop services on that bus that the tests read as
// oracles: a StatusNotifierWatcher (where the indicator registers its icon and menu) and a
// notification service (which records every notification and can report a click or a close).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::tray::testkit {

struct Note {
  uint32_t id = 0;
  std::string app, summary, body;
  std::vector<std::string> actions;
};

// One row of the exported menu, as the desktop's tray host sees it.
struct Row {
  int id = 0;
  std::string label, type, toggleType;
  bool enabled = true, visible = true;
  int toggleState = -1;
};

// With OSTREL_TRAY_NO_WATCHER set, the watcher is left out, as on a desktop without a tray host
// on the bus (the indicator then falls back to an XEmbed icon). With OSTREL_TRAY_LATE_BUS set,
// the session bus's address is set but nothing answers there until StartBus, as at a login
// where the program starts before the bus. With OSTREL_TRAY_REFUSE_FIRST set, the watcher
// refuses the first icon that registers.
class Session {
 public:
  // The session, started on first use; null when Xvfb or dbus-daemon can't be run (why() says).
  static Session* Get();
  static std::string why();

  // Starts the session bus and the services on it, when OSTREL_TRAY_LATE_BUS held them back.
  bool StartBus();

  // The indicator's bus name and object path once it registered (waits up to `wait`).
  std::optional<std::pair<std::string, std::string>> WaitItem(std::chrono::milliseconds wait);
  // A string property of the registered item (Title, IconName, IconThemePath, Status, Menu).
  std::string ItemProperty(const std::string& name);
  // The menu's top-level rows.
  std::vector<Row> Layout();
  // A click on a menu row, as the tray host sends it.
  void Click(int id);
  // Calls a method of the item taking the pointer's position (Activate, SecondaryActivate).
  bool Activate(const std::string& method);
  // Whether the item's bus object still answers.
  bool ItemAlive();
  // Forgets the registered item (before a new run).
  void ResetItem();

  // Notifications received so far.
  std::vector<Note> Notes();
  // Waits until at least n notifications came (up to `wait`).
  bool WaitNotes(size_t n, std::chrono::milliseconds wait);
  void EmitAction(uint32_t id, const std::string& action);
  void EmitClosed(uint32_t id);

  // What the fake xdg-open was asked to open, one address a line (see FakeXdgOpenScript).
  std::string Opened();
  // What it saw at each call (see FakeXdgOpenScript).
  std::string OpenChecks();
  // Waits until the fake xdg-open was asked for `url`.
  bool WaitOpened(const std::string& url, std::chrono::milliseconds wait);

  // Stops the X server, as a logout would.
  void KillDisplay();

  std::string Display() const { return display_; }
  std::string Folder() const { return folder_; }

  struct Impl;

 private:
  Session() = default;
  std::string display_, folder_;
  Impl* impl_ = nullptr;
};

// The script of a fake xdg-open. Each call appends one line to `opened`: what it was asked to
// open or, for a page file that sends the browser on (the program opens its own page so, to keep
// the page's token off every command line), the address the page leads to, as a browser follows
// it. Before that line it appends to `checks` "call " and its arguments, "mode " and the page
// file's mode in octal ("-" for anything else), and "cmdline " and each argument of every
// process running at that moment, one a line.
std::string FakeXdgOpenScript(const std::string& opened, const std::string& checks);

// Runs the tests of this binary that `filter` names (disabled ones included) in a child process,
// started afresh by exec from this one's environment with changes (a null value unsets the
// variable), so the child sets up GTK, a display or a session of its own. Gives the child's exit
// status, or -1 when it could not be run or did not exit.
int RunChild(const std::string& filter,
             const std::vector<std::pair<std::string, const char*>>& env);

}  // namespace ostrel::tray::testkit
