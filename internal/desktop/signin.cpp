// The App's calls that tie a WoW account to the user's account on the service: a one-off link
// code, and the sign-in through the browser (started, then waited for). They run the pass's
// steps of the account (its sync step, its key registration, the accounts' refresh), so they
// work on the whole App.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/desktop/desktop_internal.h"

namespace ostrel::desktop {

base::Result<protocol::LinkCodeResponse> App::Link(const base::Context& ctx,
                                                   std::string_view name) {
  detail::engineLock engine(impl_->engineMu);
  OSTREL_ASSIGN_OR_RETURN(AccountPtr acc, impl_->account(name));
  base::Partial<Report> step = impl_->syncAccount(ctx, *acc);
  acc->impl().publish();
  OSTREL_RETURN_IF_ERROR(step.Status());
  if (acc->impl().needsLogin) return base::Fail(apiclient::ErrSignInFirst);
  return acc->impl().client->LinkCode(ctx);
}

base::Result<protocol::AppLoginResponse> App::StartLogin(const base::Context& ctx,
                                                         std::string_view name) {
  detail::engineLock engine(impl_->engineMu);
  OSTREL_ASSIGN_OR_RETURN(AccountPtr acc, impl_->account(name));
  OSTREL_RETURN_IF_ERROR(impl_->registerKey(ctx, *acc));
  return acc->impl().client->StartLogin(ctx, acc->Name());
}

base::Result<std::string> App::WaitLogin(const base::Context& ctx, std::string_view name,
                                         std::string_view id, std::chrono::nanoseconds every) {
  OSTREL_ASSIGN_OR_RETURN(AccountPtr acc, impl_->account(name));
  Account::Impl& a = acc->impl();
  // The polls go through a client of their own: the account's client may be waiting out a
  // back-off that an upload met, which must not end a sign-in the user is approving. A request
  // to slow down answered to a poll itself is kept: this client then refuses, without sending,
  // until its wait is over, and the polls go on after it.
  std::shared_ptr<apiclient::Client> poll = impl_->client(a.key, impl_->cfg.Version);
  for (;;) {
    auto st = poll->LoginStatus(ctx, id);
    if (!st) {
      if (!base::Is(st.error(), apiclient::ErrSlowDown) || ctx.Done())
        return base::Fail(st.error());
    } else if (st->Status == "expired") {
      return base::Failf("the sign-in link expired; start again");
    } else if (st->Status == "approved") {
      {
        detail::engineLock engine(impl_->engineMu);
        a.needsLogin = false;
        a.stamp = {};
        impl_->live.forgetNotLinked(*acc);
        a.publish();
      }
      // The page shows the new user at once, not at the next housekeeping.
      impl_->statusDesk.refreshAccounts(ctx);
      return st->User;
    }
    if (!ctx.Sleep(every)) return base::Fail(*ctx.Err());
  }
}

}  // namespace ostrel::desktop
