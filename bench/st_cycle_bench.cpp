// The shipped application's cycle, hand-written (libplcapp) against the
// same application compiled by plcc from its Structured Text
// (libplcapp_st), in one run: both libraries loaded side by side as a host
// loads them, each benchmark run for each library, through
// the same kind of call (a pointer found by name), so only the application
// code differs. Prints the compiled/hand-written ratio of each pair.
//   config_run   the application alone: RES0 with INSTANCE0 and INSTANCE1
//   cycle        the whole cycle (PLC_timer_notify): time stamp, tick,
//                hooks, both programs, the debugger's step
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "host/library_loader.h"

namespace {

struct Library {
  std::unique_ptr<host::Library> library;
  void (*config_init)() = nullptr;
  void (*config_run)(std::uint32_t) = nullptr;
  void (*timer_notify)() = nullptr;
};

Library load(const char* file) {
  const std::string shipped = host::default_library_path();
  const std::string path = shipped.substr(0, shipped.find_last_of("\\/") + 1) + file;
  Library l;
  std::string error;
  l.library = host::Library::open(path, &error);
  if (!l.library) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    std::exit(1);
  }
  l.config_init = reinterpret_cast<void (*)()>(l.library->symbol("config_init__"));
  l.config_run = reinterpret_cast<void (*)(std::uint32_t)>(l.library->symbol("config_run__"));
  l.timer_notify = reinterpret_cast<void (*)()>(l.library->symbol("PLC_timer_notify"));
  if (!l.config_init || !l.config_run || !l.timer_notify) {
    std::fprintf(stderr, "%s: an entry point is missing\n", path.c_str());
    std::exit(1);
  }
  return l;
}

Library& library(int which) {
  static Library libraries[2] = {load(PLC_SHIPPED_LIBRARY), load(PLC_COMPILED_LIBRARY)};
  return libraries[which];
}

void BM_ConfigRun(benchmark::State& state) {
  Library& l = library(static_cast<int>(state.range(0)));
  l.config_init();
  std::uint32_t tick = 0;
  for (auto _ : state) l.config_run(++tick);
  state.SetLabel(state.range(0) == 0 ? "hand-written" : "compiled");
}
BENCHMARK(BM_ConfigRun)->Arg(0)->Arg(1)->Repetitions(5);

void BM_Cycle(benchmark::State& state) {
  Library& l = library(static_cast<int>(state.range(0)));
  l.config_init();
  for (auto _ : state) l.timer_notify();
  state.SetLabel(state.range(0) == 0 ? "hand-written" : "compiled");
}
BENCHMARK(BM_Cycle)->Arg(0)->Arg(1)->Repetitions(5);

// Collects each benchmark's mean per library and prints their ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      const std::string name = r.run_name.function_name;
      (r.report_label == "compiled" ? compiled_ : hand_)[name] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, hand] : hand_) {
      auto it = compiled_.find(name);
      if (it == compiled_.end() || hand <= 0) continue;
      std::printf("%s: compiled %.2f ns, hand-written %.2f ns (CPU time, medians), ratio %.3f\n", name.c_str(), it->second, hand,
                  it->second / hand);
    }
  }

 private:
  std::map<std::string, double> hand_, compiled_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
