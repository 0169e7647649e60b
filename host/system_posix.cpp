// POSIX backend of the system requests.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "host/system.h"

namespace host {

// Finds out whether a priority is allowed by trying it, and holds a CPU latency request through an
// open descriptor. The probe thread writes its result into a local that is read only after the
// join, so it needs no lock. LatencyHold stores a descriptor in fd_ only after both the open and
// the write succeeded.
std::string realtime_refusal(int priority) {
  if (priority <= 0) return {};
  // Tried on a thread of its own, so plcctl's threads keep their policy.
  int result = 0;
  try {
    std::thread probe([&] {
      sched_param param{};
      param.sched_priority = priority;
      result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    });
    probe.join();
  } catch (const std::system_error&) {
    return {};  // no thread to try it on: let the library try
  }
  if (result == 0) return {};
  const std::string wanted = std::to_string(priority);
  // pthread_setschedparam returns the error number instead of setting errno; EPERM alone is a
  // matter of rights with a remedy to name.
  if (result != EPERM) return std::string("the system refuses it (") + std::strerror(result) + ")";
  rlimit limit{};
  getrlimit(RLIMIT_RTPRIO, &limit);
  return "this process may not use real-time priorities (it needs the CAP_SYS_NICE capability, or an "
         "RLIMIT_RTPRIO of at least " + wanted + " where it is " + std::to_string(limit.rlim_cur) +
         "); run it as root, or raise the limit with `ulimit -r " + wanted +
         "` (or rtprio in /etc/security/limits.conf)";
}

bool LatencyHold::hold(const std::string& path, std::string* why) {
  // Dropping an earlier hold first keeps its descriptor from leaking; a failure below then leaves
  // nothing held.
  release();
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::int32_t zero = 0;
  if (write(fd, &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero)) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    // The reason is composed before close(), which may change errno.
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void LatencyHold::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace host
