// POSIX backend of the cyclictest runner: fork, set the timer slack, exec.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/cyclictest_runner.h"

namespace timing {

const char* timer_tuning() { return "timer slack 1 ns"; }

std::string find_cyclictest() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/cyclictest";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool run_cyclictest(const std::string& program, long period_us, long cycles, int fifo_priority,
                    long histogram_us, std::string* output, std::string* error) {
  std::vector<std::string> args = {program,
                                   "-q",
                                   "-t1",
                                   "-i" + std::to_string(period_us),
                                   "-l" + std::to_string(cycles),
                                   "-h" + std::to_string(histogram_us)};
  if (fifo_priority > 0) args.push_back("-p" + std::to_string(fifo_priority));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // A child's default slack is its parent's slack at fork, and the kernel
  // puts a thread back to its default whenever its policy is set, which
  // cyclictest does: so the slack is lowered here, around the fork, as well
  // as in the child.
  const int saved_slack = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const pid_t child = fork();
  if (child != 0 && saved_slack > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_slack), 0UL, 0UL, 0UL);
  if (child < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return false;
  }
  if (child == 0) {
    // The wrapper: the cycle thread's slack, then cyclictest in our place.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  output->clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "cyclictest failed (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

WakeLatencyHold::WakeLatencyHold() {
  fd_ = open("/dev/cpu_dma_latency", O_WRONLY);
  if (fd_ < 0) return;
  const std::int32_t zero = 0;
  if (write(fd_, &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero)) {
    close(fd_);
    fd_ = -1;
  }
}

WakeLatencyHold::~WakeLatencyHold() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace timing
