// plc-timing: how punctually the real library's cycle thread wakes, from
// its own cycle statistics, side by side with cyclictest on the same
// machine, period, cycle count, policy and timer slack, rounds alternating.
//
//   plc-timing [--lib PATH] --period-ms N --cycles N [--rounds R] [--fifo PRIO]
//              [--load N] [--load-memory] [--plot FILE.svg]
//
// Prints one line per round and source, the medians, and last
// "p50 ratio to cyclictest: X.XX", "p99 ratio to cyclictest: X.XX" and
// "p99.9 ratio to cyclictest: X.XX" (medians over the rounds of library /
// cyclictest). Figures only: nothing
// here passes or fails on a time.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/cyclictest_runner.h"
#include "bench/latency_plot.h"
#include "bench/load_generator.h"
#include "bench/timing_stats.h"
#include "host/plc_binding.h"
#include "include/plcapp.h"

namespace {

// The initial values are what a run uses when a flag is left out. Library and cyclictest rounds
// read the same Options, which keeps their period, cycle count and priority equal.
struct Options {
  std::string library = host::default_library_path();
  long period_ms = 1;
  long cycles = 20000;
  long rounds = 3;
  // 0 means normal priority. The command line accepts only 1 to 99, so 0 is reached just by
  // leaving --fifo out.
  long fifo = 0;
  std::string plot;  // SVG of the latency histograms; empty: none
  timing::LoadSpec load;  // run beside every round, library and cyclictest alike
};

// 0 ok, 1 bad usage, 2 help shown.
int parse(int argc, char** argv, Options* o) {
  CLI::App app{
      "Runs the PLC library for N cycles per round and prints its wake-up latency\n"
      "percentiles, maximum execution time and lost ticks from its cycle statistics;\n"
      "with cyclictest installed (Debian package rt-tests), runs it alternately with\n"
      "the same period, cycle count, policy and 1 ns timer slack, and prints the\n"
      "ratios of the medians."};
  app.name("plc-timing");
  // The default_str texts here and below only feed the help output. The values themselves come
  // from the initializers in Options, so a changed default has to be changed in both places.
  app.add_option("--lib", o->library, "library to load")->default_str(o->library);
  app.add_option("--period-ms", o->period_ms, "tick period in ms")
      ->check(CLI::Range(1, 1000))
      ->default_str("1");
  app.add_option("--cycles", o->cycles, "measured cycles per round")
      ->check(CLI::Range(10, 10000000))
      ->default_str("20000");
  app.add_option("--rounds", o->rounds, "rounds of each")->check(CLI::Range(1, 100))->default_str("3");
  app.add_option("--fifo", o->fifo, "SCHED_FIFO at PRIO for both (default: normal priority)")
      ->check(CLI::Range(1, 99));
  app.add_option("--plot", o->plot, "write the rounds' wake-up latency histograms to FILE.svg");
  app.add_option("--load", o->load.spinners, "N processes spinning at normal priority during every round")
      ->check(CLI::Range(0, 1024))
      ->default_str("0");
  app.add_flag("--load-memory", o->load.memory,
               "one more process during every round, churning memory (maps 64 MiB, touches every page, "
               "unmaps, again)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);
    return 2;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "plc-timing: %s\n", e.what());
    return 1;
  }
  return 0;
}

// The result of one round of either source. ok starts false, so an early return of a fresh object
// marks the round as failed, and median_of, plot and the ratios then leave it out.
struct RoundFigures {
  bool ok = false;
  std::uint64_t samples = 0;
  double p50_us = 0, p99_us = 0, p999_us = 0, max_us = 0;
  // -1 stands for not measured, and print_row shows it as a dash.
  double max_exec_us = -1;    // library only
  // Both skip the periods a late wake-up missed, so the two count alike:
  std::uint64_t late = 0;  // wake-ups a period or more late
  std::uint64_t lost = 0;  // periods missed: the library's lost ticks; cyclictest's skipped periods
  // Kept whole, not just as percentiles, so that plot can merge the rounds of a source.
  timing::Histogram histogram;
};

