// Cycle statistics and the cycle thread's tuning options.
//
//   schedule       the timer's arming as host threads last made it, in two
//                  records so the cycle thread always finds one whole
//   measurement    per cycle: which expiry it was due for, its latency,
//                  the expiries coalesced meanwhile, its execution time
//   accumulators   written by the cycle thread alone under a sequence
//                  count; readers copy them and retry, the writer never waits
//   tuning         the host's priority and CPU requests, which the cycle
//                  thread applies to itself before its first wait, and
//                  startPLC reports
//
// Every shared word is atomic. The cycle path is two clock readings (made
// by PlcLoop) and here a handful of loads and stores: no lock, no
// allocation, no system call.
#include "runtime/cycle_stats.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>

#include "common/two_records.h"
#include "platform/platform.h"
#include "runtime/report.h"

namespace {

constexpr std::uint32_t kBuckets = PLC_CYCLE_HISTOGRAM_BUCKETS;

// ---- Schedule ---------------------------------------------------------------

// First expiry and period (0: unknown) of each arming.
plc::TwoRecords<2> g_schedules;
constexpr std::uint32_t kWriting = plc::TwoRecords<2>::kWriting;

std::atomic<std::uint32_t> g_schedule{0};   // number of the arming in force
std::atomic<bool> g_schedule_writer{false};  // host writers take turns; the cycle never takes it

void publish_schedule(std::int64_t first_ns, std::int64_t period_ns) {
  while (g_schedule_writer.exchange(true, std::memory_order_acquire)) plat::yield();
  const std::uint32_t number = (g_schedule.load(std::memory_order_relaxed) + 1) & 0x7FFFFFFFu;
  g_schedules.write(number, {first_ns, period_ns});
  g_schedule.store(number, std::memory_order_release);
  g_schedule_writer.store(false, std::memory_order_release);
}

struct Schedule {
  std::uint32_t number;
  std::int64_t first_ns;
  std::int64_t period_ns;  // 0: unknown
};

// The arming in force, whole, or one with period 0 if host threads re-armed
// so often meanwhile that no record held still: the cycle is then not
// measured rather than made to wait.
Schedule read_schedule() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint32_t number = g_schedule.load(std::memory_order_acquire);
    plc::TwoRecords<2>::Values values;
    if (g_schedules.read(number, &values)) return Schedule{number, values[0], values[1]};
  }
  return Schedule{kWriting, 0, 0};
}

// ---- Accumulators -------------------------------------------------------------

struct Accumulators {
  std::atomic<std::uint64_t> sequence{0};  // odd while the cycle thread updates
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> lost_ticks{0};
  std::atomic<std::int64_t> latency_min{0}, latency_max{0}, latency_sum{0};
  std::atomic<std::int64_t> exec_min{0}, exec_max{0}, exec_sum{0};
  std::atomic<std::uint64_t> histogram[kBuckets]{};
};
Accumulators g_acc;

// A reset asked for by a host thread while the cycle may be writing is done
// by the cycle thread itself: requested != done means "reads as zero".
std::atomic<std::uint32_t> g_reset_requested{0};
std::atomic<std::uint32_t> g_reset_done{0};

// The cycle thread's own view: the arming it measures against and the last
// expiry of it that a cycle consumed.
struct CycleView {
  Schedule schedule{kWriting, 0, 0};
  std::int64_t last_expiry = -1;  // index; -1: none consumed yet
};
CycleView g_view;

// Single writer: a plain load and a release store, no read-modify-write.
template <typename T>
void put(std::atomic<T>& a, T value) {
  a.store(value, std::memory_order_release);
}
template <typename T>
T own(const std::atomic<T>& a) {
  return a.load(std::memory_order_relaxed);
}

void zero_accumulators() {
  put(g_acc.cycles, std::uint64_t{0});
  put(g_acc.lost_ticks, std::uint64_t{0});
  for (auto* a : {&g_acc.latency_min, &g_acc.latency_max, &g_acc.latency_sum, &g_acc.exec_min,
                  &g_acc.exec_max, &g_acc.exec_sum}) {
    put(*a, std::int64_t{0});
  }
  for (auto& b : g_acc.histogram) put(b, std::uint64_t{0});
}

void add_sample(std::int64_t latency, std::int64_t exec, std::uint64_t lost) {
  const std::uint64_t n = own(g_acc.cycles);
  put(g_acc.latency_min, n == 0 ? latency : std::min(own(g_acc.latency_min), latency));
  put(g_acc.latency_max, n == 0 ? latency : std::max(own(g_acc.latency_max), latency));
  put(g_acc.latency_sum, own(g_acc.latency_sum) + latency);
  put(g_acc.exec_min, n == 0 ? exec : std::min(own(g_acc.exec_min), exec));
  put(g_acc.exec_max, n == 0 ? exec : std::max(own(g_acc.exec_max), exec));
  put(g_acc.exec_sum, own(g_acc.exec_sum) + exec);
  put(g_acc.lost_ticks, own(g_acc.lost_ticks) + lost);
  std::atomic<std::uint64_t>& bucket = g_acc.histogram[plc::latency_bucket(latency)];
  put(bucket, own(bucket) + 1);
  put(g_acc.cycles, n + 1);
}

