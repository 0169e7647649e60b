// POSIX backend of the load generator: one forked child per part of the
// load. Between fork and _exit a child only makes system calls (it may be
// forked from a process with threads, so it touches no lock and allocates
// nothing), and it asks the kernel to kill it when its parent ends, so an
// interrupted measurement leaves no spinning process behind.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/load_generator.h"

namespace timing {

struct Load::Backend {};

namespace {

[[noreturn]] void spin() {
  volatile unsigned long turns = 0;
  for (;;) turns = turns + 1;
}

// Fresh pages every pass: each first write faults one in and the kernel
// zeroes it; the unmap gives them all back.
[[noreturn]] void churn_memory() {
  const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  for (;;) {
    void* block = mmap(nullptr, kChurnBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      spin();
    }
    auto* bytes = static_cast<volatile unsigned char*>(block);
    for (std::size_t at = 0; at < kChurnBytes; at += static_cast<std::size_t>(page)) bytes[at] = 1;
    munmap(block, kChurnBytes);
  }
}

// A child running `body` at normal priority, or -1 with errno.
pid_t start_child(void (*body)()) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child != 0) return child;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);  // the parent ended before the line above
  sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  setpriority(PRIO_PROCESS, 0, 0);
  body();
  _exit(0);
}

}  // namespace

Load::Load(const LoadSpec& spec) {
  const long parts = (spec.spinners > 0 ? spec.spinners : 0) + (spec.memory ? 1 : 0);
  for (long i = 0; i < parts; ++i) {
    const bool memory = spec.memory && i == parts - 1;
    const pid_t child = start_child(memory ? churn_memory : spin);
    if (child < 0) {
      error_ = std::string("cannot start the load: fork: ") + std::strerror(errno);
      return;
    }
    ids_.push_back(child);
  }
}

Load::~Load() { stop(); }

std::size_t Load::running() const {
  std::size_t alive = 0;
  for (const long id : ids_) {
    siginfo_t info{};
    // WNOWAIT: looks without reaping, so stop() still finds every child.
    if (waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
      ++alive;
    }
  }
  return alive;
}

void Load::stop() {
  for (const long id : ids_) kill(static_cast<pid_t>(id), SIGKILL);
  for (const long id : ids_) {
    while (waitpid(static_cast<pid_t>(id), nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ids_.clear();
}

}  // namespace timing
