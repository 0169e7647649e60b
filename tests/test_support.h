// Shared fixtures: put the platform table and the lifecycle hooks back as
// they were, catch what the library prints, wait for conditions. The
// shipped application's own reset is in shipped_app_support.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "include/plcapp.h"
#include "library/cells.h"
#include "platform/platform.h"
#include "runtime/cycle_hooks.h"
#include "runtime/report.h"

namespace plctest {

// What the library prints, caught at its output seam rather than on the
// process's streams: capture_output() begins; captured_output() ends the
// capture and returns what went to standard output in between, and
// captured_errors() ends it and returns what went to standard error.
namespace output_detail {
inline std::mutex mutex;
inline std::string output;
inline std::string errors;
inline void append(plc::Stream stream, const char* text, std::size_t length) {
  const std::lock_guard<std::mutex> lock(mutex);
  (stream == plc::Stream::kOutput ? output : errors).append(text, length);
}
inline std::string take(std::string& from) {
  const std::lock_guard<std::mutex> lock(mutex);
  std::string text;
  text.swap(from);
  return text;
}
}  // namespace output_detail
inline void capture_output() {
  output_detail::take(output_detail::output);
  output_detail::take(output_detail::errors);
  plc::set_output_sink(output_detail::append);
}
inline std::string captured_errors() {
  plc::set_output_sink(nullptr);
  return output_detail::take(output_detail::errors);
}
inline std::string captured_output() {
  plc::set_output_sink(nullptr);
  return output_detail::take(output_detail::output);
}

// Restores the platform table on scope exit.
class SyscallsGuard {
 public:
  SyscallsGuard() : saved_(plat::syscalls()) {}
  ~SyscallsGuard() { plat::syscalls() = saved_; }
  plat::Syscalls& table() { return plat::syscalls(); }

 private:
  plat::Syscalls saved_;
};

// Restores the lifecycle hooks on scope exit.
class HooksGuard {
 public:
  HooksGuard() : saved_(plc::cycle_hooks()) {}
  ~HooksGuard() { plc::cycle_hooks() = saved_; }
  plc::CycleHooks& hooks() { return plc::cycle_hooks(); }

 private:
  plc::CycleHooks saved_;
};

// Holds each of `parties` threads until all have arrived, so that their
// loops overlap instead of running one after another; bounded in time.
struct StartGate {
  explicit StartGate(int parties) : parties(parties) {}
  void arrive_and_wait() {
    ++arrived;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived < parties && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  const int parties;
  std::atomic<int> arrived{0};
};

// Polls `done` until it holds or `limit` has passed; true if it held.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                     std::chrono::microseconds poll = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace plctest