// ---- Tuning -------------------------------------------------------------------

std::atomic<std::int32_t> g_priority{0};
std::atomic<std::int32_t> g_cpu{-1};

// What the cycle thread of the current start made of the requests: written
// by it before its first wait, read by startPLC once `ready` is set.
struct TuningOutcome {
  std::atomic<bool> ready{false};
  std::atomic<std::int32_t> priority{0};
  std::atomic<std::uint32_t> priority_error{0};
  std::atomic<std::int32_t> cpu{-1};
  std::atomic<std::uint32_t> cpu_error{0};
};
TuningOutcome g_outcome;

void print_refusal(const char* format, std::int32_t value, std::uint32_t code) {
  plc::print_message(format, static_cast<int>(value), static_cast<int>(code));
}

}  // namespace

namespace plc {

void cycle_schedule_armed(std::int64_t armed_at_ns, std::int64_t first_delay_ns, std::int64_t period_ns) {
  publish_schedule(armed_at_ns + std::max<std::int64_t>(first_delay_ns, 0), period_ns);
}

void cycle_schedule_unknown() { publish_schedule(0, 0); }

bool cycle_schedule_has_expiry_near(std::int64_t at_ns, std::int64_t period_ns, std::int64_t tolerance_ns) {
  const Schedule s = read_schedule();
  if (s.period_ns <= 0 || s.period_ns != period_ns) return false;
  // The expiries are first_ns + k * period_ns, k >= 0: the one nearest at_ns.
  std::int64_t nearest = s.first_ns;
  if (at_ns > s.first_ns) {
    const std::int64_t k = (at_ns - s.first_ns + s.period_ns / 2) / s.period_ns;
    nearest = s.first_ns + k * s.period_ns;
  }
  const std::int64_t off = nearest - at_ns;
  return (off < 0 ? -off : off) < tolerance_ns;
}

void cycle_stats_clear() {
  // No cycle thread runs now, but a host thread may be copying.
  const std::uint64_t sequence = own(g_acc.sequence);
  put(g_acc.sequence, sequence + 1);
  zero_accumulators();
  put(g_acc.sequence, sequence + 2);
  g_reset_done.store(g_reset_requested.load());
  g_view = CycleView{};
}

std::uint32_t latency_bucket(std::int64_t latency_ns) {
  if (latency_ns < 1024) return 0;
  const auto v = static_cast<std::uint64_t>(latency_ns);
  const int octave = std::bit_width(v) - 1;  // 10 or more
  const auto eighth = static_cast<std::uint32_t>((v >> (octave - 3)) & 7);
  const std::uint64_t bucket = 1 + std::uint64_t(octave - 10) * 8 + eighth;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bucket, kBuckets - 1));
}

void cycle_stats_record(std::int64_t woke_ns, std::int64_t ended_ns) {
  // Which expiry woke us. A new arming counts from its first expiry, unless
  // we woke well before it: then this is an expiry the old arming still
  // owed, measured against that one.
  const Schedule published = read_schedule();
  if (published.number == kWriting) return;  // not measured; the view stays
  CycleView& view = g_view;
  if (published.number != view.schedule.number) {
    const bool owed_by_old = view.schedule.period_ns > 0 && published.period_ns > 0 &&
                             woke_ns < published.first_ns - published.period_ns / 2;
    if (!owed_by_old) view = CycleView{published, -1};
  }
  const std::int64_t period = view.schedule.period_ns;

  const std::uint64_t sequence = own(g_acc.sequence);
  put(g_acc.sequence, sequence + 1);
  const std::uint32_t requested = g_reset_requested.load(std::memory_order_acquire);
  if (requested != own(g_reset_done)) {
    zero_accumulators();
    g_reset_done.store(requested, std::memory_order_release);
  }
  if (period > 0) {
    // Expected: the expiry after the last one consumed. Every later one
    // already due by the wake-up was coalesced into this wake.
    const std::int64_t expected = view.last_expiry + 1;
    const std::int64_t expected_at = view.schedule.first_ns + expected * period;
    const std::int64_t latest = woke_ns < view.schedule.first_ns ? -1 : (woke_ns - view.schedule.first_ns) / period;
    const std::int64_t consumed = std::max(expected, latest);
    add_sample(woke_ns - expected_at, ended_ns - woke_ns, static_cast<std::uint64_t>(consumed - expected));
    view.last_expiry = consumed;
  }
  put(g_acc.sequence, sequence + 2);
}

std::int32_t requested_cycle_priority() { return g_priority.load(std::memory_order_relaxed); }

std::int32_t requested_cycle_cpu() { return g_cpu.load(std::memory_order_relaxed); }

void begin_cycle_tuning() { g_outcome.ready.store(false, std::memory_order_relaxed); }

