// What plcctl asks of the operating system for a steady cycle, and how it
// explains a refusal.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

// Empty when this process may run a thread under the real-time policy at
// `priority`; otherwise why not, in words, with the remedy.
std::string realtime_refusal(int priority);

// Empty when this process may run a thread on CPU `cpu` (-1: any CPU);
// otherwise why not, naming the CPUs there are: "CPU 40 does not exist
// (this machine has CPUs 0-14)".
std::string cpu_refusal(int cpu);

// What the system applied to a thread of this process, found by its name.
struct ThreadSettings {
  std::string policy;     // "SCHED_FIFO", "SCHED_OTHER", ...
  int priority = 0;       // the policy's priority (0 for SCHED_OTHER)
  bool realtime = false;  // SCHED_FIFO or SCHED_RR
  std::vector<int> cpus;  // the CPUs it may run on
  bool any_cpu = false;   // every CPU this process may use
};
// The settings of this process's thread named `name`; none where no such
// thread runs or the system does not tell (Windows).
std::optional<ThreadSettings> thread_settings(const std::string& name);
// CPU numbers, ascending, as ranges: "0-14", "0,2-5".
inline std::string cpu_ranges(const std::vector<int>& cpus) {
  std::string text;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (j > i) text += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

// Keeps the CPUs out of deep sleep states while held, by writing 0 to
// the PM QoS latency file and keeping it open: the kernel honours the
// request until the file is closed.
class LatencyHold {
 public:
  static constexpr const char* kDefaultPath = "/dev/cpu_dma_latency";
  LatencyHold() = default;
  ~LatencyHold() { release(); }
  LatencyHold(const LatencyHold&) = delete;
  LatencyHold& operator=(const LatencyHold&) = delete;

  // False, with the reason in *why, where the file cannot be opened or
  // written (not root, no such file, not Linux).
  bool hold(const std::string& path, std::string* why);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

}  // namespace host
