// The tray tests' private desktop session (see session_testing.h).
#include "internal/tray/session_testing.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

// Runs a virtual X display and a D-Bus daemon as child processes, plays the status icon watcher
// and the notification server on that bus, and points this process's environment at them.
// Session::Get builds all this once. A services thread then records registrations and
// notifications under Impl::mu, and the Session methods read those records or call the registered
// item over the same connection. Get has to run before GTK or the session bus is first used, since
// both find their target through the variables it sets. RunChild repeats chosen tests in a fresh
// process with a changed environment.
extern char** environ;

namespace ostrel::tray::testkit {
namespace {

// GDBus checks incoming calls against this description before it hands them to watcherCall, so the
// handler can unpack its arguments without testing their types. startServices registers
// interfaces[0], so the interface must stay first in the document.
constexpr const char* kWatcherXML = R"(<node>
<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// The input types of Notify, in this order, must match the format string with which notesCall
// unpacks them.
constexpr const char* kNotesXML = R"(<node>
<interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

// startBus puts the socket path in place of @SOCKET@. The open policy lets the fake services own
// their names and lets test clients call them.
constexpr const char* kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts a program whose one line of output on the pipe (the display number, the bus address)
// is read back; the program keeps running.
bool spawnReporting(std::vector<std::string> argv, const std::string& fdFlag, pid_t& pid,
                    std::string& line) {
  int p[2];
  if (pipe(p) != 0) return false;
  // Only the read end closes on exec. The write end has to survive it, because the program is
  // given that descriptor's number.
  fcntl(p[0], F_SETFD, FD_CLOEXEC);
  // With p[1] equal to 7, "--print-address=@FD@" becomes "--print-address=7", and a bare "@FD@"
  // becomes "7".
  for (auto& a : argv)
    if (size_t at = a.find(fdFlag); at != std::string::npos)
      a.replace(at, fdFlag.size(), std::to_string(p[1]));
  // These pointers lead into argv's own strings, so argv must not change from here until the exec.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Forked by hand rather than spawned, so the child can ask to be ended with this process
  // however it ends (a crash or a signal runs no atexit).
  pid_t parent = getpid();
  // Opened before the fork, so the child only has to duplicate it. The copies made by dup2 don't
  // inherit the close-on-exec flag and stay open in the program.
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come. A changed
    // parent id reveals that case.
    if (getppid() != parent) _exit(1);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(args[0], args.data());
    // Reached only when exec failed. The child's write end closes with it, so the parent reads end
    // of file and returns false for the empty line.
    _exit(127);
  }
  close(devnull);
  // The parent must drop its own write end, or the read below would wait forever on a child that
  // died without reporting.
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return false;
  }
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n') line += c;
  close(p[0]);
  return !line.empty();
}

// Tries each colon-separated entry of PATH. For "/a:/b" the bounds b and e are 0 and 2, then 3 and
// 5; b then becomes 6, past the size of 5, and the loop ends.
bool onPath(const char* prog) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  size_t b = 0;
  while (b <= path.size()) {
    size_t e = path.find(':', b);
    if (e == std::string::npos) e = path.size();
    std::string f = path.substr(b, e - b) + "/" + prog;
    if (access(f.c_str(), X_OK) == 0) return true;
    b = e + 1;
  }
  return false;
}

// Copies the text out and leaves the reference with the caller. Object paths count as text, which
// Layout and Click need for the item's "Menu" property; null or another type gives an empty
// string.
std::string str(GVariant* v) {
  if (!v) return {};
  std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                          g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                      ? g_variant_get_string(v, nullptr)
                      : "";
  return s;
}

}  // namespace

