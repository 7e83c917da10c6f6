// The menu model and the loop that keeps it up to date and acts on its clicks.
#include <chrono>
#include <string>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/platform/services.h"
#include "internal/tray/tray_internal.h"

namespace ostrel::tray::detail {
namespace {

template <class F>
auto call(const F& f) {
  using R = decltype(f());
  if (!f) return R{};
  return f();
}

}  // namespace

const Item& Menu::Get(ItemId id) const {
  for (const Item& it : items)
    if (it.id == id) return it;
  return items.front();  // every menu built by initialMenu has every item
}

Item& Menu::Get(ItemId id) { return const_cast<Item&>(static_cast<const Menu&>(*this).Get(id)); }

Menu initialMenu(const Config& cfg) {
  Menu m;
  m.tooltip = std::string(kAppName) + " " + cfg.Version;
  m.items = {
      {.id = ItemId::Status, .title = std::string(kStarting), .enabled = false},
      {.id = ItemId::Version, .title = "Version " + cfg.Version, .enabled = false},
      {.id = ItemId::Open, .title = std::string(kOpenTitle), .tooltip = std::string(kOpenTip)},
      {.id = ItemId::Update,
       .title = std::string(kDownloadTitle),
       .tooltip = "Opens the download page on " + siteName(cfg.DownloadURL),
       .visible = false},
      {.id = ItemId::Separator, .separator = true},
      {.id = ItemId::StartAtLogin,
       .title = platform::LocalWording("Start with Windows"),
       .checkable = true,
       .checked = call(cfg.StartsAtLogin)},
      {.id = ItemId::Quit, .title = std::string(kQuitTitle), .tooltip = std::string(kQuitTip)},
  };
  return m;
}

Loop::Loop(const Config& cfg, Hooks hooks)
    : cfg_(cfg), hooks_(std::move(hooks)), menu_(initialMenu(cfg)) {}

void Loop::Post(Event e) {
  {
    base::MutexLock lock(queue_->mu);
    queue_->events.push_back(e);
  }
  queue_->cv.NotifyAll();
}

Menu Loop::Snapshot() const {
  base::MutexLock lock(mu_);
  return menu_;
}

void Loop::refresh() {
  // The hooks run without the lock: they may take the application's own locks.
  std::string status = call(cfg_.Status);
  std::string ready = call(cfg_.Ready);
  std::string update = ready.empty() ? call(cfg_.Update) : std::string();
  std::string readyToAnnounce, updateToAnnounce;
  Menu shown;
  {
    base::MutexLock lock(mu_);
    menu_.Get(ItemId::Status).title = status;
    Item& up = menu_.Get(ItemId::Update);
    if (!ready.empty()) {
      up.title = "Install version " + ready + " now (restarts Ostrel)";
      up.visible = true;
      if (ready != announced_) announced_ = readyToAnnounce = ready;
    } else if (!update.empty()) {
      up.title = "Download version " + update;
      up.visible = true;
      if (update != announced_) announced_ = updateToAnnounce = update;
    } else {
      up.visible = false;
    }
    shown = menu_;
  }
  // A notification that can't be shown is not reported: the menu item offers the same.
  if (hooks_.notify && !readyToAnnounce.empty()) (void)notifyReady(hooks_.notify, readyToAnnounce);
  if (hooks_.notify && !updateToAnnounce.empty())
    (void)notifyUpdate(hooks_.notify, updateToAnnounce, cfg_.DownloadURL);
  // Shown once the whole refresh is done, notifications included.
  if (hooks_.show) hooks_.show(shown);
}

void Loop::act(Event e) {
  switch (e) {
    case Event::Tick:
    case Event::Quit:
      return;
    case Event::StartAtLogin: {
      bool checked;
      {
        base::MutexLock lock(mu_);
        checked = menu_.Get(ItemId::StartAtLogin).checked;
      }
      // The mark shows what the switch achieved, not what was asked: a switch that failed
      // leaves it as it was. The hook reports its own failures.
      bool now = cfg_.SetStartAtLogin ? cfg_.SetStartAtLogin(!checked) : checked;
      base::MutexLock lock(mu_);
      menu_.Get(ItemId::StartAtLogin).checked = now;
      return;
    }
    case Event::Update:
      // The download may have finished since the item was last refreshed.
      if (!call(cfg_.Ready).empty()) {
        if (cfg_.InstallNow) cfg_.InstallNow();
      } else if (cfg_.OpenDownload) {
        cfg_.OpenDownload();
      }
      return;
    case Event::Open:
      if (cfg_.OpenPage) cfg_.OpenPage();
      return;
  }
}

void Loop::Run(const base::Context& ctx) {
  auto q = queue_;
  auto onEnd = ctx.OnDone([q] {
    {
      base::MutexLock lock(q->mu);
      q->ended = true;
    }
    q->cv.NotifyAll();
  });
  refresh();
  auto next = std::chrono::steady_clock::now() + hooks_.tick;
  for (;;) {
    Event e = Event::Tick;
    {
      base::UniqueLock lock(q->mu);
      while (!q->ended && q->events.empty() && q->cv.WaitUntil(lock, next)) {
      }
      if (q->ended) break;
      bool woke = !q->events.empty();
      if (woke) {
        e = q->events.front();
        q->events.pop_front();
      }
    }
    if (e == Event::Quit) break;
    if (e == Event::Tick) {
      // Like a ticker that drops the ticks it couldn't deliver while a hook ran long.
      auto now = std::chrono::steady_clock::now();
      next += hooks_.tick;
      if (next <= now) next = now + hooks_.tick;
    }
    act(e);
    refresh();
  }
  if (hooks_.quit) hooks_.quit();
}

}  // namespace ostrel::tray::detail
