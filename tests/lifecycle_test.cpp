// The lifecycle and cycle driver: start-up and its failures, the cycle's
// order and tick arithmetic, the timer arming, the final cycle and restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library/cells.h"
#include "runtime/plc_runtime.h"
#include "tests/fault_injection.h"
#include "tests/shipped_app_support.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

// ---- Recorders the fixtures plug into the platform table and the hooks ----

std::mutex record_mutex;
std::vector<std::string> calls;  // hook calls, in order
void record(const std::string& what) {
  std::lock_guard<std::mutex> lock(record_mutex);
  calls.push_back(what);
}
std::vector<std::string> recorded() {
  std::lock_guard<std::mutex> lock(record_mutex);
  return calls;
}

struct Arming {
  std::int64_t due;
  std::int32_t period_ms;
};
std::vector<Arming> armings;
std::int32_t arm_result = 1;
std::uint32_t arm_error = 0;
std::int32_t record_arming(plat::Handle timer, std::int64_t due, std::int32_t period_ms) {
  std::lock_guard<std::mutex> lock(record_mutex);
  armings.push_back({due, period_ms});
  if (arm_result == 0) {
    plat::set_last_error(arm_error);
    return 0;
  }
  plat::native_syscalls().timer_set(timer, due, period_ms);  // a real timer still runs
  return arm_result;
}


plat::WallClock fake_now{0, 0};
void fake_clock(plat::WallClock* out) { *out = fake_now; }

using plctest::wait_for;

uint32_t tick_now() { return plc::load(__tick); }

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(record_mutex);
      calls.clear();
      armings.clear();
    }
    arm_result = 1;
    saved_tick_ = __tick;
    saved_greatest_ = greatest_tick_count__;
    saved_ticktime_ = common_ticktime__;
    PLC_shutdown = 0;  // as in ordinary cycles; an earlier stop leaves it at 1
  }
  void TearDown() override {
    __tick = saved_tick_;
    greatest_tick_count__ = saved_greatest_;
    common_ticktime__ = saved_ticktime_;
    plctest::clear_application();
  }

  // Hooks that record the cycle's and start's steps.
  void record_hooks() {
    auto& h = hooks_.hooks();
    h.config_init = [] { record("config_init"); };
    h.init_debug = [] { record("init_debug"); };
    h.init_py_ext = [](std::int32_t argc, char**) -> std::int32_t {
      record("init_py_ext " + std::to_string(argc));
      return 0;
    };
    h.retrieve_py_ext = []() -> std::int32_t {
      record("retrieve_py_ext tick " + std::to_string(tick_now()));
      return 0;
    };
    h.config_run = [](std::uint32_t tick) { record("config_run " + std::to_string(tick)); };
    h.publish_debug = [] { record("publish_debug shutdown " + std::to_string(ForceSaveRetainReq())); };
    h.publish_py_ext = [] { record("publish_py_ext"); };
    h.cleanup_py_ext = [] { record("cleanup_py_ext"); };
    h.cleanup_debug = [] { record("cleanup_debug"); };
  }

  plctest::SyscallsGuard sys_;
  plctest::HooksGuard hooks_;
  uint32_t saved_tick_ = 0, saved_greatest_ = 0;
  uint64_t saved_ticktime_ = 0;
};

TEST_F(Lifecycle, CycleStampsTimeAdvancesTickThenRunsHooksInOrder) {
  record_hooks();
  sys_.table().wall_clock = fake_clock;
  fake_now = {1700000000, 250};
  __tick = 41;
  greatest_tick_count__ = 0;
  PLC_timer_notify();
  EXPECT_EQ(__CURRENT_TIME.tv_sec, 1700000000);
  EXPECT_EQ(__CURRENT_TIME.tv_nsec, 250000000);
  const std::vector<std::string> expected = {"retrieve_py_ext tick 42", "config_run 42",
                                             "publish_debug shutdown 0", "publish_py_ext"};
  EXPECT_EQ(recorded(), expected);
}

