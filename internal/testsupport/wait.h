// Waiting in tests: on the condition itself, with a limit that only a hang reaches, so a test
// passes however busy the machine is (the suite runs under sanitizers on machines loaded well
// past their cores). Never sleep a fixed time and then assert.
//
//   ASSERT_TRUE(testsupport::Eventually([&] { return server.Requests("/v1/records") > 0; }));
#pragma once

#include <chrono>
#include <thread>

namespace ostrel::testsupport {

// How long a test waits for what must happen.
inline constexpr std::chrono::seconds kPatience{120};

// Calls f every `every` (a few milliseconds unless told) until it gives true, or `limit` passed
// (then gives f's last word). A test that asks something costly each time (a browser, a bus)
// passes a longer pace.
template <class F>
bool Eventually(F&& f, std::chrono::nanoseconds limit = kPatience,
                std::chrono::nanoseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(every);
  }
  return f();
}

}  // namespace ostrel::testsupport