void prepare_cycle_thread() {
  plat::name_current_thread("plc-cycle");  // for ps -L, top -H and chrt -p
  // The thread sets its own policy and CPU, so that its very first wait,
  // and with it its first cycle, already runs under them: set from outside
  // after the start, they would come whenever the starting thread next ran,
  // which on a busy machine may be several cycles later.
  const std::int32_t priority = requested_cycle_priority();
  const std::int32_t cpu = requested_cycle_cpu();
  g_outcome.priority.store(priority, std::memory_order_relaxed);
  g_outcome.cpu.store(cpu, std::memory_order_relaxed);
  g_outcome.priority_error.store(priority != 0 ? plat::thread_set_realtime(nullptr, priority) : 0,
                                 std::memory_order_relaxed);
  g_outcome.cpu_error.store(cpu >= 0 ? plat::thread_set_cpu(nullptr, cpu) : 0, std::memory_order_relaxed);
  // Deep enough for every cycle's calls; the compiler may not drop it. The
  // thread's own last-error word is touched too, so that nothing of the
  // thread's is first used inside a cycle.
  constexpr std::size_t kStackTouch = 64 * 1024;
  [[maybe_unused]] volatile unsigned char stack[kStackTouch];
  for (std::size_t i = 0; i < kStackTouch; i += 256) stack[i] = 0;
  plat::set_last_error(plat::last_error());
  g_outcome.ready.store(true, std::memory_order_release);
}

void report_cycle_tuning(void* thread) {
  // The thread is ready within microseconds of its creation, so the start
  // first watches the flag for a bounded number of loads (well under a
  // tick, and no platform call): a start costs no tick. Then it waits on
  // the thread itself in 1 ms steps: it ends the wait early only by ending,
  // and a bounded count of steps keeps a start from hanging on a thread the
  // system never runs (a fake clock cannot stall it either).
  constexpr int kSpins = 1000000;
  for (int spin = 0; spin < kSpins && !g_outcome.ready.load(std::memory_order_acquire); ++spin) {
  }
  constexpr int kSteps = 2000;
  for (int step = 0; step < kSteps && !g_outcome.ready.load(std::memory_order_acquire); ++step) {
    if (plat::wait(thread, 1) != plat::kWaitTimeout) break;
  }
  if (!g_outcome.ready.load(std::memory_order_acquire)) return;
  if (const std::uint32_t code = g_outcome.priority_error.load(std::memory_order_relaxed); code != 0) {
    print_refusal("startPLC real-time priority %d refused, error: %d\n", g_outcome.priority.load(), code);
  }
  if (const std::uint32_t code = g_outcome.cpu_error.load(std::memory_order_relaxed); code != 0) {
    print_refusal("startPLC cycle CPU %d refused, error: %d\n", g_outcome.cpu.load(), code);
  }
}

}  // namespace plc

extern "C" {

void PLC_GetCycleStats(PLC_CYCLE_STATS* stats) {
  if (stats == nullptr) return;
  *stats = PLC_CYCLE_STATS{};
  // The cycle thread holds the sequence odd for a few stores: a reader that
  // catches it there, or sees it move, reads again.
  for (;;) {
    const std::uint64_t before = g_acc.sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) {
      plat::yield();
      continue;
    }
    if (g_reset_requested.load(std::memory_order_acquire) != g_reset_done.load(std::memory_order_acquire)) {
      *stats = PLC_CYCLE_STATS{};
      return;
    }
    PLC_CYCLE_STATS copy{};
    copy.cycles = g_acc.cycles.load(std::memory_order_acquire);
    copy.lost_ticks = g_acc.lost_ticks.load(std::memory_order_acquire);
    copy.latency_min_ns = g_acc.latency_min.load(std::memory_order_acquire);
    copy.latency_max_ns = g_acc.latency_max.load(std::memory_order_acquire);
    const std::int64_t latency_sum = g_acc.latency_sum.load(std::memory_order_acquire);
    copy.exec_min_ns = g_acc.exec_min.load(std::memory_order_acquire);
    copy.exec_max_ns = g_acc.exec_max.load(std::memory_order_acquire);
    const std::int64_t exec_sum = g_acc.exec_sum.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < kBuckets; ++i) {
      copy.latency_histogram[i] = g_acc.histogram[i].load(std::memory_order_acquire);
    }
    if (g_acc.sequence.load(std::memory_order_relaxed) != before) continue;
    if (copy.cycles > 0) {
      const auto n = static_cast<std::int64_t>(copy.cycles);
      copy.latency_mean_ns = latency_sum / n;
      copy.exec_mean_ns = exec_sum / n;
    }
    *stats = copy;
    return;
  }
}

void PLC_ResetCycleStats(void) { g_reset_requested.fetch_add(1); }

int32_t PLC_SetRealTimePriority(int32_t priority) {
  if (priority < 0 || priority > 99) return 1;
  g_priority.store(priority, std::memory_order_relaxed);
  return 0;
}

int32_t PLC_SetCycleCpu(int32_t cpu) {
  if (cpu < -1 || cpu > PLC_CYCLE_CPU_MAX) return 1;
  g_cpu.store(cpu, std::memory_order_relaxed);
  return 0;
}

}  // extern "C"