// Calls with a null pointer, or made before anything is set up, are
// refused or harmless; none of them reaches through a null pointer.
TEST_F(Lifecycle, NullArgumentsAndCallsBeforeAnyStartAreHarmless) {
  plctest::clear_application();  // no configuration initialised, no cell bound
  PLC_GetTime(nullptr);

  PLC_HANDLE saved_sem = debug_wait_sem;
  debug_wait_sem = plat::semaphore_create(1, 1);  // a hand-over pending
  ASSERT_NE(debug_wait_sem, nullptr);
  EXPECT_EQ(WaitDebugData(nullptr), 0) << "the hand-over is still taken";
  EXPECT_NE(plat::wait(debug_wait_sem, 0), plat::kWaitObject0) << "and only once";
  plat::close(debug_wait_sem);
  debug_wait_sem = saved_sem;

  const uint32_t before = __tick;
  PLC_timer_notify();
  EXPECT_EQ(__tick, before + 1) << "the cycle ran";
  EXPECT_EQ(CONFIG0__IN0.value, 0) << "but no program: IN0 would be NOT BIT0";

  PLC_HANDLE saved_timer = PLC_timer;
  PLC_timer = nullptr;  // no timer: the first wait fails, the final cycle runs
  EXPECT_EQ(PlcLoop(nullptr), 1u);
  EXPECT_EQ(__tick, before + 2);
  EXPECT_EQ(CONFIG0__IN0.value, 0);
  PLC_timer = saved_timer;
}

TEST_F(Lifecycle, TickArithmetic) {
  struct Row {
    uint32_t greatest;
    uint32_t start;
    std::vector<uint32_t> ticks;
  } const rows[] = {
      {0, 0, {1, 2, 3}},
      {0, 4294967294u, {4294967295u, 0, 1}},
      {5, 0, {1, 2, 3, 4, 0, 1}},
      {1, 0, {0, 0, 0}},
      {5, 17, {3, 4, 0}},  // a counter above the limit is reduced at once
  };
  record_hooks();
  for (const Row& r : rows) {
    greatest_tick_count__ = r.greatest;
    __tick = r.start;
    for (uint32_t expected : r.ticks) {
      __run();
      EXPECT_EQ(__tick, expected) << "greatest " << r.greatest << " from " << r.start;
    }
  }
}

TEST_F(Lifecycle, InitDefaultsAZeroTickPeriodAndInitialisesInOrder) {
  record_hooks();
  common_ticktime__ = 0;
  EXPECT_EQ(__init(3, nullptr), 0);
  EXPECT_EQ(common_ticktime__, 1000000u);
  const std::vector<std::string> expected = {"config_init", "init_debug", "init_py_ext 3"};
  EXPECT_EQ(recorded(), expected);
}

TEST_F(Lifecycle, SetTimerTurnsNanosecondsIntoDueTimeAndWholeMilliseconds) {
  sys_.table().timer_set = record_arming;
  struct Row {
    uint64_t next, period;
    int64_t due;
    int32_t period_ms;
  } const rows[] = {
      {0, 0, 0, 1},
      {99, 99, 0, 1},
      {999999, 999999, -9999, 1},
      {1000000, 1000000, -10000, 1},
      {1999999, 1999999, -19999, 1},
      {20000000, 20000000, -200000, 20},
      {uint64_t(-500), 20000000, 5, 20},  // negative as signed: a due time long past
      {0, uint64_t(-1), 0, 2147483647},    // beyond 32-bit milliseconds: held at the largest
  };
  for (const Row& r : rows) {
    PLC_SetTimer(r.next, r.period);
    ASSERT_FALSE(armings.empty());
    EXPECT_EQ(armings.back().due, r.due) << "first delay " << r.next;
    EXPECT_EQ(armings.back().period_ms, r.period_ms) << "period " << r.period;
  }
  EXPECT_EQ(armings.size(), std::size(rows));
}

TEST_F(Lifecycle, SetTimerPrintsAFailedArming) {
  sys_.table().timer_set = record_arming;
  arm_result = 0;
  arm_error = 1234;
  plctest::capture_output();
  const std::int32_t result = plc::set_cycle_timer(20000000, 20000000);
  const std::string out = plctest::captured_output();
  EXPECT_EQ(out, "SetWaitableTimer failed (1234)\n");
  EXPECT_EQ(result, static_cast<std::int32_t>(out.size())) << "reports the printed length";
}

// Each start-up object that can fail: the platform call that makes it (its
// number among a start's calls that can fail) and the message it prints.
struct StartFailure {
  int call;  // 1..4 the semaphores, 6 the timer (5 is the resolution request)
  const char* message;
};
class StartFailures : public Lifecycle, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, PrintTheCodeReturnOneAndCloseWhatWasCreated) {
  const StartFailure f = GetParam();
  record_hooks();
  plctest::FaultInjector faults;
  faults.arm(f.call);
  plctest::capture_output();
  EXPECT_EQ(startPLC(0, nullptr), 1);
  const std::string out = plctest::captured_output();
  faults.disarm();
  EXPECT_EQ(out, std::string(f.message) + "1450" + (f.call <= 4 ? "\n" : ")\n"));
  EXPECT_EQ(faults.failed(), f.call <= 4 ? "semaphore_create" : "timer_create");

