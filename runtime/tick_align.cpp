// Tick alignment: locks the PLC's tick to an outside periodic clock.
//
// The host calls align_tick at every sync event of that clock: first with
// negative arguments, which measure the sync period, then with the phase
// percentage, which re-arms the cycle timer so that the tick period is
// stretched to fit the sync period and each tick comes that share of a
// period before a sync event. Only the timer's schedule changes; the cycle
// itself is not touched.
//
// All arithmetic is in 64-bit nanoseconds with truncating division. The
// steps mix unsigned and signed arithmetic on purpose; keep each as it is,
// since the resulting schedule is expected to the nanosecond. The phase
// error is taken from the nearest wanted place of a tick (see
// nearest_phase_error), so an alignment never postpones a tick that is
// about to come and never adds one; and a timer already on the schedule
// wanted is not re-armed (see move_cycle_timer).
#include <cstdint>
#include <limits>

#include "include/plcapp.h"
#include "runtime/plc_runtime.h"
#include "common/relaxed.h"
#include "common/time_value.h"

namespace {

// calibration_count: kNotCalibrated, kCalibrated, or (0 and up) calibrating,
// the value counting the sync events seen after the first.
// Not calibrated is also a phase call's result then (plcapp.h); -2 is no
// result, so a calibrated state can never be mistaken for one.
constexpr std::int32_t kNotCalibrated = PLC_ALIGN_NOT_CALIBRATED;
constexpr std::int32_t kCalibrated = -2;

// A cycle that began more than this many nominal periods ago, or that
// begins in the future, says that the wall clock has stepped (or that the
// PLC is not cycling): its start is no reference to align to.
constexpr std::int64_t kLongestSinceTick = 4;

constexpr std::int64_t kNsPerSecond = 1000000000;

// Kept across stopPLC and startPLC. Calls come from one host thread at a
// time, so nothing here is locked.
std::int32_t calibration_count = kNotCalibrated;
IEC_TIMESPEC cal_begin;  // the first sync event of the current calibration
std::int64_t Tsync;      // measured sync period; <= 0 while calibrated means unusable
std::int32_t Nticks;     // whole ticks per sync period (0 when the sync period is shorter)
// How much longer than Nticks ticks the sync period is; with Nticks 0, what
// to add to the tick to reach the next multiple of the sync period.
std::int64_t FreqCorr;
std::uint32_t last_tick;  // __tick at the last alignment made while Nticks <= 0

// Two's-complement steps: the same as plain int64 arithmetic for every
// result in range, and a wrap instead of undefined behaviour for absurd
// host settings (a huge phase percentage or tick period).
std::int64_t add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// Seconds read as unsigned (common/time_value.h): the 2038 jump of the
// signed field is no jump here.
std::int64_t ns_between(const IEC_TIMESPEC& later, const IEC_TIMESPEC& earlier) {
  return plc::ns_between(later, earlier);
}

std::int32_t calibration_event() {
  if (calibration_count == kCalibrated) calibration_count = kNotCalibrated;
  if (calibration_count == kNotCalibrated) PLC_GetTime(&cal_begin);
  // Saturates rather than overflowing after 2^31 events (years of sync
  // events); the measured period only gets coarser.
  if (calibration_count < std::numeric_limits<std::int32_t>::max()) ++calibration_count;
  return calibration_count;
}

// The sync events since cal_begin span calibration_count + 1 periods: this
// call comes at the event after the last negative one.
void end_calibration(std::uint64_t tick) {
  IEC_TIMESPEC now;
  PLC_GetTime(&now);
  Tsync = ns_between(now, cal_begin) / (std::int64_t{calibration_count} + 1);
  calibration_count = kCalibrated;
  if (Tsync <= 0) {
    // Same millisecond at both ends, or the wall clock was set back: stay
    // calibrated but unusable until a negative call starts over.
    Nticks = 0;
    FreqCorr = 0;
    return;
  }
  const std::uint64_t sync = static_cast<std::uint64_t>(Tsync);
  // The clock reads whole milliseconds and the host's events come with its
  // own wake-up jitter, so a sync period of exactly one tick is often
  // measured a little short. Counted as 0 ticks, it would stretch the tick
  // to two sync periods (half the rate); within the clock's millisecond of
  // a whole number of ticks it is that number, with a small negative
  // correction.
  constexpr std::uint64_t kMeasurement = 1000000;
  Nticks = static_cast<std::int32_t>((sync + kMeasurement) / tick);  // the low 32 bits, as signed
  if (Nticks > 0 && sync < tick * static_cast<std::uint64_t>(Nticks)) {
    FreqCorr = -static_cast<std::int64_t>(tick * static_cast<std::uint64_t>(Nticks) - sync);
  } else if (Nticks > 0) {
    FreqCorr = static_cast<std::int64_t>(sync % tick);
  } else {
    // tick + FreqCorr is the smallest multiple of Tsync above the tick:
    // one whole sync period more when the tick is itself a multiple.
    FreqCorr = Tsync - static_cast<std::int64_t>(tick % sync);
  }
}

// A phase above 100 names the same place in the period as one 100 less:
// whole periods of lead are dropped, leaving a lead of more than 0 and at
// most one period. The phase error is then above minus one period, and
// with it the corrected interval stays positive; left whole, a phase of
// some hundreds made it negative, and as an unsigned period it held the
// timer for weeks.
std::uint32_t phase_within_one_period(std::uint32_t phase) { return phase > 100 ? (phase - 1) % 100 + 1 : phase; }

// The wanted places of a tick repeat every `grid` ns. Measured from the
// place the current cycle came closest to, not from the one a whole grid
// period away, the error lies in (-grid/2, grid/2]: a sync event that
// arrives a hair before the tick it coincides with then finds that tick
// about to come (a small negative error), not a whole period late, and one
// that arrives just after a tick finds it on time instead of a period
// early. Taken unwrapped, the first postponed the tick by a period (half
// the rate at phase 0) and the second fired an extra tick at once (phase
// 100). An error already inside half a period is kept as it is.
std::int64_t nearest_phase_error(std::int64_t error, std::int64_t grid) {
  if (grid <= 0) return error;
  std::int64_t within = error % grid;  // same sign as error
  if (within < 0) within += grid;      // now 0 .. grid - 1
  return within > grid / 2 ? within - grid : within;
}

std::int32_t align(std::uint32_t phase_percent, std::uint64_t tick) {
  IEC_TIMESPEC now;
  PLC_GetTime(&now);
  const std::int64_t since_tick = ns_between(now, plc::current_time());
  const std::int64_t tick_ns = static_cast<std::int64_t>(tick);
  const std::uint32_t phase = phase_within_one_period(phase_percent);

  // The wall clock stepped (or no cycle has run lately): leave the timer as
  // it is rather than arm it from a time stamp that means nothing now.
  const std::int64_t nominal = add(tick_ns, FreqCorr);
  const std::int64_t longest =
      nominal > 0 && nominal < INT64_MAX / kLongestSinceTick ? nominal * kLongestSinceTick : INT64_MAX;
  if (since_tick < 0 || since_tick > longest) return PLC_ALIGN_CLOCK_STEPPED;

  std::int64_t corrected;
  std::uint64_t period;
  if (Nticks > 0) {
    // Nticks ticks of the base period fill one sync period; the phase
    // error is spread over the ticks until the next sync event.
    const std::uint64_t base = tick + static_cast<std::uint64_t>(FreqCorr / Nticks);
    const std::uint64_t lead = base * phase / 100;
    const std::int64_t error =
        nearest_phase_error(sub(since_tick, static_cast<std::int64_t>(lead)), static_cast<std::int64_t>(base));
    corrected = add(tick_ns, add(error, FreqCorr) / Nticks);
    // With one tick per sync period the first interval alone takes up the
    // whole error; later ones run at the base period.
    period = Nticks == 1 ? base : static_cast<std::uint64_t>(corrected);
  } else {
    // Several sync events fall inside one tick: only the first after each
    // tick aligns. A change of tick, not a larger one: the counter wraps,
    // and greatest_tick_count__ brings it back to 0.
    const std::uint32_t current_tick = plc::load(__tick);
    if (current_tick == last_tick) return static_cast<std::int32_t>(current_tick);
    last_tick = current_tick;
    const std::int64_t lead = mul(Tsync, phase) / 100;
    const std::int64_t error = nearest_phase_error(sub(since_tick, lead), Tsync);
    corrected = add(add(tick_ns, FreqCorr), error);
    period = static_cast<std::uint64_t>(corrected);
  }
  // From now to one corrected interval after the current cycle's start; a
  // target already past comes out negative and makes the expiry immediate.
  const std::int64_t first_delay = sub(corrected, since_tick);
  return plc::move_cycle_timer(static_cast<std::uint64_t>(first_delay), period);
}

}  // namespace

extern "C" int32_t align_tick(int32_t phase_percent) {
  if (phase_percent < 0) return calibration_event();
  if (calibration_count == kNotCalibrated) return kNotCalibrated;

  const std::uint64_t tick = plc::load(common_ticktime__);
  if (tick == 0) {
    // Nothing can be counted in ticks of nothing, and whatever was derived
    // from an earlier tick period no longer applies: start over.
    calibration_count = kNotCalibrated;
    return PLC_ALIGN_NO_TICK_PERIOD;
  }
  if (calibration_count >= 0) end_calibration(tick);
  if (Tsync <= 0) return PLC_ALIGN_UNUSABLE_SYNC_PERIOD;
  return align(static_cast<std::uint32_t>(phase_percent), tick);
}
