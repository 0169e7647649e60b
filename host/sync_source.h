// A sync source in the host: a periodic clock kept by its own thread, at
// whose every event the library's tick is aligned (align_tick): four
// calibration events, then the phase at every later one. Counts what each
// alignment did, for the closing summary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "host/plc_binding.h"

namespace host {

class SyncSource {
 public:
  static constexpr int kCalibrationEvents = 4;

  // `plc` must have align_tick.
  SyncSource(const PlcBinding& plc, int period_ms, int phase)
      : plc_(plc), period_(period_ms), phase_(phase) {}
  ~SyncSource() { stop(); }

  void start();
  void stop();
  struct Figures {
    int period_ms, phase, calibrations, alignments, rearmed, no_new_tick, unusable;
    double aligned_cycles_per_s;  // 0 until two alignments
  };
  // Read after stop().
  Figures figures() const;
  // One line: the events, what the alignments did, the aligned cycle rate.
  std::string report() const;

 private:
  using Clock = std::chrono::steady_clock;
  void loop();

  const PlcBinding& plc_;
  std::chrono::milliseconds period_;
  int phase_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Written by the thread only; read by report() after stop().
  int calibrations_ = 0, aligned_ = 0, armed_ = 0, no_new_tick_ = 0, unusable_ = 0;
  Clock::time_point first_alignment_{}, last_event_{};
  uint32_t tick_at_first_ = 0, tick_at_last_ = 0;
};

}  // namespace host
