// Windows test binaries: knowing when every thread of the process has
// started. A process that ends while one of its threads is still starting
// can crash on the way out under wine; gtest starts such a thread (its
// watcher of the main thread's thread-local values) inside the first test
// that reaches them, so a test of a few microseconds ends the process right
// behind it. Every gtest binary on Windows waits for its threads to have
// started before it returns from main (started_threads_win32.cpp).
#pragma once

#include <chrono>

namespace plctest {

// Whether every thread of this process has run its thread-attach
// notifications, polled until `limit` has passed.
bool wait_for_started_threads(std::chrono::milliseconds limit);

}  // namespace plctest