// State shared by the services thread, which runs the handlers, and the threads that call
// Session's methods. It is never freed, because the detached threads and the registered D-Bus
// objects keep pointers to it until the process ends.
struct Session::Impl {
  std::unique_ptr<testsupport::TempDir> tmp;
  // A value above zero means a child to end at exit; -1 means not started or, for the display,
  // already killed.
  pid_t xvfb = -1, bus = -1;
  // Filled by startBus from what the daemon prints, unless Get has set it beforehand for a bus
  // that starts late.
  std::string address;
  GMainContext* ctx = nullptr;
  GDBusConnection* conn = nullptr;
  std::mutex mu;  // guards what follows
  // Both belong to the latest registration, and an empty name means there is none. They are not
  // cleared when the item's owner leaves the bus, so ItemAlive has to ask the item itself.
  std::string itemName, itemPath;
  std::vector<Note> notes;
  // Starts at 1 because a zero id in a Notify call means "replace nothing".
  uint32_t nextId = 1;
  int refused = 0;  // registrations refused (services thread only)

  // Runs on the services thread. A later registration overwrites the earlier one, so one item is
  // known at a time; a host registration just gets an empty reply.
  static void watcherCall(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                          gpointer self) {
    auto* im = static_cast<Impl*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      // With the variable set, the first registration gets an error and is not recorded; the next
      // finds the count at 1 and goes through. The early return matters, since an invocation may
      // be answered only once.
      if (getenv("OSTREL_TRAY_REFUSE_FIRST") && im->refused++ == 0) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                   "not now");
        return;
      }
      const gchar* arg;
      g_variant_get(params, "(&s)", &arg);
      {
        std::lock_guard l(im->mu);
        // An argument that starts with a slash is an object path on the caller's own connection,
        // so the name comes from the sender. Anything else is taken as a bus name, with the item
        // at the usual path.
        if (arg[0] == '/') {
          im->itemName = sender;
          im->itemPath = arg;
        } else {
          im->itemName = arg;
          im->itemPath = "/StatusNotifierItem";
        }
      }
      g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", sender), nullptr);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // GDBus takes over the returned value. After the two tests, the list of items is the only
  // property left in the XML; it holds name and path joined, as in ":1.5/StatusNotifierItem", or
  // nothing before a registration.
  static GVariant* watcherProp(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* prop, GError**, gpointer self) {
    auto* im = static_cast<Impl*>(self);
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard l(im->mu);
    if (!im->itemName.empty())
      g_variant_builder_add(&b, "s", (im->itemName + im->itemPath).c_str());
    return g_variant_builder_end(&b);
  }

  // Runs on the services thread and keeps each Notify call for Session::Notes. A CloseNotification
  // gets an empty reply and no signal; a test that wants one sends it with EmitClosed.
  static void notesCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer self) {
    auto* im = static_cast<Impl*>(self);
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      // The "&s" strings are borrowed from params, while the iterator and the hints are owned here
      // and released below.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      Note n;
      n.app = app;
      n.summary = summary;
      n.body = body;
      // Actions arrive as a flat list of key and label, so one "default" action labelled "Open"
      // adds two entries.
      const gchar* a;
      while (g_variant_iter_next(actions, "&s", &a)) n.actions.push_back(a);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard l(im->mu);
        // A replacement keeps its id but is still appended. After notes 1 and 2, replacing 1 gives
        // a third entry with id 1, and nextId stays at 3.
        n.id = replaces ? replaces : im->nextId++;
        im->notes.push_back(n);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(ssss)", "fake-notes", "ostrel-tests", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  // Succeeds only when the bus makes this connection the name's primary owner, reply code 1. A
  // failed call or another holder of the name gives false.
  bool own(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    guint32 code;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    return code == 1;
  }

  // Connects, registers both objects and takes their names on a new thread, then waits for the
  // outcome. The thread writes conn before it sets the state under the lock, so a caller that sees
  // true can use conn.
  bool startServices() {
    ctx = g_main_context_new();
    // The thread runs for the rest of the process, past this frame, so what it signals is shared
    // with it rather than lying on this stack: the waiter may return and end the frame as soon as
    // it sees the state, before the thread's notify has finished.
    struct Ready {
      std::mutex mu;
      std::condition_variable cv;
      int state = 0;  // 1 ready, 2 failed
    };
    auto ready = std::make_shared<Ready>();
    std::thread([ready, this] {
      // GDBus delivers method calls on the context that was the thread's default at registration.
      // Without this push they would go to the global context, which this thread doesn't run.
      g_main_context_push_thread_default(ctx);
      conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      bool ok = conn != nullptr;
      if (ok) {
        static const GDBusInterfaceVTable watcherVT = {watcherCall, watcherProp, nullptr, {}};
        static const GDBusInterfaceVTable notesVT = {notesCall, nullptr, nullptr, {}};
        GDBusNodeInfo* w = g_dbus_node_info_new_for_xml(kWatcherXML, nullptr);
        GDBusNodeInfo* n = g_dbus_node_info_new_for_xml(kNotesXML, nullptr);
        // Objects are registered before the names are taken, so a client that sees a name appear
        // finds its object there. OSTREL_TRAY_NO_WATCHER leaves the watcher's name unowned and the
        // rest in place.
        ok =
            g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", w->interfaces[0],
                                              &watcherVT, this, nullptr, nullptr) &&
            g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications",
                                              n->interfaces[0], &notesVT, this, nullptr, nullptr) &&
            (getenv("OSTREL_TRAY_NO_WATCHER") || own("org.kde.StatusNotifierWatcher")) &&
            own("org.freedesktop.Notifications");
        // The registrations hold their own references to the interface descriptions, so these can
        // go.
        g_dbus_node_info_unref(w);
        g_dbus_node_info_unref(n);
      }
      {
        std::lock_guard l(ready->mu);
        ready->state = ok ? 1 : 2;
      }
      ready->cv.notify_all();
      // Calls that arrived since the registration wait in ctx and are served once the loop runs.
      GMainLoop* loop = g_main_loop_new(ctx, FALSE);
      g_main_loop_run(loop);  // for the rest of the process
    }).detach();
    std::unique_lock l(ready->mu);
    ready->cv.wait(l, [&] { return ready->state != 0; });
    return ready->state == 1;
  }

  // Starts the session bus and the fake services on it; gives why not, or empty.
  std::string startBus() {
    std::string conf = kBusConfig;
    // 8 is the length of "@SOCKET@". The path is the one Get announces for a late bus.
    conf.replace(conf.find("@SOCKET@"), 8, tmp->Join("bus"));
    testsupport::WriteFile(tmp->Join("bus.conf"), conf);
    std::string printed;
    // With --nofork the daemon stays the process whose id is stored in bus, so the exit handler
    // can signal it and wait for it.
    if (!spawnReporting({"dbus-daemon", "--nofork", "--config-file=" + tmp->Join("bus.conf"),
                         "--print-address=@FD@"},
                        "@FD@", bus, printed))
      return "dbus-daemon didn't start";
    // An address set earlier is already in the environment and must stay; the printed one is used
    // only when none was set.
    if (address.empty()) address = printed;
    if (!startServices()) return "the fake desktop services couldn't take their names on the bus";
    return "";
  }

  // Blocks the calling thread for up to 5 seconds. An error, a timeout or a reply of another type
  // than asked gives null; otherwise the caller owns the result. A null reply type accepts
  // whatever comes.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface,
                 const char* method, GVariant* params, const char* reply) {
    return g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), iface, method, params,
                                       reply ? G_VARIANT_TYPE(reply) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
};