  // Nothing of the failed start stays open, and no variable keeps a handle.
  EXPECT_EQ(faults.open_handles(), 0u) << "every object the start created is closed";
  for (PLC_HANDLE h : {debug_sem, debug_wait_sem, python_sem, python_wait_sem, PLC_timer, PLC_thread}) {
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_TRUE(recorded().empty()) << "nothing initialised";
  EXPECT_EQ(stopPLC(), 0) << "no thread handle to close";
  EXPECT_TRUE(recorded().empty()) << "nothing to clean up";
}

INSTANTIATE_TEST_SUITE_P(
    EachObject, StartFailures,
    ::testing::Values(StartFailure{1, "startPLC CreateSemaphore debug_sem error: "},
                      StartFailure{2, "startPLC CreateSemaphore debug_wait_sem error: "},
                      StartFailure{3, "startPLC CreateSemaphore python_sem error: "},
                      StartFailure{4, "startPLC CreateSemaphore python_wait_sem error: "},
                      StartFailure{6, "CreateWaitableTimer failed ("}));

TEST_F(Lifecycle, FailedBridgeInitReturnsOneSilentlyAndUndoesTheStart) {
  record_hooks();
  hooks_.hooks().init_py_ext = [](std::int32_t, char**) -> std::int32_t { return 7; };
  plctest::FaultInjector faults;
  sys_.table().timer_set = record_arming;
  plctest::capture_output();
  EXPECT_EQ(startPLC(0, nullptr), 1);
  EXPECT_EQ(plctest::captured_output(), "");
  EXPECT_TRUE(armings.empty());
  EXPECT_EQ(PLC_thread, nullptr);
  EXPECT_EQ(PLC_timer, nullptr);
  EXPECT_EQ(faults.open_handles(), 0u);
  const std::vector<std::string> expected = {"config_init", "init_debug", "cleanup_py_ext",
                                             "cleanup_debug"};
  EXPECT_EQ(recorded(), expected) << "init_level 1: the bridge is cleaned up, in stopPLC's order";
  EXPECT_EQ(stopPLC(), 0);
  EXPECT_EQ(recorded(), expected) << "and only once";
}

TEST_F(Lifecycle, ThreadThatCannotStartIsAFailedStartThatLeavesNothingBehind) {
  record_hooks();
  plctest::FaultInjector faults;
  const auto interposed_thread_create = sys_.table().thread_create;
  sys_.table().thread_create = [](plat::ThreadEntry, void*) -> plat::Handle {
    plat::set_last_error(1450);
    return nullptr;
  };
  plctest::capture_output();
  EXPECT_EQ(startPLC(0, nullptr), 1);
  EXPECT_EQ(plctest::captured_output(), "startPLC CreateThread error: 1450\n");
  const std::vector<std::string> expected = {"config_init", "init_debug", "init_py_ext 0", "cleanup_py_ext",
                                             "cleanup_debug"};
  EXPECT_EQ(recorded(), expected);
  EXPECT_EQ(faults.open_handles(), 0u);
  for (PLC_HANDLE h : {debug_sem, debug_wait_sem, python_sem, python_wait_sem, PLC_timer, PLC_thread}) {
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(stopPLC(), 0);

  // The next start, with threads again, runs cycles.
  sys_.table().thread_create = interposed_thread_create;
  common_ticktime__ = 1000000;
  const uint32_t before = tick_now();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_TRUE(wait_for([&] { return tick_now() - before >= 3; }));
  EXPECT_NE(stopPLC(), 0);
  EXPECT_EQ(faults.open_handles(), 0u);
}

// A stop leaves no exported handle naming a closed object: a host reading
// one afterwards finds null, which every call refuses, never a stale handle
// whose slot a later object may take (a stale python_sem would then hand
// TryLockPython another object's count).
TEST_F(Lifecycle, StopLeavesNoExportedHandleBehind) {
  plctest::FaultInjector faults;
  common_ticktime__ = 1000000;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  for (PLC_HANDLE h : {debug_sem, debug_wait_sem, python_sem, python_wait_sem, PLC_timer, PLC_thread}) {
    EXPECT_NE(h, nullptr);
  }
  EXPECT_NE(stopPLC(), 0);
  EXPECT_EQ(faults.open_handles(), 0u);
  const PLC_HANDLE* const exported[] = {&debug_sem, &debug_wait_sem, &python_sem, &python_wait_sem, &PLC_timer,
                                        &PLC_thread};
  for (const PLC_HANDLE* h : exported) EXPECT_EQ(*h, nullptr) << "handle " << (h - exported[0]);
  // The calls on them are refused, and never touch the object now in the slot
  // the last run's semaphore had (the table hands the freed slot out first).
  const plat::Handle other = plat::semaphore_create(1, 1);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(TryLockPython(), 0);
  EXPECT_EQ(TryEnterDebugSection(), 0);
  EXPECT_EQ(plat::wait(other, 0), plat::kWaitObject0) << "its count is still there";
  EXPECT_NE(plat::close(other), 0);
}

TEST_F(Lifecycle, SecondStartWhileRunningIsRefusedAndTouchesNothing) {
  record_hooks();
  plctest::FaultInjector faults;
  common_ticktime__ = 1000000;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  const PLC_HANDLE before[] = {debug_sem, debug_wait_sem, python_sem, python_wait_sem, PLC_timer, PLC_thread};
  const std::size_t open = faults.open_handles();
  EXPECT_EQ(open, 6u);
  const std::size_t inits = recorded().size();

  plctest::capture_output();
  EXPECT_EQ(startPLC(0, nullptr), 1);
  const std::string out = plctest::captured_output();
  EXPECT_EQ(out, "startPLC refused: the PLC is already started; call stopPLC first\n");
  const PLC_HANDLE after[] = {debug_sem, debug_wait_sem, python_sem, python_wait_sem, PLC_timer, PLC_thread};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(after[i], before[i]) << "handle " << i;
  EXPECT_EQ(faults.open_handles(), open) << "nothing created";
  int reinits = 0;
  for (const std::string& c : recorded()) reinits += c == "config_init" ? 1 : 0;
  EXPECT_EQ(reinits, 1) << "the application was not initialised again";
  EXPECT_GE(recorded().size(), inits);

  const uint32_t t = tick_now();
  EXPECT_TRUE(wait_for([&] { return tick_now() - t >= 3; })) << "the running PLC carries on";
  EXPECT_NE(stopPLC(), 0);
  EXPECT_EQ(faults.open_handles(), 0u) << "the one stop closes everything";
  const uint32_t stopped_at = tick_now();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tick_now(), stopped_at) << "no cycle after stopPLC returned";
  EXPECT_EQ(stopPLC(), 0) << "a second stop has nothing to stop";
}

// Fails the 1st, 2nd, ... platform call of a start until a start goes
// through untouched. Each failed start must answer as a failed start does,
// leave nothing open, and let stopPLC return at once; the next plain start
// must cycle.
// The lines of `out` that a start without faults does not print.
std::vector<std::string> new_lines(const std::string& out, const std::set<std::string>& usual) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < out.size()) {
    const std::size_t end = out.find('\n', from);
    const std::string line = out.substr(from, end == std::string::npos ? std::string::npos : end + 1 - from);
    if (usual.count(line) == 0) lines.push_back(line);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

TEST_F(Lifecycle, FaultSweepOverStart) {
  plctest::FaultInjector faults;
  common_ticktime__ = 1000000;
  // What a start prints when nothing fails (the debugger may report on the
  // retain store): such lines are no failure message.
  plctest::capture_output();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  stopPLC();
  const std::set<std::string> usual = [] {
    std::set<std::string> lines;
    for (const std::string& l : new_lines(plctest::captured_output(), {})) lines.insert(l);
    return lines;
  }();
  ASSERT_EQ(faults.open_handles(), 0u);
  std::set<std::string> failed_calls;
  bool clean_start = false;
  for (int n = 1; n <= 64 && !clean_start && !HasFailure(); ++n) {
    SCOPED_TRACE(testing::Message() << "failing call " << n);
    faults.arm(n);
    plctest::capture_output();
    const int32_t started = startPLC(0, nullptr);
    const std::vector<std::string> lines = new_lines(plctest::captured_output(), usual);
    const std::string out = lines.empty() ? std::string() : lines.front();
    faults.disarm();
    const std::string failed = faults.failed();
    SCOPED_TRACE("failed: " + (failed.empty() ? std::string("none") : failed));
    failed_calls.insert(failed);

    if (failed.empty()) {
      clean_start = true;
      EXPECT_EQ(started, 0);
      EXPECT_TRUE(lines.empty()) << out;
    } else if (failed == "semaphore_create" || failed == "timer_create" || failed == "thread_create") {
      EXPECT_EQ(started, 1) << "an object that could not be made fails the start";
      EXPECT_EQ(lines.size(), 1u) << "one line: " << out;
      EXPECT_NE(out.find("1450"), std::string::npos) << out;
      EXPECT_EQ(faults.open_handles(), 0u) << "the failed start closed what it made";
      EXPECT_EQ(PLC_thread, nullptr);
    } else {
      // A failed resolution request or arming does not stop the start, nor
      // does a failed wait for the cycle thread's report of its tuning
      // (there is nothing to report at normal priority on any CPU), nor a
      // failed release of the debug section the start held while it
      // initialised (it is tried once more).
      EXPECT_EQ(started, 0) << out;
      EXPECT_TRUE(failed == "time_begin_period" || failed == "timer_set" || failed == "wait" ||
                  failed == "semaphore_release")
          << failed;
      EXPECT_EQ(lines.size(), failed == "timer_set" ? 1u : 0u) << out;
      if (failed == "timer_set") {
        EXPECT_EQ(out, "SetWaitableTimer failed (1450)\n");
      }
    }

    const auto stop_began = std::chrono::steady_clock::now();
    const int32_t stopped = stopPLC();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 2s) << "stopPLC returns promptly";
    EXPECT_EQ(stopped != 0, started == 0);
    EXPECT_EQ(faults.open_handles(), 0u) << "the handle count is back where it was";

    // A plain start after it cycles.
    const uint32_t before = tick_now();
    plctest::capture_output();
    const int32_t plain = startPLC(0, nullptr);
    plctest::captured_output();
    ASSERT_EQ(plain, 0);
    EXPECT_TRUE(wait_for([&] { return tick_now() - before >= 2; })) << "the next start cycles";
    EXPECT_NE(stopPLC(), 0);
    EXPECT_EQ(faults.open_handles(), 0u);
  }
  EXPECT_TRUE(clean_start) << "the sweep reached a start with no fault";
  // Not "wait": startPLC waits for the cycle thread's report only when the
  // thread has not given it yet, so whether a wait is made depends on timing.
  for (const char* name : {"semaphore_create", "timer_create", "thread_create", "timer_set", "time_begin_period"}) {
    EXPECT_EQ(failed_calls.count(name), 1u) << name << " was failed at least once";
  }
}

