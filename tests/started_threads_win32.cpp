// Linked into every gtest binary on Windows (see started_threads_win32.h).
// Each thread records its id in a TLS callback, the first code of this
// executable that runs in a new thread; a thread the system lists that has
// not recorded itself is still starting.
#include "tests/started_threads_win32.h"

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Ids of the live threads that have started; 0 marks a free slot. More
// threads alive at once than it holds, and it can no longer tell.
constexpr int kSlots = 1024;
std::atomic<DWORD> started[kSlots];
std::atomic<bool> overflowed{false};

void record(DWORD id) {
  for (std::atomic<DWORD>& slot : started) {
    DWORD free = 0;
    if (slot.compare_exchange_strong(free, id)) return;
  }
  overflowed = true;
}
void forget(DWORD id) {
  for (std::atomic<DWORD>& slot : started) {
    DWORD mine = id;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}
bool has_started(DWORD id) {
  for (const std::atomic<DWORD>& slot : started) {
    if (slot.load() == id) return true;
  }
  return false;
}

void NTAPI on_thread_event(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH || reason == DLL_THREAD_ATTACH) record(GetCurrentThreadId());
  if (reason == DLL_THREAD_DETACH) forget(GetCurrentThreadId());  // its id may be given to a new thread
}

// Whether some thread of this process has not recorded itself yet.
bool any_starting() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;  // nothing to go by
  const DWORD process = GetCurrentProcessId();
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  bool starting = false;
  for (BOOL more = Thread32First(snapshot, &entry); more && !starting; more = Thread32Next(snapshot, &entry)) {
    starting = entry.th32OwnerProcessID == process && !has_started(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return starting;
}

// After the last test, before main returns.
class StartedThreadsBeforeExit : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!plctest::wait_for_started_threads(std::chrono::seconds(10))) {
      ADD_FAILURE() << "a thread of this test program was still starting 10 s after the last test";
    }
  }
};
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new StartedThreadsBeforeExit);

}  // namespace

// The loader calls the callbacks in this section for every thread's start
// and end (and the process's). _tls_used is the executable's TLS directory.
extern "C" {
extern const IMAGE_TLS_DIRECTORY _tls_used;
__attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK plc_test_thread_event = on_thread_event;
}

namespace plctest {

bool wait_for_started_threads(std::chrono::milliseconds limit) {
  static_cast<void>(&_tls_used);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!overflowed && any_starting()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(1);
  }
  return true;
}

}  // namespace plctest
