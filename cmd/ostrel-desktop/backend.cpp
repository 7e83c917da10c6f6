/*
 * Each method hands its arguments unchanged to the wrapped application's method of the same name
 * and returns the result as it comes, so errors and waiting stay with the application. The adapter
 * keeps just a reference and no state of its own: the application must outlive it, and callers on
 * several threads get no locking here.
 */
#include "cmd/ostrel-desktop/backend.h"

#include "internal/desktop/status/status.h"

namespace ostrel::cmd {

base::Result<protocol::LinkCodeResponse> AppBackend::Link(const base::Context& ctx,
                                                          const std::string& account) {
  return app_.Link(ctx, account);
}

base::Result<void> AppBackend::ReportTip(const base::Context& ctx, const std::string& duelID,
                                         int64_t finding, const std::string& rule,
                                         const std::string& text) {
  return app_.ReportTip(ctx, duelID, finding, rule, text);
}

base::Result<protocol::AppLoginResponse> AppBackend::StartLogin(const base::Context& ctx,
                                                                const std::string& account) {
  return app_.StartLogin(ctx, account);
}

desktop::Status AppBackend::Status() { return app_.Status(); }

base::Result<std::string> AppBackend::WaitLogin(const base::Context& ctx,
                                                const std::string& account, const std::string& id,
                                                std::chrono::nanoseconds interval) {
  return app_.WaitLogin(ctx, account, id, interval);
}

}  // namespace ostrel::cmd
