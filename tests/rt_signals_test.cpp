// RT-to-nRT signals: the semaphore each one holds, waking across threads,
// the two creation failures and their log messages, deletion, and the yield.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "runtime/rt_signals.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

// Exactly 50 characters, which is where the lengths in the allocation test come from.
const std::string kAllocPrefix = "Failed allocating memory for RT_to_nRT signal for ";

void* no_memory(std::size_t) { return nullptr; }

std::int32_t created_initial = -1, created_maximum = -1;
// Notes the arguments and then creates a real semaphore, so the signal under test still works.
plat::Handle spy_semaphore_create(std::int32_t initial, std::int32_t maximum) {
  created_initial = initial;
  created_maximum = maximum;
  return plat::native_syscalls().semaphore_create(initial, maximum);
}
plat::Handle failing_semaphore_create(std::int32_t, std::int32_t) {
  // The error has to be set before the null is returned, because the logged message carries the
  // last error code.
  plat::set_last_error(plat::kErrorNoSystemResources);
  return nullptr;
}
plat::Handle closed_handle = nullptr;
std::int32_t spy_close(plat::Handle h) {
  closed_handle = h;
  return plat::native_syscalls().close(h);
}
std::int32_t yield_result = 0;
int yields = 0;
std::int32_t fake_yield() {
  ++yields;
  return yield_result;
}

// The signal is an opaque pointer to its users; this looks inside it, so it must not be null or
// already deleted.
plat::Handle semaphore_of(void* signal) { return static_cast<plc::RtSignal*>(signal)->semaphore; }

// Whether the signal's semaphore holds its count, leaving it as it was.
bool signalled(void* signal) {
  // A wait with zero timeout never blocks but takes the count if there is one, so the count has to
  // be given back. Another thread waiting at that moment could get in between, so use this only
  // while nobody else waits.
  if (plat::wait(semaphore_of(signal), 0) != plat::kWaitObject0) return false;
  plat::semaphore_release(semaphore_of(signal));
  return true;
}

// The newest message at level 0, or "" when the level is empty.
std::string newest_level0() {
  const std::uint32_t count = GetLogCount(PLC_LOG_LEVEL_CRITICAL);
  if (count == 0) return "";
  std::string text(512, '\0');
  std::uint32_t tick, sec, nsec;
  // The newest entry has index count - 1. The returned length sets the size of the text, so the
  // unused rest of the buffer does not end up in comparisons.
  const std::uint32_t length = GetLogMessage(PLC_LOG_LEVEL_CRITICAL, count - 1, text.data(), 512, &tick, &sec, &nsec);
  text.resize(length);
  return text;
}

// The letters run through the alphabet again and again, so a name cut or copied at the wrong place
// differs in content and not just in length.
std::string name_of(std::size_t length) {
  std::string name;
  for (std::size_t i = 0; i < length; ++i) name.push_back(static_cast<char>('a' + i % 26));
  return name;
}

class RtSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is shared by the whole process; emptying it lets a test expect a count of exactly 0.
    ResetLogCount();
    saved_alloc_ = plc::signal_allocator();
  }
  void TearDown() override {
    // signal_allocator() returns a reference to the allocator in use, so without this a test's
    // failing one would stay in place for later tests.
    plc::signal_allocator() = saved_alloc_;
    ResetLogCount();
  }
  plctest::SyscallsGuard sys_;
  plc::SignalAlloc saved_alloc_ = nullptr;
};

TEST_F(RtSignal, NewSignalIsSignalledAndReleasesDoNotAccumulate) {
  sys_.table().semaphore_create = spy_semaphore_create;
  char name[] = "pump";
  void* signal = create_RT_to_nRT_signal(name);
  ASSERT_NE(signal, nullptr);
  // An initial count of 1 lets the first wait through; a maximum of 1 keeps several unblocks from
  // adding up.
  EXPECT_EQ(created_initial, 1);
  EXPECT_EQ(created_maximum, 1);
  EXPECT_EQ(GetLogCount(PLC_LOG_LEVEL_CRITICAL), 0u) << "nothing logged on success";

  ASSERT_TRUE(signalled(signal)) << "created signalled";
  EXPECT_EQ(wait_RT_to_nRT_signal(signal), 0) << "first wait passes at once";
  EXPECT_FALSE(signalled(signal)) << "a second wait would block";
  EXPECT_NE(unblock_RT_to_nRT_signal(signal), 0);
  // A release beyond the maximum fails and changes nothing, so the 0 means that the signal was
  // already pending.
  EXPECT_EQ(unblock_RT_to_nRT_signal(signal), 0) << "the count is already 1";
  EXPECT_EQ(wait_RT_to_nRT_signal(signal), 0);
  EXPECT_FALSE(signalled(signal)) << "two unblocks satisfied one wait only";
  delete_RT_to_nRT_signal(signal);
}