namespace {
std::string g_why;
// Stays null until Get has finished every step, so null tells callers to look at why().
Session* g_session = nullptr;
}  // namespace

std::string Session::why() { return g_why; }

bool Session::StartBus() {
  // Does nothing when Get started the bus itself; the work below is for a session made with
  // OSTREL_TRAY_LATE_BUS.
  if (impl_->bus > 0) return true;
  // Started from a thread that lives as long as the process: the bus is asked to end with the
  // thread that started it, which must not be a test's passing thread.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string why;
  };
  auto w = std::make_shared<Wait>();
  std::thread([w, im = impl_] {
    std::string why = im->startBus();
    {
      std::lock_guard l(w->mu);
      w->why = why;
      w->done = true;
      w->cv.notify_all();
    }
    for (;;) pause();
  }).detach();
  std::unique_lock l(w->mu);
  w->cv.wait(l, [&] { return w->done; });
  // Reported from the calling thread rather than the starter's, so that it counts against the
  // running test.
  if (!w->why.empty()) ADD_FAILURE() << w->why;
  return w->why.empty();
}

// Builds the session on the first call and gives the same pointer afterwards. A step that fails
// sets g_why and returns normally, which completes the once flag: later calls return null without
// trying again.
Session* Session::Get() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* prog : {"Xvfb", "dbus-daemon"}) {
      if (!onPath(prog)) {
        g_why = std::string(prog) + " is not installed (scripts/install-deps installs it)";
        return;
      }
    }
    auto* s = new Session();
    auto* im = new Impl();
    s->impl_ = im;
    im->tmp = std::make_unique<testsupport::TempDir>();
    s->folder_ = im->tmp->Path();
    std::string num;
    // Xvfb picks a free display number itself and reports it, so parallel runs don't collide. A
    // report of "99" becomes display ":99".
    if (!spawnReporting(
            {"Xvfb", "-displayfd", "@FD@", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
            "@FD@", im->xvfb, num)) {
      g_why = "Xvfb didn't start";
      return;
    }
    s->display_ = ":" + num;
    if (getenv("OSTREL_TRAY_LATE_BUS")) {
      // The bus's address is known, but nothing listens there until StartBus.
      im->address = "unix:path=" + im->tmp->Join("bus");
    } else if (std::string why = im->startBus(); !why.empty()) {
      g_why = why;
      return;
    }
    std::string bin = testsupport::MakeDir(im->tmp->Join("bin"));
    std::string opened = im->tmp->Join("opened");
    testsupport::WriteFile(bin + "/xdg-open",
                           FakeXdgOpenScript(opened, im->tmp->Join("open-checks")));
    chmod((bin + "/xdg-open").c_str(), 0755);
    std::string run = testsupport::MakeDir(im->tmp->Join("run"));
    // The runtime directory is expected to be accessible to its owner alone.
    chmod(run.c_str(), 0700);
    setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
    setenv("DISPLAY", s->display_.c_str(), 1);
    // Otherwise GTK could choose the developer's Wayland desktop over the virtual X display.
    unsetenv("WAYLAND_DISPLAY");
    setenv("DBUS_SESSION_BUS_ADDRESS", im->address.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to look for
    setenv("GTK_A11Y", "none", 1);
    // Set before the exit handler is registered, because that handler captures nothing and reaches
    // the session through this pointer.
    g_session = s;
    atexit([] {
      Impl* im = g_session->impl_;
      // The process's shared session-bus connection (libnotify's, the indicator's) would raise
      // SIGTERM when the bus goes away under it.
      if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(c, FALSE);
        g_object_unref(c);
      }
      if (im->conn) g_dbus_connection_set_exit_on_close(im->conn, FALSE);
      // Each child is waited for before the folder goes, since the bus has its socket there.
      for (pid_t p : {im->bus, im->xvfb}) {
        if (p > 0) {
          kill(p, SIGTERM);
          waitpid(p, nullptr, 0);
        }
      }
      testsupport::RemoveAll(im->tmp->Path());
    });
  });
  return g_session;
}

