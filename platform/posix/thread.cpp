// Threads: a handle per thread we start, signalled when its entry returns,
// and the scheduling calls that name one.

#include "platform/posix/posix_handles.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <new>

namespace plat::posix {
namespace {

struct ThreadStart {
  ThreadEntry entry;
  void* arg;
  ThreadSlot* slot;
  std::uintptr_t generation;
};

void* thread_main(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.entry(start.arg);
  // The handle may have been closed (thread detached) and the slot reused.
  std::lock_guard<std::mutex> lock(start.slot->mutex);
  if (live(*start.slot, start.generation)) {
    start.slot->finished = true;
    start.slot->changed.notify_all();
  }
  return nullptr;
}

// The pthread of a thread handle (null: the calling thread), or false with
// the last error set.
bool thread_of(Handle thread, pthread_t* id) {
  if (thread == nullptr) {
    *id = pthread_self();
    return true;
  }
  const Ref<ThreadSlot> r = find<ThreadSlot>(thread);
  if (!r.slot) return fail(kErrorInvalidHandle, false);
  std::lock_guard<std::mutex> lock(r.slot->mutex);
  if (!live(*r.slot, r.generation)) return fail(kErrorInvalidHandle, false);
  *id = r.slot->id;
  return true;
}


// The CPUs the process was given when the library was loaded (taskset,
// a cpuset, the host's own mask): a pin must stay inside them, and -1
// gives the thread all of them back. Taken at load, before any thread of
// ours narrows its own mask.
const cpu_set_t& process_cpus() {
  static const cpu_set_t cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
      for (int each = 0; each < CPU_SETSIZE; ++each) CPU_SET(each, &set);
    }
    return set;
  }();
  return cpus;
}
[[maybe_unused]] const cpu_set_t& g_process_cpus_at_load = process_cpus();

}  // namespace

Handle thread_create(ThreadEntry entry, void* arg) {
  if (!entry) return fail(kErrorInvalidParameter, Handle{});
  const Handle h = open_slot<ThreadSlot>([](ThreadSlot& s) { s.finished = false; });
  if (!h) return h;
  const Ref<ThreadSlot> r = find<ThreadSlot>(h);

  auto* start = new (std::nothrow) ThreadStart{entry, arg, r.slot, r.generation};
  pthread_t thread{};
  const int rc = start ? pthread_create(&thread, nullptr, thread_main, start) : ENOMEM;
  if (rc != 0) {
    delete start;
    {
      std::lock_guard<std::mutex> lock(r.slot->mutex);
      retire(*r.slot);
    }
    give_back(*r.slot);
    return fail(kErrorNotEnoughMemory, Handle{});
  }
  // The thread may already have finished; it only sets `finished`, which is
  // independent of the id stored here.
  std::lock_guard<std::mutex> lock(r.slot->mutex);
  r.slot->id = thread;
  return h;
}

// A failed pthread scheduling call's error as the platform's code, also
// left as the last error.
static std::uint32_t failed_thread_call(int rc) {
  const std::uint32_t code = rc == EPERM ? kErrorAccessDenied
                             : rc == EINVAL ? kErrorInvalidParameter
                             : rc == ESRCH ? kErrorInvalidHandle
                                           : kErrorNoSystemResources;
  return fail(code, code);
}

// SCHED_FIFO at `priority` (1..99), or back to SCHED_OTHER for 0.
std::uint32_t thread_set_realtime(Handle thread, std::int32_t priority) {
  pthread_t id;
  if (!thread_of(thread, &id)) return kErrorInvalidHandle;
  sched_param param{};
  param.sched_priority = priority > 0 ? priority : 0;
  const int rc = pthread_setschedparam(id, priority > 0 ? SCHED_FIFO : SCHED_OTHER, &param);
  if (rc == 0) return 0;
  return failed_thread_call(rc);
}

std::uint32_t thread_set_cpu(Handle thread, std::int32_t cpu) {
  if (cpu < -1 || cpu >= CPU_SETSIZE) return fail(kErrorInvalidParameter, kErrorInvalidParameter);
  if (cpu >= 0 && !CPU_ISSET(cpu, &process_cpus())) {
    return fail(kErrorInvalidParameter, kErrorInvalidParameter);
  }
  pthread_t id;
  if (!thread_of(thread, &id)) return kErrorInvalidHandle;
  cpu_set_t set;
  if (cpu >= 0) {
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
  } else {
    set = process_cpus();
  }
  const int rc = pthread_setaffinity_np(id, sizeof set, &set);
  if (rc == 0) return 0;
  return failed_thread_call(rc);
}

}  // namespace plat::posix

namespace plat {

void name_current_thread(const char* name) {
  char kept[16] = {};
  std::snprintf(kept, sizeof kept, "%s", name);
  pthread_setname_np(pthread_self(), kept);
}

}  // namespace plat
