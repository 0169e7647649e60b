// The platform seam: the few kernel objects and clock calls the runtime needs,
// written from what the runtime expects of them.
//
// Results follow the kernel conventions the runtime reports unchanged:
//   wait     -> kWaitObject0 (0) acquired, kWaitTimeout, or kWaitFailed
//   release  -> non-zero on success, 0 on failure
//   close    -> non-zero on success, 0 on failure
// Every failure sets the calling thread's last-error code (kError*).
//
// Every call goes through the table returned by syscalls(). Its entries start
// out as the backend's real functions; tests replace single entries to inject
// failures, drive a fake clock or watch how the timer is armed, and restore the
// table from native_syscalls() afterwards. The critical section and the
// compare-exchange are not in the table: nothing needs to fail them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace plat {

using Handle = void*;  // null is never a valid handle

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

inline constexpr std::uint32_t kWaitObject0 = 0x00000000u;
inline constexpr std::uint32_t kWaitTimeout = 0x00000102u;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;

// Last-error codes, numerically those of the Windows kernel so that both
// builds print the same figures.
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorTooManyPosts = 298;
inline constexpr std::uint32_t kErrorNoSystemResources = 1450;

// Wall clock as the C runtime's _ftime reports it.
struct WallClock {
  std::int32_t seconds;   // since 1970-01-01 00:00:00 UTC
  std::uint16_t millis;   // 0..999
};

using ThreadEntry = std::uint32_t (*)(void* arg);

// A file of the C runtime's buffered file layer; null is no file.
using File = std::FILE*;

struct Syscalls {
  // Counting semaphore; a release past `maximum` fails and changes nothing.
  Handle (*semaphore_create)(std::int32_t initial, std::int32_t maximum);
  std::int32_t (*semaphore_release)(Handle sem);

  // Waits on a semaphore (takes one count), the timer (consumes its
  // signalled state) or a thread (returns once it has ended). timeout_ms is
  // 0 for a try or kInfinite; other values are honoured too.
  std::uint32_t (*wait)(Handle object, std::uint32_t timeout_ms);

  // Auto-reset periodic waitable timer. `name` may be null.
  Handle (*timer_create)(const char* name);
  // due_100ns < 0: relative first expiry in 100 ns units; >= 0: absolute
  // time in 100 ns units since 1601-01-01 UTC (0 is long past: immediate).
  // period_ms 0 means one expiry only. Re-arming replaces the schedule,
  // also while a thread waits, and leaves the signalled state as it is.
  std::int32_t (*timer_set)(Handle timer, std::int64_t due_100ns, std::int32_t period_ms);

  // Starts a thread at once; null on failure.
  Handle (*thread_create)(ThreadEntry entry, void* arg);

  // Closes any handle. Threads blocked on a closed semaphore or timer wake
  // with kWaitFailed; every later use of the handle fails with
  // kErrorInvalidHandle. Closing a running thread's handle detaches it.
  std::int32_t (*close)(Handle object);

  std::uint32_t (*last_error)();
  void (*set_last_error)(std::uint32_t code);

  // Gives up the rest of the time slice: non-zero if another thread ran.
  std::int32_t (*yield)();

  // Asks for a 1 ms (or `ms`) timer resolution; 0 on success. Process-wide
  // on Windows; on POSIX each thread that then waits on a timer lowers its
  // own timer slack, and the caller's stays as it was.
  std::uint32_t (*time_begin_period)(std::uint32_t ms);

  void (*wall_clock)(WallClock* out);

  // Buffered binary files, as the C runtime has them (fopen, fread, ...):
  // the same results and the same modes ("rb", "rb+", "wb+"). `origin` is
  // SEEK_SET, SEEK_CUR or SEEK_END; seek, flush, sync, rename and remove
  // return 0 on success, and on failure leave the error code in errno (the
  // C runtime's, or for a Windows rename or sync the kernel's own code).
  // file_rename replaces a file already named `to` and, on Windows, returns
  // only once the move is on the disk (write-through).
  File (*file_open)(const char* name, const char* mode);
  std::size_t (*file_read)(void* to, std::size_t bytes, File file);
  std::size_t (*file_write)(const void* from, std::size_t bytes, File file);
  std::int32_t (*file_seek)(File file, long offset, int origin);
  std::int32_t (*file_flush)(File file);
  std::int32_t (*file_close)(File file);
  std::int32_t (*file_rename)(const char* from, const char* to);
  std::int32_t (*file_remove)(const char* name);
  // Makes what was flushed to the file durable: fsync(), FlushFileBuffers().
  std::int32_t (*file_sync)(File file);
  // Makes the names in a directory durable (fsync() of the directory on
  // POSIX). Windows writes a rename through already: nothing to do there.
  std::int32_t (*dir_sync)(const char* directory);
  // Monotonic clock in ns, for cycle timing only (never set, never jumps).
  std::int64_t (*monotonic_ns)();

  // Runs a thread (null: the calling thread) under the real-time policy at
  // `priority` (1..99; on Windows any of them is the time-critical
  // priority), or back at normal priority for 0. 0 on success, otherwise
  // the error code (also left as the last error).
  std::uint32_t (*thread_set_realtime)(Handle thread, std::int32_t priority);

  // Keeps a thread (null: the calling thread) on one CPU, numbered from 0,
  // or lets it run on every CPU the process may use for -1. 0 on success,
  // otherwise the error code (also left as the last error):
  // kErrorInvalidParameter for a CPU the thread may not run on.
  std::uint32_t (*thread_set_cpu)(Handle thread, std::int32_t cpu);

