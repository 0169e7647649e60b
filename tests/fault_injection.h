// A fault interposer over the platform table, in the manner of SQLite's
// fault loops: every entry is wrapped under its name, calls that can fail
// are counted (on the thread that armed the interposer, or on every
// thread), and call number N fails as the kernel's would, with a chosen
// last-error code. It also keeps
// the set of handles created through it and not yet closed, so a test can
// tell that nothing leaked. Installed for one test's scope; the shipped
// library never sees it.
//
// Its lock spins rather than sleeps: a sleeping lock may make a kernel
// object of its own when contended, and on Windows that object can take
// the handle value just closed (the cycle timer's, during stopPLC), which
// the cycle thread is about to wait on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/platform.h"

namespace plctest {

// A lock made of one atomic flag: it never makes a kernel object.
class SpinLock {
 public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

class FaultInjector {
 public:
  static constexpr std::uint32_t kInjectedError = 1450;  // "insufficient system resources"

  FaultInjector() : saved_(plat::syscalls()) {
    {
      std::lock_guard<SpinLock> lock(state().mutex);
      State& s = state();
      s.armed = false;
      s.fail_at = 0;
      s.calls = 0;
      s.failed.clear();
      s.open.clear();
    }
    install();
  }
  ~FaultInjector() { plat::syscalls() = saved_; }
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  enum class Threads { kThisThread, kEveryThread };

  // From now on fail the nth call that can fail (1 for the first), counting
  // the calls of this thread only or of every thread (the cycle thread's
  // and other host threads' too); 0 counts without failing.
  void arm(int nth, Threads threads = Threads::kThisThread) {
    std::lock_guard<SpinLock> lock(state().mutex);
    state().thread = std::this_thread::get_id();
    state().every_thread = threads == Threads::kEveryThread;
    state().failed_on_armer = false;
    state().armed = true;
    state().fail_at = nth;
    state().calls = 0;
    state().failed.clear();
  }
  void disarm() {
    std::lock_guard<SpinLock> lock(state().mutex);
    state().armed = false;
  }
  // Calls counted since arm(), and the name of the one failed ("" if none).
  int calls() const { return locked().calls; }
  std::string failed() const { return locked().failed; }
  // Whether the failed call was made on the arming thread.
  bool failed_on_arming_thread() const {
    std::lock_guard<SpinLock> lock(state().mutex);
    return state().failed_on_armer;
  }
  // Handles created through the table and not closed since.
  std::size_t open_handles() const { return locked().open.size(); }
  bool is_open(plat::Handle h) const { return locked().open.count(h) != 0; }

  // How many of the table's entries have a name: all of them, unless an
  // entry was added without its line in PLAT_SYSCALL_ENTRIES.
  static std::size_t named_entries() {
    std::size_t n = 0;
#define PLC_COUNT_ENTRY(name) ++n;
    PLAT_SYSCALL_ENTRIES(PLC_COUNT_ENTRY)
#undef PLC_COUNT_ENTRY
    return n;
  }

 private:
  struct State {
    SpinLock mutex;
    std::thread::id thread;
    bool armed = false;
    bool every_thread = false;
    bool failed_on_armer = false;
    int fail_at = 0;
    int calls = 0;
    std::string failed;
    std::set<plat::Handle> open;
  };
  static State& state() {
    static State s;
    return s;
  }
  struct Snapshot {
    int calls;
    std::string failed;
    std::set<plat::Handle> open;
  };
  Snapshot locked() const {
    std::lock_guard<SpinLock> lock(state().mutex);
    return {state().calls, state().failed, state().open};
  }