// ---- Faults while running and at stop ------------------------------------------

// A host call on a thread of its own, to see that it does not stay blocked.
// A call still blocked when the test ends is let go by the stop (closing
// the semaphores wakes every waiter); the destructor joins it.
class HostCall {
 public:
  explicit HostCall(std::function<void()> call)
      : thread_([this, call = std::move(call)] {
          call();
          done_ = true;
        }) {}
  ~HostCall() { thread_.join(); }
  bool returned_within(std::chrono::milliseconds limit) const {
    return wait_for([this] { return done_.load(); }, limit);
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string newest_log_text(std::uint8_t level) {
  const uint32_t count = GetLogCount(level);
  if (count == 0) return {};
  char text[256];
  uint32_t tick = 0, sec = 0, nsec = 0;
  const uint32_t length = GetLogMessage(level, count - 1, text, sizeof text, &tick, &sec, &nsec);
  return std::string(text, std::min<uint32_t>(length, sizeof text));
}

void start_with_debugging() {
  plctest::capture_output();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  plctest::captured_output();
  ASSERT_EQ(suspendDebug(0), 0);
  ResetDebugVariables();
  ASSERT_EQ(RegisterDebugVariable(16, nullptr), 0);
  resumeDebug();
}

void fetch_one_buffer() {
  FreeDebugData();
  uint32_t tick = 0, size = 0;
  void* buffer = nullptr;
  if (GetDebugData(&tick, &size, &buffer) == 0) FreeDebugData();
}
void take_and_leave_the_section() {
  if (suspendDebug(0) == 0) resumeDebug();
}
void take_and_leave_the_python_lock() {
  if (LockPython() == 0) UnLockPython();
}

// Call n of the cycle thread fails, one round per n. The failure is logged
// at level 0 with its code; the debug section, the hand-over and the
// Python lock stay usable, or (the timer's wait failed, which ends
// cycling) are let go by the stop; nothing leaks.
TEST_F(Lifecycle, FaultSweepOverTheCycleThread) {
  plctest::FaultInjector faults;
  common_ticktime__ = 1000000;
  std::set<std::string> failed_calls;
  for (int n = 1; n <= 24 && !HasFailure(); ++n) {
    SCOPED_TRACE(testing::Message() << "failing the cycle thread's call " << n);
    ASSERT_NO_FATAL_FAILURE(start_with_debugging());
    const uint32_t logged_before = GetLogCount(PLC_LOG_LEVEL_CRITICAL);
    // From here until disarm only the cycle thread calls the platform.
    faults.arm(n, plctest::FaultInjector::Threads::kEveryThread);
    EXPECT_TRUE(wait_for([&] { return faults.calls() >= n; }, 3s));
    faults.disarm();
    const std::string failed = faults.failed();
    SCOPED_TRACE("failed: " + failed);
    ASSERT_FALSE(failed.empty());
    EXPECT_FALSE(faults.failed_on_arming_thread());
    failed_calls.insert(failed);
    EXPECT_TRUE(wait_for([&] { return GetLogCount(PLC_LOG_LEVEL_CRITICAL) > logged_before; }, 2s)) << "the failure is logged";
    // The count moves at the reservation; the text is readable once the
    // cycle thread has finished writing it.
    EXPECT_TRUE(wait_for([&] { return newest_log_text(0).find("error: 1450") != std::string::npos; }, 2s))
        << newest_log_text(0);

    const bool cycling = wait_for([] { return plc::load(PLC_shutdown) == 0; }, 0ms);
    {
      HostCall section(take_and_leave_the_section);
      HostCall python(take_and_leave_the_python_lock);
      HostCall fetch(fetch_one_buffer);
      EXPECT_TRUE(section.returned_within(3s)) << "suspendDebug stays free";
      EXPECT_TRUE(python.returned_within(3s)) << "LockPython stays free";
      if (cycling) {
        EXPECT_TRUE(fetch.returned_within(3s)) << "buffers keep coming";
      }
      EXPECT_NE(stopPLC(), 0);
      EXPECT_TRUE(fetch.returned_within(3s)) << "the stop lets a waiting fetch go";
    }
    EXPECT_EQ(faults.open_handles(), 0u);
  }
  for (const char* name : {"wait", "semaphore_release"}) {
    EXPECT_EQ(failed_calls.count(name), 1u) << name << " was failed at least once";
  }
}

// Call n of stopPLC fails, one round per n, while one host thread waits
// for trace data and another for Python requests. The final cycle is made
// slow, so a stop that returned without waiting for it shows. The stop
// returns only once no cycle can run, lets both waiters go and closes
// everything; a failed wait for the cycle thread is reported with 0 and
// logged.
std::atomic<int> final_cycles_ended{0};
TEST_F(Lifecycle, FaultSweepOverStop) {
#ifdef _WIN32
  GTEST_SKIP() << "hangs now and then under wine: not yet understood";
#endif
  plctest::FaultInjector faults;
  hooks_.hooks().publish_py_ext = [] {
    plc::default_cycle_hooks().publish_py_ext();
    if (ForceSaveRetainReq() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++final_cycles_ended;
  };
  common_ticktime__ = 1000000;
  bool clean_stop = false;
  for (int n = 1; n <= 32 && !clean_stop && !HasFailure(); ++n) {
    SCOPED_TRACE(testing::Message() << "failing stopPLC's call " << n);
    ASSERT_NO_FATAL_FAILURE(start_with_debugging());
    int32_t stopped = -1;
    std::string failed;
    {
      HostCall fetcher([] {
        uint32_t tick = 0, size = 0;
        void* buffer = nullptr;
        while (GetDebugData(&tick, &size, &buffer) == 0 && size != 0) FreeDebugData();
      });
      HostCall python([] {
        while (PythonIterator(nullptr, nullptr) != nullptr) {
        }
      });
      std::this_thread::sleep_for(5ms);  // both are waiting by now, or about to
      const int final_before = final_cycles_ended.load();
      faults.arm(n);
      stopped = stopPLC();
      faults.disarm();
      failed = faults.failed();
      EXPECT_EQ(final_cycles_ended.load(), final_before + 1) << "the final cycle ended before stopPLC returned";
      const uint32_t tick_at_return = tick_now();
      std::this_thread::sleep_for(10ms);
      EXPECT_EQ(tick_now(), tick_at_return) << "no cycle after stopPLC returned";
      EXPECT_TRUE(fetcher.returned_within(3s)) << "the trace waiter is let go";
      EXPECT_TRUE(python.returned_within(3s)) << "the Python waiter is let go";
    }
    SCOPED_TRACE("failed: " + (failed.empty() ? std::string("none") : failed));
    if (failed.empty()) {
      clean_stop = true;
      EXPECT_NE(stopped, 0);
    } else if (stopped == 0) {
      EXPECT_NE(newest_log_text(0).find("stopPLC: the wait for the cycle thread failed, error: 1450"),
                std::string::npos)
          << newest_log_text(0);
    }
    EXPECT_EQ(faults.open_handles(), 0u);

    // A plain start after it cycles.
    const uint32_t before = tick_now();
    plctest::capture_output();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    plctest::captured_output();
    EXPECT_TRUE(wait_for([&] { return tick_now() - before >= 2; })) << "the next start cycles";
    EXPECT_NE(stopPLC(), 0);
  }
  EXPECT_TRUE(clean_stop) << "the sweep reached a stop with no fault";
}

// Call n of a host's debugging exchange and Python lock fails: the failed
// call says so by its result, and afterwards nothing is held by nobody.
TEST_F(Lifecycle, FaultSweepOverTheHostsWaits) {
  plctest::FaultInjector faults;
  common_ticktime__ = 1000000;
  bool clean = false;
  for (int n = 1; n <= 32 && !clean && !HasFailure(); ++n) {
    SCOPED_TRACE(testing::Message() << "failing the host's call " << n);
    ASSERT_NO_FATAL_FAILURE(start_with_debugging());
    faults.arm(n);
    const int32_t suspended = suspendDebug(0);
    if (suspended == 0) {
      ResetDebugVariables();
      RegisterDebugVariable(17, nullptr);
      resumeDebug();
    }
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    const int32_t fetched = GetDebugData(&tick, &size, &buffer);
    if (fetched == 0) FreeDebugData();
    const int32_t locked = LockPython();
    if (locked == 0) UnLockPython();
    faults.disarm();
    const std::string failed = faults.failed();
    SCOPED_TRACE("failed: " + (failed.empty() ? std::string("none") : failed));
    clean = failed.empty();
    const int refused = (suspended != 0) + (fetched != 0) + (locked != 0);
    EXPECT_EQ(refused, failed == "wait" ? 1 : 0) << "a failed wait is reported by its call";
    {
      HostCall section(take_and_leave_the_section);
      HostCall python(take_and_leave_the_python_lock);
      HostCall fetch(fetch_one_buffer);
      EXPECT_TRUE(section.returned_within(3s)) << "the debug section is free";
      EXPECT_TRUE(python.returned_within(3s)) << "the Python lock is free";
      EXPECT_TRUE(fetch.returned_within(3s)) << "buffers keep coming";
      EXPECT_NE(stopPLC(), 0);
    }
    EXPECT_EQ(faults.open_handles(), 0u);
  }
  EXPECT_TRUE(clean) << "the sweep reached a round with no fault";
}

// More rounds than a table of 1,024 handles holds at six a start: a close
// gone missing shows as a handle left open, and on a fixed table as a start
// that fails.
TEST_F(Lifecycle, ManyStartStopRoundsLeakNothing) {
  plctest::FaultInjector faults;
  common_ticktime__ = 1000000;
  int failed_starts = 0;
  plctest::capture_output();  // what the debugger says at each start
  for (int round = 0; round < 1100; ++round) {
    if (startPLC(0, nullptr) != 0) ++failed_starts;
    stopPLC();
  }
  plctest::captured_output();
  EXPECT_EQ(failed_starts, 0);
  EXPECT_EQ(faults.open_handles(), 0u);
}

TEST(PlatformTable, EveryEntryHasAName) {
  EXPECT_EQ(plctest::FaultInjector::named_entries() * sizeof(void (*)()), sizeof(plat::Syscalls))
      << "an entry of plat::Syscalls lacks its line in PLAT_SYSCALL_ENTRIES";
}

TEST_F(Lifecycle, FailedArmingStillStartsTheThreadWhichRunsOnlyTheFinalCycle) {
  record_hooks();
  sys_.table().timer_set = record_arming;
  arm_result = 0;
  arm_error = 87;
  const uint32_t before = tick_now();
  plctest::capture_output();
  EXPECT_EQ(startPLC(0, nullptr), 0);
  EXPECT_EQ(plctest::captured_output(), "SetWaitableTimer failed (87)\n");
  EXPECT_NE(PLC_thread, nullptr);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(tick_now(), before) << "an unarmed timer runs no cycle";
  // Arming works again by the time the host stops: stopPLC must still
  // release the thread, which runs its final cycle and ends.
  sys_.table().timer_set = plat::native_syscalls().timer_set;
  EXPECT_NE(stopPLC(), 0);
  EXPECT_GE(tick_now(), before + 1) << "at least the final cycle ran";
  const std::vector<std::string> tail = recorded();
  ASSERT_GE(tail.size(), 4u);
  EXPECT_EQ(tail[tail.size() - 4], "publish_debug shutdown 1");
}

TEST_F(Lifecycle, RunsCyclesThenOneFinalCycleAndContinuesTheTickAfterRestart) {
  record_hooks();
  common_ticktime__ = 1000000;  // 1 ms keeps the test short
  greatest_tick_count__ = 0;
  std::vector<uint32_t> ticks;
  std::vector<int> shutdown_flags;
  auto collect = [&] {
    for (const std::string& c : recorded()) {
      if (c.rfind("config_run ", 0) == 0) ticks.push_back(std::stoul(c.substr(11)));
      if (c.rfind("publish_debug shutdown ", 0) == 0) shutdown_flags.push_back(c.back() - '0');
    }
  };

  const uint32_t first = tick_now();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(wait_for([&] { return tick_now() - first >= 5; })) << "cycles run";
  EXPECT_NE(stopPLC(), 0);
  const uint32_t last = tick_now();
  EXPECT_EQ(PLC_shutdown, 1);
  EXPECT_EQ(ForceSaveRetainReq(), 1);
  collect();
  ASSERT_GE(ticks.size(), 6u);
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], first + 1 + i);
  for (std::size_t i = 0; i + 1 < shutdown_flags.size(); ++i) EXPECT_EQ(shutdown_flags[i], 0);
  EXPECT_EQ(shutdown_flags.back(), 1) << "only the final cycle sees the shutdown flag";

  {
    std::lock_guard<std::mutex> lock(record_mutex);
    calls.clear();
  }
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(wait_for([&] { return tick_now() != last; }));
  EXPECT_NE(stopPLC(), 0);
  ticks.clear();
  shutdown_flags.clear();
  collect();
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.front(), last + 1) << "the tick carries over a restart";
  EXPECT_EQ(shutdown_flags.front(), 0) << "the flag is cleared when the thread starts";
}

