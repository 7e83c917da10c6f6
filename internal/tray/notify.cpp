// Desktop notifications through libnotify. Every libnotify call runs on one thread that owns a
// GLib main context of its own for the rest of the process: libnotify keeps one D-Bus proxy for
// the process, and its signals (a click, a close) are delivered on the context that was current
// where that proxy was made, so making it there means clicks are served whether or not the tray's
// GTK loop runs, and no libnotify state is ever touched from two threads at once.
#include <libnotify/notify.h>

#include <deque>
#include <future>
#include <string>
#include <thread>

#include "internal/platform/services.h"
#include "internal/tray/tray_internal.h"

namespace ostrel::tray {
namespace {

// Notifications kept alive so their click can still be served; the oldest beyond this many is
// let go (its click then does nothing). A notification leaves the list when it is closed.
constexpr size_t kMaxOpen = 64;

class NotifyThread {
 public:
  static NotifyThread& Get() {
    // Never destroyed: its thread serves clicks until the process ends.
    static NotifyThread* n = new NotifyThread();
    return *n;
  }

  base::Result<void> Show(std::string title, std::string body, std::string url) {
    struct Job {
      NotifyThread* self;
      std::string title, body, url;
      std::promise<base::Result<void>> done;
    };
    auto* job = new Job{this, std::move(title), std::move(body), std::move(url), {}};
    auto result = job->done.get_future();
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          j->done.set_value(j->self->show(j->title, j->body, j->url));
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<Job*>(p); });
    return result.get();
  }

 private:
  NotifyThread() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
    }).detach();
  }

  // On the notifier's thread.
  base::Result<void> show(const std::string& title, const std::string& body,
                          const std::string& url) {
    if (!notify_is_initted() && !notify_init(std::string(detail::kAppName).c_str()))
      return base::Failf("notification: can't set up libnotify");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_set_timeout(n, NOTIFY_EXPIRES_DEFAULT);
    if (!url.empty()) {
      // "default" is the action a click on the notification's body invokes.
      notify_notification_add_action(
          n, "default", "Open",
          [](NotifyNotification*, char*, gpointer u) {
            // Nothing to report to: the click came from the desktop, not from a caller.
            (void)platform::OpenBrowser(static_cast<const char*>(u));
          },
          g_strdup(url.c_str()), g_free);
    }
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
      std::string text = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      g_object_unref(n);
      return base::Failf("notification: {}", text);
    }
    g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* c, gpointer self) {
                       static_cast<NotifyThread*>(self)->release(c);
                     }),
                     this);
    open_.push_back(n);
    if (open_.size() > kMaxOpen) {
      NotifyNotification* old = open_.front();
      open_.pop_front();
      g_object_unref(old);
    }
    return {};
  }

  void release(NotifyNotification* n) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == n) {
        open_.erase(it);
        // Not from inside its own signal: libnotify still uses the object after emitting.
        GSource* later = g_idle_source_new();
        g_source_set_callback(
            later,
            [](gpointer p) -> gboolean {
              g_object_unref(p);
              return G_SOURCE_REMOVE;
            },
            n, nullptr);
        g_source_attach(later, ctx_);
        g_source_unref(later);
        return;
      }
    }
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::deque<NotifyNotification*> open_;  // notifier thread only
};

}  // namespace

namespace detail {

base::Result<void> notifyDesktop(std::string_view title, std::string_view body,
                                 std::string_view url) {
  return NotifyThread::Get().Show(clean(title), clean(body), std::string(url));
}

}  // namespace detail

}  // namespace ostrel::tray