TEST_F(RtSignal, UnblockOnOneThreadReleasesAWaitOnAnother) {
  char name[] = "handover";
  void* signal = create_RT_to_nRT_signal(name);
  ASSERT_NE(signal, nullptr);
  ASSERT_TRUE(signalled(signal));
  // Uses up the count the signal was created with; otherwise the waiter below would return at once
  // and prove nothing.
  ASSERT_EQ(wait_RT_to_nRT_signal(signal), 0);

  std::atomic<bool> returned{false};
  // -2 marks a result that has not been written yet.
  std::atomic<std::int32_t> result{-2};
  std::thread waiter([&] {
    // The result is stored before the flag, so whoever sees returned as true also sees the final
    // result.
    result = wait_RT_to_nRT_signal(signal);
    returned = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned) << "the second wait blocks";
  EXPECT_NE(unblock_RT_to_nRT_signal(signal), 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned) << "released by the unblock";
  if (!returned) plat::close(semaphore_of(signal));  // a closed semaphore lets the waiter go
  waiter.join();
  // Checked only when the unblock did the releasing; a wait ended by closing the handle has no
  // successful result to compare.
  if (returned) {
    EXPECT_EQ(result.load(), 0);
  }
  delete_RT_to_nRT_signal(signal);
}

TEST_F(RtSignal, AllocationFailureIsLoggedWithTheNameCutTo255Characters) {
  plc::signal_allocator() = no_memory;
  struct Row {
    std::size_t name_length;
    std::size_t logged_length;
  } const rows[] = {
      {0, 50}, {4, 54}, {204, 254}, {205, 255}, {206, 255}, {300, 255},
  };
  for (const Row& r : rows) {
    // The function takes a non-const char pointer, so it gets a modifiable copy.
    std::string name = name_of(r.name_length);
    const std::uint32_t before = GetLogCount(PLC_LOG_LEVEL_CRITICAL);
    EXPECT_EQ(create_RT_to_nRT_signal(name.data()), nullptr);
    ASSERT_EQ(GetLogCount(PLC_LOG_LEVEL_CRITICAL), before + 1) << r.name_length;
    const std::string logged = newest_level0();
    EXPECT_EQ(logged.size(), r.logged_length) << r.name_length;
    // The limit applies to the whole message: 50 + 205 = 255 just fits, and with a name of 206 its
    // last character is lost.
    EXPECT_EQ(logged, (kAllocPrefix + name).substr(0, 255));
  }
  EXPECT_EQ(create_RT_to_nRT_signal(nullptr), nullptr);
  EXPECT_EQ(newest_level0(), kAllocPrefix) << "a missing name reads as empty";
}

TEST_F(RtSignal, SemaphoreFailureIsLoggedWithTheErrorCode) {
  sys_.table().semaphore_create = failing_semaphore_create;
  // This message is cut after 254 characters, one fewer than the allocation message. The text
  // before the name has 25 characters and the part after it 13, newline included, so 216 is the
  // longest name that leaves it whole: 25 + 216 + 13 = 254.
  const std::string long_name = name_of(300);
  struct Row {
    std::string name;
    std::string logged;
  } const rows[] = {
      {"pump", "startPLC CreateSemaphore pump error: 1450\n"},
      {"", "startPLC CreateSemaphore  error: 1450\n"},
      {long_name, ("startPLC CreateSemaphore " + long_name).substr(0, 254)},
      {name_of(216), "startPLC CreateSemaphore " + name_of(216) + " error: 1450\n"},  // 254: all of it
      {name_of(217), "startPLC CreateSemaphore " + name_of(217) + " error: 1450"},    // the newline cut
  };
  for (const Row& r : rows) {
    std::string name = r.name;
    const std::uint32_t before = GetLogCount(PLC_LOG_LEVEL_CRITICAL);
    EXPECT_EQ(create_RT_to_nRT_signal(name.data()), nullptr) << r.name;
    ASSERT_EQ(GetLogCount(PLC_LOG_LEVEL_CRITICAL), before + 1) << r.name;
    EXPECT_EQ(newest_level0(), r.logged);
  }
  EXPECT_EQ(create_RT_to_nRT_signal(nullptr), nullptr);
  EXPECT_EQ(newest_level0(), "startPLC CreateSemaphore  error: 1450\n");
}

TEST_F(RtSignal, DeleteClosesTheSignalsOwnSemaphore) {
  sys_.table().close = spy_close;
  char name[] = "valve";
  void* signal = create_RT_to_nRT_signal(name);
  ASSERT_NE(signal, nullptr);
  // The handle is read before the deletion, as the signal may not be touched afterwards.
  const plat::Handle semaphore = semaphore_of(signal);
  delete_RT_to_nRT_signal(signal);
  EXPECT_EQ(closed_handle, semaphore);
  EXPECT_EQ(plat::wait(semaphore, 0), plat::kWaitFailed) << "the handle is gone";

  // Cleared so that the handle closed above cannot be mistaken for one closed by the next call.
  closed_handle = nullptr;
  delete_RT_to_nRT_signal(nullptr);
  EXPECT_EQ(closed_handle, nullptr) << "deleting nothing closes nothing";
}

std::int32_t last_real_yield = -1;
std::int32_t watched_yield() {
  last_real_yield = plat::native_syscalls().yield();
  return last_real_yield;
}

TEST_F(RtSignal, RescheduleReturnsThePlatformsYield) {
  // The real yield's own answer, 0 or 1, comes back unchanged.
  sys_.table().yield = watched_yield;
  for (int i = 0; i < 20; ++i) {
    // If nRT_reschedule did not reach the yield entry, the -1 would remain and the assertion below
    // would fail.
    last_real_yield = -1;
    const std::int32_t answer = nRT_reschedule();
    ASSERT_TRUE(last_real_yield == 0 || last_real_yield == 1) << last_real_yield;
    EXPECT_EQ(answer, last_real_yield);
  }
  // The real yield's answer depends on what else is ready to run, so the fake makes sure that both
  // answers are seen, each from exactly one yield.
  sys_.table().yield = fake_yield;
  for (std::int32_t r : {0, 1}) {
    yield_result = r;
    yields = 0;
    EXPECT_EQ(nRT_reschedule(), r);
    EXPECT_EQ(yields, 1);
  }
}

}  // namespace
