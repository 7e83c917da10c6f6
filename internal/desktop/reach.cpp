// The reach of reach_internal.h into an App's insides, for tests and benchmarks.
#include "internal/desktop/reach_internal.h"

#include "internal/desktop/desktop_internal.h"

namespace ostrel::desktop::testkit {

detail::appCore& coreOf(App& app) { return app.impl(); }
detail::cardSteps& cardsOf(App& app) { return app.impl().cards; }
detail::duelCoach& coachOf(App& app) { return app.impl().coach; }
detail::combatLog& combatOf(App& app) { return app.impl().combat; }
detail::catchupSteps& catchupOf(App& app) { return app.impl().catchup; }
detail::linkSteps& linksOf(App& app) { return app.impl().links; }
// The annotation turns off Clang's lock analysis for this function alone, since it hands out a
// guarded field without taking the lock.
detail::liveSteps& liveOf(App& app) NO_THREAD_SAFETY_ANALYSIS { return app.impl().live; }
detail::statusDesk& statusDeskOf(App& app) { return app.impl().statusDesk; }
// The pointer is returned by reference, so a test can assign a timer through it and change the
// App's own field.
detail::loopTimer*& timerOf(App& app) { return app.impl().timer; }

}  // namespace ostrel::desktop::testkit