  // Makes every page of the loaded module that holds `address` (this
  // library, or a program) present now, its writable data writable, without
  // changing a byte, so that code and data a thread uses for the first time
  // later cost it no page fault. Safe while other threads use that data.
  // Returns the pages made present; 0 where the platform leaves this to its
  // memory manager.
  std::size_t (*prefault_module)(const void* address);
};

// Every entry of Syscalls by name, one line each, so that a fault loop can
// fail any call by its name and say which one it failed. A new entry of the
// table gets its line here too.
#define PLAT_SYSCALL_ENTRIES(X) \
  X(semaphore_create)           \
  X(semaphore_release)          \
  X(wait)                       \
  X(timer_create)               \
  X(timer_set)                  \
  X(thread_create)              \
  X(close)                      \
  X(last_error)                 \
  X(set_last_error)             \
  X(yield)                      \
  X(time_begin_period)          \
  X(wall_clock)                 \
  X(file_open)                  \
  X(file_read)                  \
  X(file_write)                 \
  X(file_seek)                  \
  X(file_flush)                 \
  X(file_close)                 \
  X(file_rename)                \
  X(file_remove)                \
  X(file_sync)                  \
  X(dir_sync)                   \
  X(monotonic_ns)               \
  X(thread_set_realtime)        \
  X(thread_set_cpu)             \
  X(prefault_module)            \
  /* end of the entries */

Syscalls& syscalls();                // the live table
const Syscalls& native_syscalls();   // the backend's real functions

inline Handle semaphore_create(std::int32_t initial, std::int32_t maximum) {
  return syscalls().semaphore_create(initial, maximum);
}
inline std::int32_t semaphore_release(Handle sem) { return syscalls().semaphore_release(sem); }
inline std::uint32_t wait(Handle object, std::uint32_t timeout_ms) {
  return syscalls().wait(object, timeout_ms);
}
inline Handle timer_create(const char* name) { return syscalls().timer_create(name); }
inline std::int32_t timer_set(Handle timer, std::int64_t due_100ns, std::int32_t period_ms) {
  return syscalls().timer_set(timer, due_100ns, period_ms);
}
inline Handle thread_create(ThreadEntry entry, void* arg) {
  return syscalls().thread_create(entry, arg);
}
inline std::int32_t close(Handle object) { return syscalls().close(object); }
inline std::uint32_t last_error() { return syscalls().last_error(); }
inline void set_last_error(std::uint32_t code) { syscalls().set_last_error(code); }
inline std::int32_t yield() { return syscalls().yield(); }
inline std::uint32_t time_begin_period(std::uint32_t ms) { return syscalls().time_begin_period(ms); }
inline void wall_clock(WallClock* out) { syscalls().wall_clock(out); }
inline File file_open(const char* name, const char* mode) { return syscalls().file_open(name, mode); }
inline std::size_t file_read(void* to, std::size_t bytes, File file) {
  return syscalls().file_read(to, bytes, file);
}
inline std::size_t file_write(const void* from, std::size_t bytes, File file) {
  return syscalls().file_write(from, bytes, file);
}
inline std::int32_t file_seek(File file, long offset, int origin) {
  return syscalls().file_seek(file, offset, origin);
}
inline std::int32_t file_flush(File file) { return syscalls().file_flush(file); }
inline std::int32_t file_close(File file) { return syscalls().file_close(file); }
inline std::int32_t file_rename(const char* from, const char* to) {
  return syscalls().file_rename(from, to);
}
inline std::int32_t file_remove(const char* name) { return syscalls().file_remove(name); }
inline std::int32_t file_sync(File file) { return syscalls().file_sync(file); }
inline std::int32_t dir_sync(const char* directory) { return syscalls().dir_sync(directory); }
inline std::int64_t monotonic_ns() { return syscalls().monotonic_ns(); }
inline std::uint32_t thread_set_realtime(Handle thread, std::int32_t priority) {
  return syscalls().thread_set_realtime(thread, priority);
}
inline std::uint32_t thread_set_cpu(Handle thread, std::int32_t cpu) {
  return syscalls().thread_set_cpu(thread, cpu);
}
inline std::size_t prefault_module(const void* address) { return syscalls().prefault_module(address); }

// Names the calling thread for the system's tools (ps -L, top -H, a
// debugger); at most 15 characters are kept. Nothing needs to fail it: where
// the system cannot name threads it does nothing.
void name_current_thread(const char* name);

// Critical section held in caller-provided storage of kCriticalSectionBytes,
// aligned to 8. Recursive for its owner, as the kernel's is.
inline constexpr std::size_t kCriticalSectionBytes = 64;
void critical_section_init(void* storage);
void critical_section_enter(void* storage);
void critical_section_leave(void* storage);
void critical_section_delete(void* storage);

// Interlocked compare-exchange in the kernel's argument order: stores
// `exchange` if *target equals `comparand`; returns the previous value.
std::int32_t compare_exchange32(std::int32_t* target, std::int32_t exchange, std::int32_t comparand);
// The same on a 64-bit word (8-byte aligned), as one processor instruction
// (lock cmpxchg8b on 32-bit x86): no lock, so a caller stopped anywhere
// never holds up another.
std::int64_t compare_exchange64(std::int64_t* target, std::int64_t exchange, std::int64_t comparand);

}  // namespace plat