// Copies name and path under one lock, so the pair comes from the same registration. The item
// methods below pass a wait of zero: they work on an item that has registered already.
std::optional<std::pair<std::string, std::string>> Session::WaitItem(
    std::chrono::milliseconds wait) {
  std::pair<std::string, std::string> out;
  bool ok = testsupport::Eventually(
      [&] {
        std::lock_guard l(impl_->mu);
        out = {impl_->itemName, impl_->itemPath};
        return !out.first.empty();
      },
      wait);
  if (!ok) return std::nullopt;
  return out;
}

// Forgets the record, so the next WaitItem sees only a new registration. The item itself is not
// told.
void Session::ResetItem() {
  std::lock_guard l(impl_->mu);
  impl_->itemName.clear();
  impl_->itemPath.clear();
}

// Gives an empty string for no item, a failed call or a property that isn't text, so the caller
// can't tell these apart.
std::string Session::ItemProperty(const std::string& name) {
  auto item = WaitItem(std::chrono::milliseconds(0));
  if (!item) return {};
  GVariant* r =
      impl_->call(item->first, item->second, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!r) return {};
  GVariant* v;
  g_variant_get(r, "(v)", &v);
  std::string s = str(v);
  g_variant_unref(v);
  g_variant_unref(r);
  return s;
}

