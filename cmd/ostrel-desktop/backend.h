// The application object as the local page sees it: App implements the page's Backend through
// this adapter, so package ui and package desktop need not know each other's types.
#pragma once

#include "internal/desktop/desktop.h"
#include "internal/ui/ui.h"

namespace ostrel::cmd {

class AppBackend final : public ui::Backend {
 public:
  explicit AppBackend(desktop::App& app) : app_(app) {}

  base::Result<protocol::LinkCodeResponse> Link(const base::Context& ctx,
                                                const std::string& account) override;
  base::Result<void> ReportTip(const base::Context& ctx, const std::string& duelID, int64_t finding,
                               const std::string& rule, const std::string& text) override;
  base::Result<protocol::AppLoginResponse> StartLogin(const base::Context& ctx,
                                                      const std::string& account) override;
  desktop::Status Status() override;
  base::Result<std::string> WaitLogin(const base::Context& ctx, const std::string& account,
                                      const std::string& id,
                                      std::chrono::nanoseconds interval) override;

 private:
  desktop::App& app_;
};

}  // namespace ostrel::cmd
