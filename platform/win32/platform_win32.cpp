// Win32 backend of the platform seam: each call is a line or two into
// kernel32, winmm or the C runtime.
#include <windows.h>
#include <mmsystem.h>
#include <sys/timeb.h>

#include <io.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/platform.h"
#include "platform/stdio_files.h"

namespace plat {
namespace {

Handle semaphore_create_native(std::int32_t initial, std::int32_t maximum) {
  return CreateSemaphoreA(nullptr, initial, maximum, nullptr);
}

std::int32_t semaphore_release_native(Handle sem) { return ReleaseSemaphore(sem, 1, nullptr); }

std::uint32_t wait_native(Handle object, std::uint32_t timeout_ms) {
  return WaitForSingleObject(object, timeout_ms);
}

Handle timer_create_native(const char* name) {
  return CreateWaitableTimerA(nullptr, FALSE, name);  // auto-reset
}

std::int32_t timer_set_native(Handle timer, std::int64_t due_100ns, std::int32_t period_ms) {
  LARGE_INTEGER due;
  due.QuadPart = due_100ns;
  return SetWaitableTimer(timer, &due, period_ms, nullptr, nullptr, FALSE);
}

// The kernel calls thread entries with the stdcall convention; ours are cdecl.
struct ThreadStart {
  ThreadEntry entry;
  void* arg;
};

DWORD WINAPI thread_trampoline(LPVOID param) {
  ThreadStart start = *static_cast<ThreadStart*>(param);
  delete static_cast<ThreadStart*>(param);
  return start.entry(start.arg);
}

Handle thread_create_native(ThreadEntry entry, void* arg) {
  auto* start = new (std::nothrow) ThreadStart{entry, arg};
  if (start == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE thread = CreateThread(nullptr, 0, thread_trampoline, start, 0, nullptr);
  if (thread == nullptr) delete start;
  return thread;
}

std::int32_t close_native(Handle object) { return CloseHandle(object); }
std::uint32_t last_error_native() { return GetLastError(); }
void set_last_error_native(std::uint32_t code) { SetLastError(code); }
std::int32_t yield_native() { return SwitchToThread(); }
std::uint32_t time_begin_period_native(std::uint32_t ms) { return timeBeginPeriod(ms); }

void wall_clock_native(WallClock* out) {
  __timeb32 record;
  _ftime32(&record);
  out->seconds = record.time;
  out->millis = record.millitm;
}

// Buffered files: the C runtime's own (platform/stdio_files.h). Its
// rename() refuses to replace an existing file, so renaming goes to the
// kernel, which can, and which returns only once the move is on the disk.
// The kernel's error code of a failed rename or sync is left in errno,
// where the caller looks.
std::int32_t file_rename_native(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = static_cast<int>(GetLastError());
  return -1;
}
std::int32_t file_sync_native(File file) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle)) return 0;
  errno = static_cast<int>(GetLastError());
  return -1;
}
std::int32_t dir_sync_native(const char*) { return 0; }
std::int64_t monotonic_ns_native() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  const std::int64_t f = frequency.QuadPart;
  const std::int64_t c = counter.QuadPart;
  return c / f * 1000000000 + c % f * 1000000000 / f;  // no overflow for centuries
}

std::uint32_t thread_set_realtime_native(Handle thread, std::int32_t priority) {
  if (thread == nullptr) thread = GetCurrentThread();
  if (SetThreadPriority(thread, priority > 0 ? THREAD_PRIORITY_TIME_CRITICAL : THREAD_PRIORITY_NORMAL)) {
    return 0;
  }
  const DWORD code = GetLastError();
  return code != 0 ? code : ERROR_INVALID_PARAMETER;
}

// One CPU of the process's affinity mask (32 on this 32-bit build), or the
// whole mask again for -1.
std::uint32_t thread_set_cpu_native(Handle thread, std::int32_t cpu) {
  if (thread == nullptr) thread = GetCurrentThread();
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    const DWORD code = GetLastError();
    return code != 0 ? code : ERROR_INVALID_PARAMETER;
  }
  constexpr int kMaskBits = static_cast<int>(sizeof(DWORD_PTR) * 8);
  DWORD_PTR mask = process_mask;
  if (cpu >= 0) mask = cpu < kMaskBits ? (DWORD_PTR{1} << cpu) & process_mask : 0;
  if (cpu < -1 || mask == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  if (SetThreadAffinityMask(thread, mask) != 0) return 0;
  const DWORD code = GetLastError();
  return code != 0 ? code : ERROR_INVALID_PARAMETER;
}

// The memory manager brings pages in on Windows; a host that wants them
// resident locks its working set itself.
std::size_t prefault_module_native(const void*) { return 0; }

// By field name, as the POSIX table is: a reordered struct cannot miswire it.
constexpr Syscalls kNative = {
    .semaphore_create = semaphore_create_native,
    .semaphore_release = semaphore_release_native,
    .wait = wait_native,
    .timer_create = timer_create_native,
    .timer_set = timer_set_native,
    .thread_create = thread_create_native,
    .close = close_native,
    .last_error = last_error_native,
    .set_last_error = set_last_error_native,
    .yield = yield_native,
    .time_begin_period = time_begin_period_native,
    .wall_clock = wall_clock_native,
    .file_open = stdio_files::open,
    .file_read = stdio_files::read,
    .file_write = stdio_files::write,
    .file_seek = stdio_files::seek,
    .file_flush = stdio_files::flush,
    .file_close = stdio_files::close,
    .file_rename = file_rename_native,
    .file_remove = stdio_files::remove,
    .file_sync = file_sync_native,
    .dir_sync = dir_sync_native,
    .monotonic_ns = monotonic_ns_native,
    .thread_set_realtime = thread_set_realtime_native,
    .thread_set_cpu = thread_set_cpu_native,
    .prefault_module = prefault_module_native,
};
Syscalls live = kNative;

static_assert(sizeof(CRITICAL_SECTION) <= kCriticalSectionBytes);
CRITICAL_SECTION* as_cs(void* storage) { return static_cast<CRITICAL_SECTION*>(storage); }

}  // namespace

Syscalls& syscalls() { return live; }
const Syscalls& native_syscalls() { return kNative; }

// SetThreadDescription exists from Windows 10 1607 on; looked up, so the
// DLL still loads on older systems (and under wine), where it does nothing.
void name_current_thread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  wchar_t wide[16] = {};
  for (int i = 0; i < 15 && name[i] != '\0'; ++i) wide[i] = static_cast<unsigned char>(name[i]);
  set(GetCurrentThread(), wide);
}

void critical_section_init(void* storage) { InitializeCriticalSection(as_cs(storage)); }
void critical_section_enter(void* storage) { EnterCriticalSection(as_cs(storage)); }
void critical_section_leave(void* storage) { LeaveCriticalSection(as_cs(storage)); }
void critical_section_delete(void* storage) { DeleteCriticalSection(as_cs(storage)); }

std::int32_t compare_exchange32(std::int32_t* target, std::int32_t exchange, std::int32_t comparand) {
  return InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(target), exchange, comparand);
}

std::int64_t compare_exchange64(std::int64_t* target, std::int64_t exchange, std::int64_t comparand) {
  return InterlockedCompareExchange64(reinterpret_cast<volatile LONG64*>(target), exchange, comparand);
}

}  // namespace plat