// Fills what both sources derive the same way, turning nanoseconds into microseconds (1500 ns
// becomes 1.5). The callers add late, lost and max_exec_us, which each source obtains differently.
RoundFigures figures_of(const timing::Histogram& h) {
  RoundFigures f;
  f.ok = true;
  f.samples = h.total();
  f.p50_us = timing::percentile_ns(h, 0.50) / 1000;
  f.p99_us = timing::percentile_ns(h, 0.99) / 1000;
  f.p999_us = timing::percentile_ns(h, 0.999) / 1000;
  f.max_us = static_cast<double>(h.max_ns) / 1000;
  f.histogram = h;
  return f;
}

bool load(const std::string& path, host::PlcBinding* plc) {
  std::string error;
  if (!plc->open(path, &error)) {
    std::fprintf(stderr, "plc-timing: cannot load the PLC library '%s': %s\n", path.c_str(), error.c_str());
    return false;
  }
  std::string missing = plc->missing(host::SymbolGroup::required);
  // These two are checked on top of the required group because run_library calls both through
  // their pointers without testing them.
  if (missing.empty() && plc->PLC_GetCycleStats == nullptr) missing = "PLC_GetCycleStats";
  if (missing.empty() && plc->PLC_SetRealTimePriority == nullptr) missing = "PLC_SetRealTimePriority";
  if (!missing.empty()) {
    std::fprintf(stderr, "plc-timing: '%s' has no symbol '%s'\n", path.c_str(), missing.c_str());
    return false;
  }
  return true;
}

