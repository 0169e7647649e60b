// POSIX backend of the platform seam (platform/platform.h) for Linux. One
// file per kind of kernel object, sharing posix_handles.h:
//
//   handle_table.cpp  one table of slots per kind of object we hand out,
//                     each handle carrying its kind and its slot's generation
//   semaphore.cpp     counting semaphore, lock-free for the cycle thread
//   timer.cpp         waitable timer, lock-free for the cycle thread
//   thread.cpp        threads and their scheduling
//   wait_close.cpp    the wait and close shared by all of them
//   files.cpp         rename and the syncs
//   this file         last error, yield, wall clock, prefault, the tables
//                     native_syscalls() and syscalls(), critical section
//                     and compare-exchange.

#include "platform/platform.h"
#include "platform/posix/posix_handles.h"
#include "platform/stdio_files.h"

#include <link.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <new>

namespace plat {
namespace posix {

thread_local std::uint32_t t_last_error = 0;

}  // namespace posix

namespace {
namespace native {

using posix::t_last_error;
using posix::monotonic_now_ns;

// ---- Plain calls -----------------------------------------------------------

std::uint32_t last_error() { return t_last_error; }
void set_last_error(std::uint32_t code) { t_last_error = code; }

// sched_yield() does not say whether another thread ran, but the kernel
// counts every time this thread was switched out: a count that moved across
// the yield means something else ran.
long context_switches() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
  return usage.ru_nvcsw + usage.ru_nivcsw;
}
std::int32_t yield() {
  const long before = context_switches();
  sched_yield();
  const long after = context_switches();
  if (before < 0 || after < 0) return 1;  // cannot tell: another thread may have run
  return after != before ? 1 : 0;
}


std::int64_t monotonic_ns() { return monotonic_now_ns(); }

// madvise's populate requests fault pages in as a first read or write
// would, without reading or writing them. Writable segments go page by
// page: the part made read-only after relocation refuses a write populate,
// and is already present from the relocation itself.
std::size_t prefault_module(const void* address) {
  struct Search {
    std::uintptr_t address;
    std::size_t pages;
  } search{reinterpret_cast<std::uintptr_t>(address), 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        bool holds = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && s->address >= start && s->address < start + ph.p_memsz) holds = true;
        }
        if (!holds) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
          const std::uintptr_t first = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
          const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
          if ((ph.p_flags & PF_W) == 0) {
            if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_READ) == 0) {
              s->pages += (end - first) / page;
            }
            continue;
          }
          for (std::uintptr_t at = first; at < end; at += page) {
            if (madvise(reinterpret_cast<void*>(at), page, MADV_POPULATE_WRITE) == 0) ++s->pages;
          }
        }
        return 1;
      },
      &search);
  return search.pages;
}

void wall_clock(WallClock* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  out->seconds = static_cast<std::int32_t>(ts.tv_sec);  // truncated, as _ftime's 32-bit time
  out->millis = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
}

}  // namespace native
}  // namespace

// ---- Tables ----------------------------------------------------------------

const Syscalls& native_syscalls() {
  static const Syscalls table{
      .semaphore_create = posix::semaphore_create,
      .semaphore_release = posix::semaphore_release,
      .wait = posix::wait,
      .timer_create = posix::timer_create,
      .timer_set = posix::timer_set,
      .thread_create = posix::thread_create,
      .close = posix::close,
      .last_error = native::last_error,
      .set_last_error = native::set_last_error,
      .yield = native::yield,
      .time_begin_period = posix::time_begin_period,
      .wall_clock = native::wall_clock,
      .file_open = stdio_files::open,
      .file_read = stdio_files::read,
      .file_write = stdio_files::write,
      .file_seek = stdio_files::seek,
      .file_flush = stdio_files::flush,
      .file_close = stdio_files::close,
      .file_rename = posix::file_rename,
      .file_remove = stdio_files::remove,
      .file_sync = posix::file_sync,
      .dir_sync = posix::dir_sync,
      .monotonic_ns = native::monotonic_ns,
      .thread_set_realtime = posix::thread_set_realtime,
      .thread_set_cpu = posix::thread_set_cpu,
      .prefault_module = native::prefault_module,
  };
  return table;
}

Syscalls& syscalls() {
  static Syscalls live = native_syscalls();
  return live;
}

// ---- Critical section and compare-exchange ---------------------------------

static_assert(sizeof(pthread_mutex_t) <= kCriticalSectionBytes, "critical section storage too small");
static_assert(alignof(pthread_mutex_t) <= 8, "critical section storage under-aligned");

namespace {
pthread_mutex_t* section(void* storage) { return std::launder(static_cast<pthread_mutex_t*>(storage)); }
}  // namespace

void critical_section_init(void* storage) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);  // re-entrant for its owner
  pthread_mutex_init(new (storage) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
}

void critical_section_enter(void* storage) { pthread_mutex_lock(section(storage)); }
void critical_section_leave(void* storage) { pthread_mutex_unlock(section(storage)); }
void critical_section_delete(void* storage) { pthread_mutex_destroy(section(storage)); }

std::int32_t compare_exchange32(std::int32_t* target, std::int32_t exchange, std::int32_t comparand) {
  // On failure compare_exchange_strong loads the current value into
  // `comparand`; on success it already equals the previous value.
  std::atomic_ref<std::int32_t>(*target).compare_exchange_strong(comparand, exchange);
  return comparand;
}

std::int64_t compare_exchange64(std::int64_t* target, std::int64_t exchange, std::int64_t comparand) {
  static_assert(std::atomic_ref<std::int64_t>::is_always_lock_free, "no lock-free 64-bit exchange");
  std::atomic_ref<std::int64_t>(*target).compare_exchange_strong(comparand, exchange);
  return comparand;
}

}  // namespace plat
