// For the process tests: headless Chromium driven over its DevTools protocol, the way a user
// drives a browser: load a page, read its DOM, tick boxes and press buttons, wait for the page the
// form's answer leads to. The protocol runs over a pipe (--remote-debugging-pipe: commands on
// the child's fd 3, answers and events on its fd 4, each message JSON ended by a NUL byte), so no
// port is opened and nothing but the test talks to the browser.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::cmd::proctest {

class Browser {
 public:
  // Starts Chromium with a fresh profile and attaches to its page. Nothing, with the reason in
  // *why, when it can't be started or doesn't answer.
  static std::unique_ptr<Browser> Start(std::string* why);
  ~Browser();  // closes the browser (killed when it doesn't end)
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Loads the address and waits for the page's load event.
  base::Result<void> Navigate(const std::string& url);
  // Runs a script in the page and gives its value (by value, JSON); a thrown error is an error.
  base::Result<nlohmann::json> Evaluate(const std::string& expression);
  // Runs a script that starts a navigation (a form's submit button clicked) and waits for the
  // load event of the page that follows.
  base::Result<void> EvaluateAndWaitForLoad(const std::string& expression);
  // Makes the page's window `width` by `height` CSS pixels (at one device pixel each).
  base::Result<void> SetViewport(int width, int height);
  // The page's visible text (document.body.innerText) and its address.
  std::string Text();
  std::string Location();

 private:
  Browser() = default;
  base::Result<nlohmann::json> call(const std::string& method, nlohmann::json params,
                                    bool inPage = true);
  base::Result<void> waitEvent(const std::string& method);
  base::Result<nlohmann::json> readMessage();

  testsupport::TempDir profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1, fromBrowser_ = -1;
  std::string buffered_;
  std::string session_;
  int64_t nextID_ = 1;
  std::vector<nlohmann::json> events_;  // read while waiting for an answer, not yet looked at
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace ostrel::cmd::proctest
