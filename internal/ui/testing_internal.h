// For the package's tests: a fake Backend that records every call, sample snapshots, a page
// server started on it, and headless Chromium run from its command line.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/ui/ui.h"

namespace ostrel::ui::testing {

struct FakeBackend : Backend {
  std::mutex mu;
  desktop::Status status;
  std::optional<base::Error> linkErr, tipErr, loginErr;
  protocol::LinkCodeResponse link{"ABCD-1234", 1700003600};
  protocol::AppLoginResponse login{"login-id 1", "", 1700003600, "WXYZ"};
  std::vector<std::string> calls;  // "Link acc", "ReportTip duel 2 rule text", ...
  int waits = 0;
  int statusCalls = 0;  // snapshots taken: one per page drawn

  int StatusCalls() {
    std::lock_guard l(mu);
    return statusCalls;
  }

  void note(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  base::Result<protocol::LinkCodeResponse> Link(const base::Context&,
                                                const std::string& account) override {
    note("Link " + account);
    if (linkErr) return base::Fail(*linkErr);
    return link;
  }
  base::Result<void> ReportTip(const base::Context&, const std::string& duel, int64_t finding,
                               const std::string& rule, const std::string& text) override {
    note("ReportTip " + duel + " " + std::to_string(finding) + " " + rule + " " + text);
    if (tipErr) return base::Fail(*tipErr);
    return {};
  }
  base::Result<protocol::AppLoginResponse> StartLogin(const base::Context&,
                                                      const std::string& account) override {
    note("StartLogin " + account);
    if (loginErr) return base::Fail(*loginErr);
    return login;
  }
  desktop::Status Status() override {
    std::lock_guard l(mu);
    ++statusCalls;
    return status;
  }
  base::Result<std::string> WaitLogin(const base::Context& ctx, const std::string& account,
                                      const std::string& id,
                                      std::chrono::nanoseconds interval) override {
    note("WaitLogin " + account + " " + id + " " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count()));
    ctx.Sleep(std::chrono::hours(1));  // until the waiter's context ends
    return base::Fail(ctx.Err().value_or(base::Error("ended")));
  }
};

// A duel card with a chart: health both ways, control on both sides, uses and findings.
desktop::DuelCard SampleDuel(std::string id, std::string character, std::string opponent,
                             base::WallTime start);
// A snapshot with the given number of accounts (each with characters) and duel cards.
desktop::Status SampleStatus(int accounts, int charactersEach, int duels);

// A page server on a FakeBackend with settings kept in memory.
struct Page {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<base::CaptureSink> logs = std::make_shared<base::CaptureSink>();
  std::mutex mu;
  settings::Settings current = settings::Defaults();
  std::vector<settings::Settings> saved;
  bool restartNeeded = false;
  std::optional<base::Error> saveErr;
  std::unique_ptr<Server> server;

  explicit Page(std::string site = "https://ostrel.example");
  ~Page();
  // A request with the right Host (and, for POST, Origin, form type and token in the body).
  Request Get(const std::string& target) const;
  Request Post(const std::string& path, const std::string& body) const;
  std::string Token() const;
  std::vector<settings::Settings> Saved();
};

// The Answer's header value, or empty.
std::string HeaderOf(const Answer& a, std::string_view name);

// Headless Chromium with a fresh profile: the page's DOM after its scripts ran (--dump-dom), or
// a screenshot written to path. Nothing when the browser can't be started (the reason in *why).
std::optional<std::string> DumpDOM(const std::string& url, std::string* why);
bool Screenshot(const std::string& url, const std::string& path, int width, int height,
                std::string* why);

}  // namespace ostrel::ui::testing
