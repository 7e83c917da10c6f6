// The local status page (package ui): one HTML page on the loopback interface that shows how the
// install, every WoW account, the coached duels (each with a fight chart), the activity counters
// and the settings stand, plus a link-code page and a sign-in code page. The tray instance starts
// it once and opens its address (URL) in the user's browser.
//
//   ui::Config cfg{.Backend = &app, .Settings = ..., .SaveSettings = ..., .SiteOrigin = site};
//   auto srv = ui::Server::Start(std::move(cfg));   // Result<std::unique_ptr<Server>>
//   write (*srv)->URL() to page.txt; ... (*srv)->Close();
//
// Every request passes a guard first: the Host header must be exactly "127.0.0.1:<port>", a POST
// must carry the page's own Origin and the token in its urlencoded body (never the query), a GET
// carries the token in its query; tokens are compared in constant time; bodies are capped at
// 64 KiB. Every answer carries a Content-Security-Policy that loads nothing from elsewhere,
// X-Frame-Options DENY, a same-origin Referrer-Policy and Cache-Control no-store. Pages are
// rendered completely before anything is sent: a template failure answers 500 with a short text.
//
// Everything shown comes from one Backend::Status snapshot and Config::Settings; everything done
// goes through the Backend and the Config hooks. The templates are built into the program and
// parsed once (ParseTemplates, also run by Start); they are read-only afterwards.
//
// Threads: each connection is served on its own thread, so Backend calls and the Config hooks run
// beside each other and must be safe for that. Each sign-in started from the page gets a waiter
// thread (at most 20 minutes); Close stops the server, ends the waiters and joins every thread,
// so the Backend and the hooks must outlive the Server only until Close returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/desktop/status/status.h"
#include "internal/protocol/api.h"
#include "internal/settings/settings.h"

namespace ostrel::ui {

// What the page needs of the application object.
class Backend {
 public:
  virtual ~Backend() = default;
  // A one-off link code for the account; apiclient::ErrSignInFirst (in the chain) when the
  // account must sign in first.
  virtual base::Result<protocol::LinkCodeResponse> Link(const base::Context& ctx,
                                                        const std::string& account) = 0;
  // Reports the coaching tip at the finding's index on the duel's card; desktop::ErrTipGone when
  // that card or finding is no longer shown.
  virtual base::Result<void> ReportTip(const base::Context& ctx, const std::string& duelID,
                                       int64_t finding, const std::string& rule,
                                       const std::string& text) = 0;
  // Registers the account's key and opens a sign-in on the server.
  virtual base::Result<protocol::AppLoginResponse> StartLogin(const base::Context& ctx,
                                                              const std::string& account) = 0;
  // The status snapshot, by value.
  virtual desktop::Status Status() = 0;
  // Polls the sign-in every interval until it is approved (the user's name), refused or expired,
  // or the context ends.
  virtual base::Result<std::string> WaitLogin(const base::Context& ctx, const std::string& account,
                                              const std::string& id,
                                              std::chrono::nanoseconds interval) = 0;
};

// The page's configuration, filled by the shell.
struct Config {
  // The application object; required. Not owned.
  ui::Backend* Backend = nullptr;
  // The current in-memory settings; required.
  std::function<settings::Settings()> Settings;
  // Saves the settings file and applies start-at-login; gives whether a restart is needed.
  std::function<base::Result<bool>(const settings::Settings&)> SaveSettings;
  // The client folder a typed folder points to, or empty (wowpath::Resolve); may be absent.
  std::function<std::string(const std::string&)> ResolveGameDir;
  // Null means standard error.
  std::shared_ptr<const base::Logger> Logger;
  // The service's site as scheme "://" host, no path.
  std::string SiteOrigin;
  // The parent of the sign-in waiters; absent means a context that never ends.
  std::optional<base::Context> Background;
};

// One request as the guard and the router see it (the HTTP layer fills it; tests make their own).
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the raw request target: path, then "?" and the query when there is one
  std::vector<std::pair<std::string, std::string>> headers;  // names in any letter case
  std::string body;
  // Ends when the client went away or the server closes; handlers pass it to the Backend.
  base::Context ctx = base::Context::Background();
};

// One complete answer.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string contentType;
  std::string body;
};

// The largest request body taken (larger ones are refused with 413).
inline constexpr size_t kMaxBody = 64 * 1024;

class Server {
 public:
  // Starts the page server on 127.0.0.1 with a port the system chooses. Fails with
  // "SiteOrigin must be scheme://host" for a site that is not http(s)://host, when the Backend
  // or the Settings hook is missing, the templates don't parse, no random token can be made or
  // the port can't be opened.
  static base::Result<std::unique_ptr<Server>> Start(Config cfg);

  ~Server();  // runs Close when it wasn't
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops listening at once, lets open requests finish for up to 2 s (then ends their contexts),
  // ends the sign-in waiters and joins every thread. The error tells when the grace time ran
  // out. Further calls do nothing.
  base::Result<void> Close();

  // "http://127.0.0.1:<port>/?t=<token>": the page's full address.
  std::string URL() const;
  // "127.0.0.1:<port>".
  const std::string& Addr() const;

  // The router wrapped in the guard: the whole answer to one request.
  Answer Handle(const Request& req);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses the built-in templates once (Start calls it too); an error names the template.
base::Result<void> ParseTemplates();

}  // namespace ostrel::ui