TEST_F(Lifecycle, ZeroTickPeriodArmsAOneMillisecondTimer) {
  record_hooks();
  sys_.table().timer_set = record_arming;
  common_ticktime__ = 0;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  stopPLC();
  ASSERT_GE(armings.size(), 1u);
  EXPECT_EQ(armings[0].due, -10000);
  EXPECT_EQ(armings[0].period_ms, 1);
}

TEST_F(Lifecycle, GetTimeGivesMillisecondsOfOneReadingAndMirrorsTheRecord) {
  sys_.table().wall_clock = fake_clock;
  fake_now = {86400, 999};
  IEC_TIMESPEC t{};
  PLC_GetTime(&t);
  EXPECT_EQ(t.tv_sec, 86400);
  EXPECT_EQ(t.tv_nsec, 999000000);
  EXPECT_EQ(timetmp.time, 86400);
  EXPECT_EQ(timetmp.millitm, 999);
}

// Reading k of a fake clock carries k in both fields (seconds base + k,
// milliseconds k mod 1000), and takes a moment between them; a result that
// mixes the fields of two readings no longer agrees with itself.
std::atomic<std::uint32_t> next_reading{0};
constexpr std::int32_t kBaseSeconds = 1700000000;
void linked_clock(plat::WallClock* out) {
  const std::uint32_t k = next_reading.fetch_add(1) % 100000;
  out->seconds = kBaseSeconds + static_cast<std::int32_t>(k);
  volatile int spin = 0;
  while (spin < 50) spin = spin + 1;
  out->millis = static_cast<std::uint16_t>(k % 1000);
}

TEST_F(Lifecycle, GetTimeIsSafeFromManyThreads) {
  sys_.table().wall_clock = linked_clock;
  std::atomic<int> mixed{0}, malformed{0};
  plctest::StartGate gate(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      gate.arrive_and_wait();
      for (int i = 0; i < 5000; ++i) {
        IEC_TIMESPEC now{};
        PLC_GetTime(&now);
        if (now.tv_nsec % 1000000 != 0 || now.tv_nsec < 0 || now.tv_nsec > 999000000) ++malformed;
        if ((now.tv_sec - kBaseSeconds) % 1000 != now.tv_nsec / 1000000) ++mixed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(malformed.load(), 0);
  EXPECT_EQ(mixed.load(), 0) << "seconds and milliseconds from two readings";
}

}  // namespace
