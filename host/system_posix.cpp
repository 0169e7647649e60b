// POSIX backend of the system requests.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/system.h"

namespace host {

// Checks ahead of time whether the kernel would grant a real-time priority or a CPU, reads back
// what a named thread really got, and holds the CPU latency request. Both refusal functions return
// an empty string when the request would be granted and also when the check itself cannot be made,
// which leaves the decision to the real attempt later. thread_settings turns a name into a thread
// id through /proc and then asks the scheduler about that id. CPU sets become lists in cpus_of and
// words in cpu_ranges.
std::string realtime_refusal(int priority) {
  if (priority <= 0) return {};
  // Tried on a thread of its own, so plcctl's threads keep their policy.
  int result = 0;
  try {
    std::thread probe([&] {
      sched_param param{};
      param.sched_priority = priority;
      // The call returns the error number instead of setting errno, so `result` can be compared
      // with EPERM and given to strerror directly.
      result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    });
    // `result` belongs to this stack frame and is written by the probe, so it may be read only
    // after the join.
    probe.join();
  } catch (const std::system_error&) {
    return {};  // no thread to try it on: let the library try
  }
  if (result == 0) return {};
  const std::string wanted = std::to_string(priority);
  // Only EPERM has a remedy in privileges; a priority outside the policy's range, for example,
  // gives EINVAL and is reported in the system's words.
  if (result != EPERM) return std::string("the system refuses it (") + std::strerror(result) + ")";
  rlimit limit{};
  getrlimit(RLIMIT_RTPRIO, &limit);
  return "this process may not use real-time priorities (it needs the CAP_SYS_NICE capability, or an "
         "RLIMIT_RTPRIO of at least " + wanted + " where it is " + std::to_string(limit.rlim_cur) +
         "); run it as root, or raise the limit with `ulimit -r " + wanted +
         "` (or rtprio in /etc/security/limits.conf)";
}

namespace {

std::vector<int> cpus_of(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// The CPUs the machine has, from the kernel's list ("0-14", "0,2-5"), or
// from the count it was configured with.
std::vector<int> present_cpus() {
  std::vector<int> cpus;
  std::ifstream file("/sys/devices/system/cpu/present");
  std::string list;
  if (std::getline(file, list)) {
    std::istringstream ranges(list);
    std::string range;
    while (std::getline(ranges, range, ',')) {
      int from = -1, to = -1;
      // For "0,2-5" the piece "0" matches one number, so `to` becomes 0; "2-5" matches both and
      // adds 2, 3, 4 and 5. An unreadable piece leaves `from` at -1 and adds nothing.
      if (std::sscanf(range.c_str(), "%d-%d", &from, &to) == 1) to = from;
      for (int cpu = from; cpu >= 0 && cpu <= to; ++cpu) cpus.push_back(cpu);
    }
  }
  if (cpus.empty()) {
    for (long cpu = 0; cpu < sysconf(_SC_NPROCESSORS_CONF); ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

std::string cpus_phrase(const std::vector<int>& cpus) {
  return (cpus.size() == 1 ? "CPU " : "CPUs ") + cpu_ranges(cpus);
}

}  // namespace

std::string cpu_refusal(int cpu) {
  if (cpu < 0) return {};
  cpu_set_t mine;
  CPU_ZERO(&mine);
  // Pid 0 means the calling thread, so the answer depends on the affinity of the thread that asks.
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return {};  // the library will try
  // The range test comes first because the set holds only CPU_SETSIZE bits.
  if (cpu < CPU_SETSIZE && CPU_ISSET(cpu, &mine)) return {};
  const std::vector<int> present = present_cpus();
  const std::string name = "CPU " + std::to_string(cpu);
  if (std::find(present.begin(), present.end(), cpu) == present.end()) {
    return name + " does not exist (this machine has " + cpus_phrase(present) + ")";
  }
  return name + " is not one this process may use (it may use " + cpus_phrase(cpus_of(mine)) + ")";
}

std::optional<ThreadSettings> thread_settings(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  pid_t tid = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // The first thread with the name wins. Linux keeps at most 15 characters of a thread name, so
    // a longer `name` finds nothing.
    if (std::getline(comm, line) && line == name) {
      tid = static_cast<pid_t>(std::atol(entry->d_name));
      break;
    }
  }
  closedir(tasks);
  if (tid <= 0) return std::nullopt;
  const int policy = sched_getscheduler(tid);
  sched_param param{};
  cpu_set_t cpus, mine;
  CPU_ZERO(&cpus);
  CPU_ZERO(&mine);
  if (policy < 0 || sched_getparam(tid, &param) != 0 || sched_getaffinity(tid, sizeof cpus, &cpus) != 0 ||
      sched_getaffinity(0, sizeof mine, &mine) != 0) {
    return std::nullopt;
  }
  ThreadSettings s;
  // The kernel may report the reset-on-fork flag combined with the policy number; it is masked off
  // so that the cases still match.
  switch (policy & ~SCHED_RESET_ON_FORK) {
    case SCHED_FIFO: s.policy = "SCHED_FIFO"; break;
    case SCHED_RR: s.policy = "SCHED_RR"; break;
    case SCHED_OTHER: s.policy = "SCHED_OTHER"; break;
    case SCHED_BATCH: s.policy = "SCHED_BATCH"; break;
    case SCHED_IDLE: s.policy = "SCHED_IDLE"; break;
    default: s.policy = "policy " + std::to_string(policy); break;
  }
  s.realtime = s.policy == "SCHED_FIFO" || s.policy == "SCHED_RR";
  s.priority = param.sched_priority;
  s.cpus = cpus_of(cpus);
  s.any_cpu = CPU_EQUAL(&cpus, &mine) != 0;
  return s;
}

bool LatencyHold::hold(const std::string& path, std::string* why) {
  // An earlier hold is dropped first, so its descriptor does not leak; after a failed call nothing
  // is held.
  release();
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::int32_t zero = 0;
  if (write(fd, &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero)) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void LatencyHold::release() {
  if (fd_ >= 0) close(fd_);
  // With -1 stored, a second release, such as the destructor's, does not close a descriptor number
  // that may since have been reused.
  fd_ = -1;
}

}  // namespace host
