// The accessors of desktop_testing.h that reach into App::Impl.
#include "internal/desktop/desktop_testing.h"

#include "internal/desktop/desktop_internal.h"

namespace ostrel::desktop::testkit {

detail::linkSteps& linksOf(App& app) { return app.impl().links; }

}  // namespace ostrel::desktop::testkit