// Asks for "Id" only to see whether an answer comes; its value is ignored. An item whose process
// is gone gives an error and counts as not alive.
bool Session::ItemAlive() {
  auto item = WaitItem(std::chrono::milliseconds(0));
  if (!item) return false;
  GVariant* r = impl_->call(item->first, item->second, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), "(v)");
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// Lists the menu's top level as the item exports it over D-Bus. An empty result means there is no
// item, no menu path or no answer.
std::vector<Row> Session::Layout() {
  std::vector<Row> rows;
  auto item = WaitItem(std::chrono::milliseconds(0));
  if (!item) return rows;
  std::string menu = ItemProperty("Menu");
  if (menu.empty()) return rows;
  const gchar* none[] = {nullptr};
  // Parent 0 is the root, depth 1 stops at its direct children, and the empty name list asks for
  // all properties.
  GVariant* r = impl_->call(item->first, menu, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, 1, none), "(u(ia{sv}av))");
  if (!r) return rows;
  guint32 rev;
  GVariant* root;
  g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
  // The root is a triple of id, properties and children, so index 2 is the children. Each child is
  // boxed in a variant and has to be unwrapped before it is read.
  GVariant* kids = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
    GVariant* boxed = g_variant_get_child_value(kids, i);
    GVariant* kid = g_variant_get_variant(boxed);
    Row row;
    GVariant* props;
    GVariant* sub;
    g_variant_get(kid, "(i@a{sv}@av)", &row.id, &props, &sub);
    GVariantIter it;
    g_variant_iter_init(&it, props);
    const gchar* key;
    GVariant* val;
    while (g_variant_iter_next(&it, "{&sv}", &key, &val)) {
      std::string k = key;
      // A property the menu doesn't send leaves the Row's own default in place.
      if (k == "label") row.label = str(val);
      if (k == "type") row.type = str(val);
      if (k == "toggle-type") row.toggleType = str(val);
      if (k == "enabled") row.enabled = g_variant_get_boolean(val);
      if (k == "visible") row.visible = g_variant_get_boolean(val);
      if (k == "toggle-state") row.toggleState = g_variant_get_int32(val);
      g_variant_unref(val);
    }
    rows.push_back(row);
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(kid);
    g_variant_unref(boxed);
  }
  g_variant_unref(kids);
  g_variant_unref(root);
  g_variant_unref(r);
  return rows;
}

