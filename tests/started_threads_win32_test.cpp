// The wait for starting threads that every Windows test binary makes before
// it returns from main (started_threads_win32.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "tests/started_threads_win32.h"

namespace {

DWORD WINAPI return_at_once(LPVOID) { return 0; }

TEST(StartedThreads, AThreadCountsAsStartingUntilItHasRun) {
  const HANDLE thread = CreateThread(nullptr, 0, return_at_once, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_FALSE(plctest::wait_for_started_threads(std::chrono::milliseconds(50)))
      << "a thread created suspended has not started";
  ResumeThread(thread);
  EXPECT_TRUE(plctest::wait_for_started_threads(std::chrono::seconds(10))) << "the thread, once resumed";
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_TRUE(plctest::wait_for_started_threads(std::chrono::seconds(10))) << "after the thread has ended";
}

}  // namespace
