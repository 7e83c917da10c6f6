// The accessors of desktop_testing.h that reach the App's insides, for the tests that call a
// topic's steps or look at its fields without naming App::Impl.
#include "internal/desktop/desktop_testing.h"

#include "internal/desktop/desktop_internal.h"

namespace ostrel::desktop::testkit {

detail::appCore& coreOf(App& app) { return app.impl(); }
detail::cardSteps& cardsOf(App& app) { return app.impl().cards; }
detail::duelCoach& coachOf(App& app) { return app.impl().coach; }
detail::combatLog& combatOf(App& app) { return app.impl().combat; }
detail::catchupSteps& catchupOf(App& app) { return app.impl().catchup; }
detail::linkSteps& linksOf(App& app) { return app.impl().links; }
// live is guarded by engineMu: a test that reaches it runs alone or holds the lock.
detail::liveSteps& liveOf(App& app) NO_THREAD_SAFETY_ANALYSIS { return app.impl().live; }

}  // namespace ostrel::desktop::testkit
