// A reach into an App's insides for the package's tests and the benchmarks (reach.cpp): the
// App's shared fields and steps (appcore_internal.h) and each topic's object, declared in its
// topic's header, so that a test or a benchmark that calls a topic's steps or looks at its fields
// includes that topic's header, not the whole App::Impl. The program never calls these.
#pragma once

namespace ostrel::desktop {
class App;

namespace detail {
struct appCore;
class cardSteps;
class combatLog;
struct catchupSteps;
struct duelCoach;
struct linkSteps;
struct liveSteps;
class loopTimer;
class statusDesk;
}  // namespace detail

namespace testkit {

detail::appCore& coreOf(App& app);
detail::cardSteps& cardsOf(App& app);
detail::duelCoach& coachOf(App& app);
detail::combatLog& combatOf(App& app);
detail::catchupSteps& catchupOf(App& app);
detail::linkSteps& linksOf(App& app);
// The live log is guarded by engineMu: a caller runs alone or holds the lock.
detail::liveSteps& liveOf(App& app);
detail::statusDesk& statusDeskOf(App& app);
// The main loop's time (null: the system's), set before Run.
detail::loopTimer*& timerOf(App& app);

}  // namespace testkit
}  // namespace ostrel::desktop