// Runs one start-to-stop pass of the library. The period and the priority are set before startPLC,
// and the figures come from the statistics read after stopPLC.
RoundFigures run_library(const host::PlcBinding& l, const Options& o) {
  RoundFigures f;
  // Lives until the function returns, so it spans the start, the whole run and the stop.
  timing::WakeLatencyHold hold;
  *l.common_ticktime__ = static_cast<uint64_t>(o.period_ms) * 1000000;
  l.PLC_SetRealTimePriority(static_cast<int32_t>(o.fifo));
  if (l.startPLC(0, nullptr) != 0) {
    std::fprintf(stderr, "plc-timing: startPLC failed\n");
    return f;
  }
  // Three times the nominal duration plus 10 s, so a stalled cycle thread cannot hang the tool.
  // 20000 cycles at 1 ms give 60000 + 10000 ms, a limit of 70 s.
  const auto limit = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(o.cycles * o.period_ms * 3 + 10000);
  PLC_CYCLE_STATS s{};
  for (;;) {
    l.PLC_GetCycleStats(&s);
    // Polling every 20 ms means the count can pass the requested number before the stop, at a 1 ms
    // period by about 20 cycles.
    if (s.cycles >= static_cast<std::uint64_t>(o.cycles) || std::chrono::steady_clock::now() > limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  l.stopPLC();
  // Read once more after the stop, so cycles run since the last poll are in the figures too.
  l.PLC_GetCycleStats(&s);
  // Too few cycles only bring a warning. The round still counts as ok, with the samples it has.
  if (s.cycles < static_cast<std::uint64_t>(o.cycles)) {
    std::fprintf(stderr, "plc-timing: only %llu cycles measured in time\n",
                 static_cast<unsigned long long>(s.cycles));
  }
  f = figures_of(timing::from_cycle_stats(s));
  f.max_exec_us = static_cast<double>(s.exec_max_ns) / 1000;
  f.late = timing::count_at_or_above(timing::from_cycle_stats(s), o.period_ms * 1000000);
  f.lost = s.lost_ticks;
  return f;
}

RoundFigures run_cyclictest(const std::string& program, const Options& o) {
  RoundFigures f;
  const long period_us = o.period_ms * 1000;
  std::string output, error;
  // A histogram long enough to tell how many periods a late sample missed:
  // 100 periods, or 100 ms at least two periods long.
  const long histogram_us = std::max(2 * period_us, std::min(100 * period_us, 100000L));
  // At a 1 ms period histogram_us is 100000. At 100 ms the two-period minimum wins and it is
  // 200000. A failed run returns f with ok still false.
  if (!timing::run_cyclictest(program, period_us, o.cycles, static_cast<int>(o.fifo), histogram_us, &output,
                              &error)) {
    std::fprintf(stderr, "plc-timing: %s\n", error.c_str());
    return f;
  }
  const timing::CyclictestResult r = timing::parse_cyclictest(output);
  if (!r.ok) {
    std::fprintf(stderr, "plc-timing: cyclictest printed no histogram\n");
    return f;
  }
  f = figures_of(r.histogram);
  // Both calls take the period in nanoseconds: 1 ms is 1000 us here and 1000000 ns there.
  f.late = timing::count_from(r.histogram, period_us * 1000);
  f.lost = timing::skipped_periods(r.histogram, period_us * 1000);
  return f;
}

// One round of `measure` with the options' load running beside it, started
// afresh for the round and given a moment to reach every core first.
template <typename Measure>
RoundFigures under_load(const Options& o, Measure measure) {
  // Destroyed only after measure() has returned, which ends the load before the row is printed and
  // before the next round starts its own.
  timing::Load load(o.load);
  // A load that started only in part fails the round unmeasured, since its figures would not
  // belong to the load named in the heading. The destructor ends the parts that did start.
  if (!load.ok()) {
    std::fprintf(stderr, "plc-timing: %s\n", load.error().c_str());
    return RoundFigures{};
  }
  // Without a load nothing is running and the wait is skipped.
  if (load.running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return measure();
}

void print_row(const char* round, const char* source, const RoundFigures& f) {
  if (!f.ok) {
    std::printf("%-7s %-11s %s\n", round, source, "failed");
    return;
  }
  char exec[32] = "-";
  if (f.max_exec_us >= 0) std::snprintf(exec, sizeof exec, "%.1f", f.max_exec_us);
  // The column widths match those of the heading printed in main, so change both together.
  std::printf("%-7s %-11s %9llu %9.1f %9.1f %9.1f %9.1f %9s %9llu %9llu\n", round, source,
              static_cast<unsigned long long>(f.samples), f.p50_us, f.p99_us, f.p999_us, f.max_us, exec,
              static_cast<unsigned long long>(f.late), static_cast<unsigned long long>(f.lost));
}

// Takes the median of each column by itself, so the row need not match any single round.
RoundFigures median_of(const std::vector<RoundFigures>& rounds) {
  std::vector<double> p50, p99, p999, max, exec, late, lost, samples;
  for (const RoundFigures& f : rounds) {
    if (!f.ok) continue;
    p50.push_back(f.p50_us);
    p99.push_back(f.p99_us);
    p999.push_back(f.p999_us);
    max.push_back(f.max_us);
    exec.push_back(f.max_exec_us);
    late.push_back(static_cast<double>(f.late));
    lost.push_back(static_cast<double>(f.lost));
    samples.push_back(static_cast<double>(f.samples));
  }
  RoundFigures m;
  // With no successful round the row prints as failed and the values below are not shown.
  m.ok = !p50.empty();
  m.p50_us = timing::median(p50);
  m.p99_us = timing::median(p99);
  m.p999_us = timing::median(p999);
  m.max_us = timing::median(max);
  m.max_exec_us = timing::median(exec);
  // The cast drops any fraction, as a count is printed whole.
  m.late = static_cast<std::uint64_t>(timing::median(late));
  m.lost = static_cast<std::uint64_t>(timing::median(lost));
  m.samples = static_cast<std::uint64_t>(timing::median(samples));
  return m;
}

// Merges each source's rounds separately, because merge_histograms needs equal buckets. Lost
// periods are summed here, while the median row shows their median.
bool plot(const Options& o, const std::vector<RoundFigures>& library_rounds,
          const std::vector<RoundFigures>& cyclictest_rounds) {
  std::vector<timing::PlotSeries> series;
  for (const auto& [name, rounds] : {std::pair{"plcapp", &library_rounds}, std::pair{"cyclictest", &cyclictest_rounds}}) {
    std::vector<timing::Histogram> histograms;
    std::uint64_t lost = 0;
    for (const RoundFigures& f : *rounds) {
      if (!f.ok) continue;
      histograms.push_back(f.histogram);
      lost += f.lost;
    }
    // A source without a successful round gets no panel, which also covers cyclictest not being
    // installed.
    if (!histograms.empty()) series.push_back({name, timing::merge_histograms(histograms), lost});
  }
  const std::string title = "wake-up latency, " + std::to_string(o.rounds) + " rounds of " +
                            std::to_string(o.cycles) + " cycles at " + std::to_string(o.period_ms) + " ms";
  std::string error;
  if (!timing::write_latency_plot(o.plot, series, title, &error)) {
    std::fprintf(stderr, "plc-timing: %s\n", error.c_str());
    return false;
  }
  std::printf("plot: %s\n", o.plot.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = parse(argc, argv, &o);
  // Help exits with 0, bad usage with 1.
  if (parsed != 0) return parsed == 2 ? 0 : 1;
  host::PlcBinding lib;
  if (!load(o.library, &lib)) return 1;
  // An empty path means not found, and every cyclictest step below is then skipped.
  const std::string cyclictest = timing::find_cyclictest();

  const std::string policy = o.fifo > 0 ? "SCHED_FIFO " + std::to_string(o.fifo) : "normal priority";
  std::printf("plc-timing: %ld rounds of %ld cycles at %ld ms, %s, %s, load: %s\n", o.rounds, o.cycles,
              o.period_ms, policy.c_str(), timing::timer_tuning(), timing::describe(o.load).c_str());
  if (cyclictest.empty()) std::printf("cyclictest not found (Debian package rt-tests): library figures only\n");
  std::printf("%-7s %-11s %9s %9s %9s %9s %9s %9s %9s %9s\n", "round", "source", "cycles", "p50 us", "p99 us",
              "p99.9 us", "max us", "exec us", "late", "lost");
  // A round can last long, so the heading is pushed out now even when the output goes to a pipe.
  std::fflush(stdout);

  std::vector<RoundFigures> library_rounds, cyclictest_rounds;
  std::vector<double> p50_ratios, p99_ratios, p999_ratios;
  for (long round = 1; round <= o.rounds; ++round) {
    const std::string label = std::to_string(round);
    // Each library round is followed at once by its cyclictest round, so the two halves of a ratio
    // are measured close together.
    library_rounds.push_back(under_load(o, [&] { return run_library(lib, o); }));
    print_row(label.c_str(), "plcapp", library_rounds.back());
    if (!cyclictest.empty()) {
      cyclictest_rounds.push_back(under_load(o, [&] { return run_cyclictest(cyclictest, o); }));
      print_row(label.c_str(), "cyclictest", cyclictest_rounds.back());
      const RoundFigures& a = library_rounds.back();
      const RoundFigures& b = cyclictest_rounds.back();
      // Guards the divisions and leaves out pairs with a failed half. A library p50 of 6 us
      // against 4 us gives 1.50.
      if (a.ok && b.ok && b.p50_us > 0 && b.p99_us > 0) {
        p50_ratios.push_back(a.p50_us / b.p50_us);
        p99_ratios.push_back(a.p99_us / b.p99_us);
        // Has its own guard, so this list can be shorter than the other two.
        if (b.p999_us > 0) p999_ratios.push_back(a.p999_us / b.p999_us);
      }
    }
    std::fflush(stdout);
  }
  print_row("median", "plcapp", median_of(library_rounds));
  if (!cyclictest.empty()) print_row("median", "cyclictest", median_of(cyclictest_rounds));
  std::printf("late: wake-ups a period or more late; lost: periods missed (plcapp: lost ticks, cyclictest:\n"
              "periods it skipped, from its histogram); exec: max execution\n");
  bool ok = true;
  // One failed library round is enough for exit code 1. Failed cyclictest rounds matter only when
  // no ratio is left.
  for (const RoundFigures& f : library_rounds) ok = ok && f.ok;
  if (!cyclictest.empty()) {
    if (p50_ratios.empty()) {
      std::printf("p50 ratio to cyclictest: n/a\np99 ratio to cyclictest: n/a\np99.9 ratio to cyclictest: n/a\n");
      ok = false;
    } else {
      // The median of the per-round ratios, not the ratio of the two median rows: 1.0, 1.2 and 3.0
      // print 1.20.
      std::printf("p50 ratio to cyclictest: %.2f\n", timing::median(p50_ratios));
      std::printf("p99 ratio to cyclictest: %.2f\n", timing::median(p99_ratios));
      std::printf("p99.9 ratio to cyclictest: %.2f\n", timing::median(p999_ratios));
    }
  }
  // plot stands left of the && so the picture is written even when ok is already false.
  if (!o.plot.empty()) ok = plot(o, library_rounds, cyclictest_rounds) && ok;
  return ok ? 0 : 1;
}
