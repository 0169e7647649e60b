// The host's sync clock and its alignments.
#include "host/sync_source.h"

#include <cstdio>

namespace host {

// Calls align_tick on a fixed schedule from one thread and tallies the results for the closing
// report. The loop holds mutex_ except while it waits, so stop() can set its flag only between
// events, and an event under way is finished first. The figures are read without a lock; the join
// in stop() is what makes that valid.
void SyncSource::start() { thread_ = std::thread([this] { loop(); }); }

void SyncSource::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

SyncSource::Figures SyncSource::figures() const {
  const double seconds = std::chrono::duration<double>(last_event_ - first_alignment_).count();
  // Ticks 1000 and 1400 taken 0.4 s apart give 1000 cycles/s. The unsigned difference also holds
  // across a tick wraparound.
  const double rate = aligned_ > 1 && seconds > 0 ? (tick_at_last_ - tick_at_first_) / seconds : 0;
  return {static_cast<int>(period_.count()), phase_, calibrations_, aligned_, armed_, no_new_tick_,
          unusable_, rate};
}

std::string SyncSource::report() const {
  char text[400];
  const Figures f = figures();
  std::snprintf(text, sizeof text,
                "sync: %d calibration events and %d alignments every %d ms at phase %d %%"
                " (%d re-armed the timer, %d found no new tick, %d unusable);"
                " %.1f cycles/s while aligned",
                f.calibrations, f.alignments, f.period_ms, f.phase, f.rearmed, f.no_new_tick, f.unusable,
                f.aligned_cycles_per_s);
  return text;
}

void SyncSource::loop() {
  auto next = Clock::now() + period_;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_until(lock, next, [&] { return stopping_; })) {
    // Advancing from the planned time, not from now, keeps late wakeups from adding up.
    next += period_;
    if (calibrations_ < kCalibrationEvents) {
      plc_.align_tick(-1);
      ++calibrations_;
      continue;
    }
    // The tick may advance during the call, so a result equal to either reading counts as no new
    // tick: with 500 before and 501 after, 502 counts as armed.
    const uint32_t before = plc_.current_tick();
    const int32_t result = plc_.align_tick(phase_);
    const uint32_t after = plc_.current_tick();
    last_event_ = Clock::now();
    if (aligned_++ == 0) {
      first_alignment_ = last_event_;
      tick_at_first_ = after;
    }
    tick_at_last_ = after;
    if (result == PLC_ALIGN_NOT_CALIBRATED || result == PLC_ALIGN_UNUSABLE_SYNC_PERIOD ||
        result == PLC_ALIGN_NO_TICK_PERIOD) {
      ++unusable_;
    } else if (result == static_cast<int32_t>(before) || result == static_cast<int32_t>(after)) {
      ++no_new_tick_;
    } else {
      ++armed_;
    }
  }
}

}  // namespace host