// Takes the id of a Row from Layout. A missing item or a failed call passes silently, so a test
// has to check the click's effect.
void Session::Click(int id) {
  auto item = WaitItem(std::chrono::milliseconds(0));
  if (!item) return;
  std::string menu = ItemProperty("Menu");
  GVariant* r =
      impl_->call(item->first, menu, "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r) g_variant_unref(r);
}

// The method named must take two integers, a screen position. True means the item answered without
// an error.
bool Session::Activate(const std::string& method) {
  auto item = WaitItem(std::chrono::milliseconds(0));
  if (!item) return false;
  GVariant* r = impl_->call(item->first, item->second, "org.kde.StatusNotifierItem", method.c_str(),
                            g_variant_new("(ii)", 10, 10), nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

std::vector<Note> Session::Notes() {
  std::lock_guard l(impl_->mu);
  return impl_->notes;
}

// Counts from the start of the session, as the list is never cleared. A test that follows others
// must add the earlier size to the number it expects.
bool Session::WaitNotes(size_t n, std::chrono::milliseconds wait) {
  return testsupport::Eventually([&] { return Notes().size() >= n; }, wait);
}

// Plays a click on a notification: the id is the one notesCall returned for it. The flush sends
// the signal before this returns.
void Session::EmitAction(uint32_t id, const std::string& action) {
  g_dbus_connection_emit_signal(impl_->conn, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", id, action.c_str()), nullptr);
  g_dbus_connection_flush_sync(impl_->conn, nullptr, nullptr);
}

// Reason 2 means the user dismissed the notification. The recorded note stays in the list.
void Session::EmitClosed(uint32_t id) {
  g_dbus_connection_emit_signal(impl_->conn, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "NotificationClosed",
                                g_variant_new("(uu)", id, 2u), nullptr);
  g_dbus_connection_flush_sync(impl_->conn, nullptr, nullptr);
}

// SIGKILL leaves the server no time to close its connections in order. The id is reset so that
// neither a second call nor the exit handler signals a process that is already reaped.
void Session::KillDisplay() {
  if (impl_->xvfb > 0) {
    kill(impl_->xvfb, SIGKILL);
    waitpid(impl_->xvfb, nullptr, 0);
    impl_->xvfb = -1;
  }
}

std::string Session::Opened() {
  // Must be the path Get wrote into the script. No file yet means nothing has been opened, which
  // reads as empty.
  std::string path = folder_ + "/opened";
  if (!testsupport::Exists(path)) return {};
  return testsupport::ReadFile(path);
}

std::string Session::OpenChecks() {
  std::string path = folder_ + "/open-checks";
  if (!testsupport::Exists(path)) return {};
  return testsupport::ReadFile(path);
}

// If the first argument is a file holding a refresh page, the script takes the target from the
// page, so a=1&amp;b=2 there is logged as a=1&b=2, and notes the file's mode. Otherwise the
// arguments are the target and the mode is "-". The checks also get the command lines of the
// running processes. The target is written last, so once WaitOpened sees it, its checks are
// complete. Both paths sit in single quotes and must not contain one.
std::string FakeXdgOpenScript(const std::string& opened, const std::string& checks) {
  return "#!/bin/sh\n"
         "a=\"$*\"\n"
         "to=\n"
         "mode=-\n"
         "if [ -f \"$1\" ]; then\n"
         "  to=$(sed -n "
         "'s/.*<meta http-equiv=\"refresh\" content=\"0; url=\\([^\"]*\\)\">.*/\\1/p' "
         "\"$1\" | sed 's/&amp;/\\&/g')\n"
         "  [ -n \"$to\" ] && mode=$(stat -c %a \"$1\")\n"
         "fi\n"
         "[ -n \"$to\" ] || to=\"$a\"\n"
         "{\n"
         "  printf 'call %s\\nmode %s\\n' \"$a\" \"$mode\"\n"
         "  cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\000' '\\n' | sed 's/^/cmdline /'\n"
         "} >> '" +
         checks +
         "'\n"
         "printf '%s\\n' \"$to\" >> '" +
         opened + "'\n";
}

bool Session::WaitOpened(const std::string& url, std::chrono::milliseconds wait) {
  // The newline makes the match end where the logged line ends, so a longer address that merely
  // begins with url doesn't count.
  return testsupport::Eventually([&] { return Opened().find(url + "\n") != std::string::npos; },
                                 wait);
}

// Runs this test program again with the given filter and returns its exit code: 127 if it couldn't
// be started, -1 if the fork or the wait failed or a signal ended it. In env, a null value removes
// the variable.
int RunChild(const std::string& filter,
             const std::vector<std::pair<std::string, const char*>>& env) {
  // Everything is made before the fork: only exec runs in the child.
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool keep = true;
    // The "=" is part of the comparison, so overriding DISPLAY leaves a variable such as DISPLAY_X
    // alone.
    for (const auto& [name, value] : env)
      if (v.rfind(name + "=", 0) == 0) keep = false;
    if (keep) vars.push_back(v);
  }
  for (const auto& [name, value] : env)
    if (value) vars.push_back(name + "=" + value);
  // Points into vars, which must not grow after this.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // The child is still this program until the exec, so the link leads to the same binary. Disabled
  // tests are included, so a test meant only for a child can be disabled in ordinary runs.
  std::string self = "/proc/self/exe", f = "--gtest_filter=" + filter,
              disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), f.data(), disabled.data(), nullptr};
  // The services thread may hold a lock, such as the allocator's, at the moment of the fork, and
  // in the child nobody would release it.
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  int status = 0;
  // A signal that interrupts the wait doesn't end it; any other error does.
  while (waitpid(pid, &status, 0) != pid)
    if (errno != EINTR) return -1;
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace ostrel::tray::testkit
