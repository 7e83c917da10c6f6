// The parts of desktop_testing.h that reach into App::Impl, so that the tests using them need not
// include desktop_internal.h.
#include "internal/desktop/desktop_testing.h"

#include "internal/desktop/desktop_internal.h"

namespace ostrel::desktop::testkit {

detail::combatLog& CombatOf(App& app) { return app.impl().combat; }

}  // namespace ostrel::desktop::testkit
