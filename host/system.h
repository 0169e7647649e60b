// What plcctl asks of the operating system for a steady cycle, and how it
// explains a refusal.
#pragma once

#include <string>

namespace host {

// Empty when this process may run a thread under the real-time policy at
// `priority`; otherwise why not, in words, with the remedy.
std::string realtime_refusal(int priority);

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
