// The page server's state, shared by the guard and HTTP layer (server.cpp) and the handlers
// (handlers.cpp).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/ui/ui.h"
#include "internal/ui/ui_internal.h"

namespace httplib {
class Server;
}

namespace ostrel::ui {

namespace detail {
class Connections;
}

struct Server::Impl {
  Config cfg;
  std::shared_ptr<const base::Logger> log;
  std::string token;  // 32 characters of unpadded URL-safe base64
  std::string addr;   // "127.0.0.1:<port>"
  std::string csp;    // the Content-Security-Policy value

  // Ends the requests still running when Close's grace time is over.
  base::Context requests = base::Context::Background().WithCancel();
  // The sign-in waiters' parent: Config::Background, ended at Close too.
  base::Context waiters = base::Context::Background().WithCancel();

  // Parses and answers each request that conns has read whole; conns is declared after it, so
  // its threads end before it goes.
  std::unique_ptr<httplib::Server> http;
  std::unique_ptr<detail::Connections> conns;

  // One sign-in waiter thread; done is set as its last step.
  struct Waiter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex mu;  // a leaf lock, never held across a Backend call
  std::vector<Waiter> waiterList GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;

  // The guard, then the router. bodyCut: the HTTP layer kept only the first kMaxBody bytes of a
  // longer body.
  Answer handle(const Request& req, bool bodyCut = false);
  Answer route(const Request& req, std::string_view path, const detail::Values& query,
               const detail::Values& form);

  // Handlers.
  Answer handleHome(const Request& req, const detail::Values& query);
  Answer handleSignIn(const Request& req, const detail::Values& form);
  Answer handleLink(const Request& req, const detail::Values& form);
  Answer handleSettings(const Request& req, const detail::Values& form);
  Answer handleReportTip(const Request& req, const detail::Values& form);

  // The home page's data with a notice and a problem.
  detail::homeData homeData(std::string notice, std::string problem);
  Answer home(const detail::homeData& d);
  Answer homeWith(std::string notice, std::string problem);
  Answer render(detail::Page page, bool refresh,
                const std::function<void(ctemplate::TemplateDictionary&)>& fill);

  void startWaiter(const std::string& account, const std::string& id);
  void joinWaiters();
};

// A complete plain-text answer: the text and a line end.
Answer plainAnswer(int status, std::string_view text);
// A 303 See Other to the address.
Answer seeOther(const std::string& location);

}  // namespace ostrel::ui