  // Whether this call is the one to fail; counts it if it is ours.
  static bool hit(const char* name) {
    std::lock_guard<SpinLock> lock(state().mutex);
    State& s = state();
    // Unarmed, no thread is asked who it is: the cycle thread is not made
    // by the C++ runtime, and on Windows naming it attaches the runtime's
    // thread record to it.
    if (!s.armed) return false;
    const bool on_armer = std::this_thread::get_id() == s.thread;
    if (!s.every_thread && !on_armer) return false;
    if (++s.calls != s.fail_at) return false;
    s.failed = name;
    s.failed_on_armer = on_armer;
    return true;
  }
  static void opened(plat::Handle h) {
    if (h == nullptr) return;
    std::lock_guard<SpinLock> lock(state().mutex);
    state().open.insert(h);
  }
  static void closed(plat::Handle h) {
    std::lock_guard<SpinLock> lock(state().mutex);
    state().open.erase(h);
  }
  static void fail_with_error() { saved_table().set_last_error(kInjectedError); }
  static plat::Syscalls& saved_table() {
    static plat::Syscalls real;
    return real;
  }

  // One wrapper per entry. Creations fail with null, waits with
  // kWaitFailed, releases and armings with 0, the resolution request with
  // the code Windows gives; closes, the last-error pair and the clock are
  // passed through (a close that did not close would be a leak we made).
  static plat::Handle semaphore_create(std::int32_t initial, std::int32_t maximum) {
    if (hit("semaphore_create")) return fail_with_error(), nullptr;
    const plat::Handle h = saved_table().semaphore_create(initial, maximum);
    opened(h);
    return h;
  }
  static std::int32_t semaphore_release(plat::Handle sem) {
    if (hit("semaphore_release")) return fail_with_error(), 0;
    return saved_table().semaphore_release(sem);
  }
  static std::uint32_t wait(plat::Handle object, std::uint32_t timeout_ms) {
    if (hit("wait")) return fail_with_error(), plat::kWaitFailed;
    return saved_table().wait(object, timeout_ms);
  }
  static plat::Handle timer_create(const char* name) {
    if (hit("timer_create")) return fail_with_error(), nullptr;
    const plat::Handle h = saved_table().timer_create(name);
    opened(h);
    return h;
  }
  static std::int32_t timer_set(plat::Handle timer, std::int64_t due, std::int32_t period_ms) {
    if (hit("timer_set")) return fail_with_error(), 0;
    return saved_table().timer_set(timer, due, period_ms);
  }
  static plat::Handle thread_create(plat::ThreadEntry entry, void* arg) {
    if (hit("thread_create")) return fail_with_error(), nullptr;
    const plat::Handle h = saved_table().thread_create(entry, arg);
    opened(h);
    return h;
  }
  static std::int32_t close(plat::Handle object) {
    const std::int32_t result = saved_table().close(object);
    if (result != 0) closed(object);
    return result;
  }
  static std::int32_t yield() {
    if (hit("yield")) return 0;
    return saved_table().yield();
  }
  static std::uint32_t time_begin_period(std::uint32_t ms) {
    if (hit("time_begin_period")) return 97;
    return saved_table().time_begin_period(ms);
  }

  // Any entry without a wrapper of its own calls straight through.
  template <auto Member, typename F = std::remove_reference_t<decltype(std::declval<plat::Syscalls&>().*Member)>>
  struct PassThrough;
  template <auto Member, typename R, typename... A>
  struct PassThrough<Member, R (*)(A...)> {
    static R call(A... args) { return (saved_table().*Member)(args...); }
  };

  void install() {
    saved_table() = saved_;
    plat::Syscalls& live = plat::syscalls();
#define PLC_PASS_THROUGH(name) live.name = &PassThrough<&plat::Syscalls::name>::call;
    PLAT_SYSCALL_ENTRIES(PLC_PASS_THROUGH)
#undef PLC_PASS_THROUGH
    live.semaphore_create = &FaultInjector::semaphore_create;
    live.semaphore_release = &FaultInjector::semaphore_release;
    live.wait = &FaultInjector::wait;
    live.timer_create = &FaultInjector::timer_create;
    live.timer_set = &FaultInjector::timer_set;
    live.thread_create = &FaultInjector::thread_create;
    live.close = &FaultInjector::close;
    live.yield = &FaultInjector::yield;
    live.time_begin_period = &FaultInjector::time_begin_period;
  }

  plat::Syscalls saved_;
};

}  // namespace plctest
