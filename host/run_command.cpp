// plcctl run, in the order a run goes through:
//
//   prepare   load the library and its variables file, resolve the
//             forces and traces, check that the library has what each
//             option needs; nothing has started yet
//   start     the tick period, the identity, the priority, startPLC, the
//             first registration, the Python server, the sync source, the
//             sampler, the services
//   loop      line output or the live view; both poll the log, publish
//             the statistics and apply the services' force requests
//   stop      services, Python, sync source, stopPLC, sampler, the last log
//   summary   on standard error, as text or JSON
#include "host/run_command.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "host/cycle_stats.h"
#include "host/debug_client.h"
#include "host/errors.h"
#include "host/force_list.h"
#include "host/journal.h"
#include "host/library_variables.h"
#include "host/live_session.h"
#include "host/live_view.h"
#include "host/log_reader.h"
#include "host/memory_lock.h"
#include "host/python_server.h"
#include "host/sampler.h"
#include "host/service_notify.h"
#include "host/sync_source.h"
#include "host/system.h"
#include "host/terminal.h"
#include "host/trace_output.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void on_stop_signal(int) { g_stop_signal = 1; }
volatile std::sig_atomic_t g_reload_signal = 0;
extern "C" void on_reload_signal(int) { g_reload_signal = 1; }

class Run {
 public:
  Run(const RunOptions& options, std::vector<std::unique_ptr<Service>> services)
      : o_(options), services_(std::move(services)) {}
  int execute();

 private:
  bool prepare(std::string* error);
  bool resolve_forces(const std::vector<std::string>& texts, std::vector<Force>* forces, std::string* error);
  void reload_forces();
  bool check_features(std::string* error);
  bool start(std::string* error);
  void run_lines();
  void stop();
  int summary();

  void each_round();
  void deliver(const Sample& s);
  void output_failed();
  // plcctl's own lines on standard error, with their priority for the journal.
  void note(const std::string& text) { say(Priority::info, text); }
  void warn(const std::string& text) { say(Priority::warning, text); }
  void notify_round();
  void summary_text(uint32_t cycles, const std::optional<PLC_CYCLE_STATS>& stats, double rate);
  bool summary_json(uint32_t cycles, const std::optional<PLC_CYCLE_STATS>& stats, double rate);
  void fail_later(const std::string& message);
  std::string cycle_thread_text() const;
  std::vector<ServiceReach> reaches() const;
  ForceOutcome apply_batch(const std::vector<ForceRequest>& batch);
  bool stop_requested() const { return g_stop_signal != 0 || done_.load(); }
  void check_watchdog();
  std::optional<PLC_WATCHDOG_STATS> watchdog_stats() const;

  const RunOptions& o_;
  std::vector<std::unique_ptr<Service>> services_;
  PlcBinding plc_;
  std::string variables_file_;
  VariableTable vars_;
  Format format_ = Format::table;
  bool live_ = false;
  bool rows_ = false;  // a row per traced cycle on standard output

  std::vector<const Variable*> traces_;   // what is registered
  std::vector<Force> file_forces_;        // the forces the command line or the config file set
  std::vector<const Variable*> columns_;  // what the lines show, each once
  std::string plc_id_;                    // kept alive while the library points at it

  RunMonitor monitor_;
  std::unique_ptr<DebugClient> debug_;
  std::unique_ptr<ForceList> forces_;
  std::unique_ptr<LiveSession> live_session_;
  std::unique_ptr<TraceOutput> output_;
  std::unique_ptr<LogReader> log_;
  std::unique_ptr<PythonServer> python_;
  std::unique_ptr<SyncSource> sync_;
  std::unique_ptr<CycleStats> stats_;
  std::unique_ptr<Sampler> sampler_;
  std::vector<Service*> running_services_;
  LatencyHold latency_;
  ServiceNotifier notifier_{{}, {}};
  RateClock rate_clock_;  // the traced cycles' ticks as they arrived
  std::optional<ThreadSettings> cycle_thread_;  // as the system applied them
  int cpu_asked_ = -1;                          // what the library was asked for: -1 any CPU

  std::atomic<bool> done_{false};  // the cycles asked for were traced, or a failure
  std::atomic<int> traced_{0};
  std::mutex late_mutex_;
  std::string late_failure_;  // guarded by late_mutex_
  bool started_ = false;
  bool watchdog_stopped_ = false;  // a STOP trip ended the run
  bool cycle_stuck_ = false;       // stopPLC gave the cycle thread up
  uint32_t first_tick_ = 0;
  Clock::time_point started_at_{};
};

bool Run::resolve_forces(const std::vector<std::string>& texts, std::vector<Force>* forces, std::string* error) {
  for (const std::string& text : texts) {
    const auto eq = text.find('=');  // the command line checked the shape
    const Variable* v = vars_.find(text.substr(0, eq), error);
    if (v == nullptr) return false;
    Force f{v, {}};
    if (std::string why; !parse_value(v->type, text.substr(eq + 1), &f.bytes, &why)) {
      return fail(error, bad_value_line(*v, text.substr(eq + 1), why));
    }
    if (v->kind == "bound") {
      warn("note: " + v->name + " is bound to another variable, which the program writes through it "
           "each cycle: the force shows here, but the program overwrites what it points at; force that "
           "variable instead to hold it");
    }
    forces->push_back(std::move(f));
  }
  return true;
}

bool Run::prepare(std::string* error) {
  format_ = o_.format == "csv" ? Format::csv : o_.format == "jsonl" ? Format::jsonl : Format::table;
  live_ = o_.cycles == 0 && o_.duration_s == 0 && is_interactive_terminal() && LiveView::built_in();
  if (std::string why; live_ && !LiveView::usable(&why)) {
    note(why + ": one line per traced cycle instead of the live view");
    live_ = false;
  }

  std::string why;
  if (!plc_.open(o_.library, &why)) {
    return fail(error, "cannot load the PLC library '" + o_.library + "': " + why);
  }
  if (const std::string missing = plc_.missing(SymbolGroup::required); !missing.empty()) {
    return fail(error, plc_.no_symbol(missing));
  }
  if (!load_library_variables(plc_, o_.variables, &variables_file_, &vars_, error)) return false;

  std::vector<Force> forces;
  if (!resolve_forces(o_.forces, &forces, error)) return false;
  file_forces_ = forces;
  rows_ = !live_ && !o_.quiet && !o_.traces.empty();
  std::vector<const Variable*> asked;
  for (const std::string& name : o_.traces) {
    if (name == "globals") {
      for (const Variable& v : vars_.rows()) {
        if (v.is_global()) asked.push_back(&v);
      }
      continue;
    }
    const Variable* v = vars_.find(name, error);
    if (v == nullptr) return false;
    asked.push_back(v);
  }
  if (asked.empty() && !live_) {
    for (const Variable& v : vars_.rows()) {
      if (v.is_global()) asked.push_back(&v);
    }
  }
  for (const Variable* v : asked) {
    if (std::find(columns_.begin(), columns_.end(), v) == columns_.end()) columns_.push_back(v);
  }
  traces_ = asked;

  const bool has_debugger = plc_.has(SymbolGroup::debugger);
  if (!has_debugger && !forces.empty()) {
    return fail(error, "--force needs the library's debugger: " +
                           plc_.no_symbol(plc_.missing(SymbolGroup::debugger)));
  }
  if (has_debugger) debug_ = std::make_unique<DebugClient>(plc_, vars_);
  const std::size_t required = traces_.size();
  if (live_ || !services_.empty()) {
    // The view's and the services' lamps and values are traced after what
    // was asked for; then, for the services, which may read any variable,
    // every other one plcctl can show. As many as one cycle's trace holds.
    std::unordered_set<const Variable*> traced(traces_.begin(), traces_.end());
    auto add = [&](const Variable* v) {
      if (traced.insert(v).second) traces_.push_back(v);
    };
    // The first group's lamps (the keys' and the page's inputs) whole, then
    // the other groups in turns, one variable of each at a time, so that
    // where one cycle's trace cannot hold them all every group still shows.
    std::vector<LampGroup> groups = lamp_groups(vars_);
    for (LampGroup& g : value_groups(vars_)) groups.push_back(std::move(g));
    if (!groups.empty()) {
      for (const Variable* v : groups.front().lamps) add(v);
    }
    for (std::size_t k = 0, added = 1; added > 0; ++k) {
      added = 0;
      for (std::size_t g = 1; g < groups.size(); ++g) {
        if (k < groups[g].lamps.size()) {
          add(groups[g].lamps[k]);
          ++added;
        }
      }
    }
    if (!services_.empty() && has_debugger) {
      for (const Variable& v : vars_.rows()) {
        if (value_width(v.type) > 0) add(&v);
      }
    }
    // Without a debugger only the globals' cells can be read.
    if (!has_debugger) {
      std::erase_if(traces_, [](const Variable* v) { return !Sampler::readable_without_debugger(*v); });
    }
  }
  if (!has_debugger) {
    for (const Variable* v : traces_) {
      if (!Sampler::readable_without_debugger(*v)) {
        return fail(error, "tracing " + v->name + " needs the library's debugger: " +
                               plc_.no_symbol(plc_.missing(SymbolGroup::debugger)));
      }
    }
  }
  forces_ = std::make_unique<ForceList>(plc_, debug_.get(), std::move(forces), traces_, required);
  if (live_) live_session_ = std::make_unique<LiveSession>(plc_, vars_, monitor_, *forces_, columns_);
  return check_features(error);
}

// The library has what every option asked for needs.
bool Run::check_features(std::string* error) {
  if (o_.python) {
    if (!PythonServer::built_in()) {
      std::string why;
      PythonServer(nullptr).start(&why);
      return fail(error, "--python: " + why);
    }
    if (plc_.PythonIterator == nullptr) return fail(error, "--python: " + plc_.no_symbol("PythonIterator"));
    python_ = std::make_unique<PythonServer>(plc_.PythonIterator);
    python_->set_time_limit(std::chrono::milliseconds(static_cast<long long>(o_.python_timeout_s * 1000)));
  }
  if (o_.sync_period_ms > 0) {
    if (plc_.align_tick == nullptr) return fail(error, "--sync-period-ms: " + plc_.no_symbol("align_tick"));
    sync_ = std::make_unique<SyncSource>(plc_, o_.sync_period_ms, o_.phase);
  }
  if (o_.rt_priority >= 0 && plc_.PLC_SetRealTimePriority == nullptr) {
    return fail(error, "--rt-priority: " + plc_.no_symbol("PLC_SetRealTimePriority"));
  }
  if (o_.cpu >= -1 && plc_.PLC_SetCycleCpu == nullptr) {
    return fail(error, "--cpu: " + plc_.no_symbol("PLC_SetCycleCpu"));
  }
  if (o_.watchdog_ms > 0 && (plc_.PLC_SetWatchdog == nullptr || plc_.PLC_GetWatchdogStats == nullptr)) {
    return fail(error, "--watchdog-ms: " + plc_.no_symbol("PLC_SetWatchdog"));
  }
  stats_ = std::make_unique<CycleStats>(plc_.PLC_GetCycleStats);
  const bool wants_log = o_.log || live_ || !services_.empty();
  if (wants_log) {
    if (plc_.has(SymbolGroup::log_reading)) {
      log_ = std::make_unique<LogReader>(plc_.GetLogCount, plc_.GetLogMessage);
    } else if (o_.log) {
      return fail(error, "--log: " + plc_.no_symbol(plc_.missing(SymbolGroup::log_reading)));
    }
  }
  return true;
}

bool Run::start(std::string* error) {
  if (o_.ticktime_ms > 0) *plc_.common_ticktime__ = static_cast<uint64_t>(o_.ticktime_ms) * 1000000u;
  if (!o_.plc_id.empty()) {
    if (plc_.PLC_ID == nullptr) return fail(error, plc_.no_symbol("PLC_ID"));
    plc_id_ = o_.plc_id;
    *plc_.PLC_ID = plc_id_.data();
  }
  if (o_.rt_priority > 0) {
    // Asked first here, so a refusal is explained, not left to the library's error number.
    if (const std::string refused = realtime_refusal(o_.rt_priority); !refused.empty()) {
      warn("--rt-priority " + std::to_string(o_.rt_priority) + " refused: " + refused +
           "; the PLC runs at normal priority");
    } else if (plc_.PLC_SetRealTimePriority(o_.rt_priority) != 0) {
      return fail(error, "--rt-priority: the library refused the priority " + std::to_string(o_.rt_priority));
    }
  } else if (o_.rt_priority == 0 && plc_.PLC_SetRealTimePriority(0) != 0) {
    return fail(error, "--rt-priority: the library refused the priority 0");
  }
  if (o_.low_latency || o_.rt_priority > 0) {
    std::string why;
    if (latency_.hold(LatencyHold::kDefaultPath, &why)) {
      note(std::string("holding ") + LatencyHold::kDefaultPath + " at 0 while the PLC runs");
    } else {
      warn("no low-latency hold (" + why + "); carrying on without it");
    }
  }
  if (o_.cpu >= -1) {
    // Checked here too, so that a CPU the machine lacks is named with the ones it has.
    int cpu = o_.cpu;
    if (const std::string refused = cpu_refusal(cpu); !refused.empty()) {
      note("--cpu " + std::to_string(cpu) + ": " + refused + "; the PLC runs on any CPU");
      cpu = -1;
    }
    if (plc_.PLC_SetCycleCpu(cpu) != 0) {
      return fail(error, "--cpu: the library refused the CPU " + std::to_string(cpu));
    }
    cpu_asked_ = cpu;
  }
  // Last before the start: the library and every buffer are mapped by now,
  // and what the start maps (the cycle thread's stack) is locked as it comes.
  if (o_.mlock) {
    std::string why;
    if (!lock_process_memory(&why)) return fail(error, "--mlock: " + why);
  }
  if (o_.watchdog_ms > 0) {
    const auto time_ns = static_cast<uint64_t>(o_.watchdog_ms * 1e6);
    const int32_t action = o_.on_watchdog == "stop" ? PLC_WATCHDOG_STOP : PLC_WATCHDOG_LOG;
    if (plc_.PLC_SetWatchdog(time_ns, static_cast<uint32_t>(o_.watchdog_sensitivity), action) != 0) {
      return fail(error, "--watchdog-ms: the library refused a watchdog of " + std::to_string(time_ns) + " ns x " +
                             std::to_string(o_.watchdog_sensitivity));
    }
  } else if (plc_.PLC_SetWatchdog != nullptr) {
    plc_.PLC_SetWatchdog(0, 0, 0);
  }
  first_tick_ = plc_.current_tick();
  char name[] = "plcctl";
  char* argv[] = {name, nullptr};
  if (plc_.startPLC(1, argv) != 0) {
    plc_.stopPLC();
    return fail(error, "startPLC failed (its reason is printed above)");
  }
  started_ = true;
  started_at_ = Clock::now();
  // The cycle thread took its priority and CPU before startPLC returned.
  cycle_thread_ = thread_settings("plc-cycle");
  if (const std::string refused = forces_->register_all(); !refused.empty()) return fail(error, refused);
  if (debug_ && debug_->untraced() > 0) {
    note(std::to_string(debug_->untraced()) + " of the " + std::to_string(vars_.rows().size()) +
         " variables are not traced: one cycle's trace holds " + std::to_string(DebugClient::kTraceEntries) +
         " variables or " + std::to_string(DebugClient::kTraceBytes) +
         " bytes; they show as unknown (--trace NAME puts one first)");
  }
  monitor_.publish_forced(forces_->forced_indexes());
  std::string why;
  if (python_ && !python_->start(&why)) return fail(error, "--python: " + why);
  if (sync_) sync_->start();

  auto deliver = [this](const Sample& s) { this->deliver(s); };
  if (debug_) {
    sampler_ = Sampler::from_debugger(*debug_, deliver, [this](const std::string& mismatch) {
      fail_later("the variables file '" + variables_file_ + "' does not match the library '" +
                 plc_.path() + "': " + mismatch);
    });
  } else {
    sampler_ = Sampler::from_cells(plc_, vars_, traces_, deliver, error);
    if (!sampler_) return false;
  }

  const ServiceContext context{vars_, monitor_, plc_.path(), *plc_.common_ticktime__,
                               [this](const std::string& text) { plc_.log(text); }};
  for (const std::unique_ptr<Service>& service : services_) {
    if (!service->start(context, &why)) return fail(error, service->name() + ": " + why);
    running_services_.push_back(service.get());
  }
  if (live_session_) live_session_->show_services(reaches());
  return true;
}

std::vector<ServiceReach> Run::reaches() const {
  std::vector<ServiceReach> found;
  for (Service* service : running_services_) {
    if (std::optional<ServiceReach> r = service->reach()) found.push_back(std::move(*r));
  }
  return found;
}

// The first message wins, since later failures are often its consequences. It is stored before
// done_ is set, so whoever sees the run ending can already find the reason.
void Run::fail_later(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(late_mutex_);
    if (late_failure_.empty()) late_failure_ = message;
  }
  done_ = true;
}

// On the sampler's thread.
void Run::deliver(const Sample& s) {
  rate_clock_.observe(s.tick, Clock::now());
  monitor_.publish_sample(s);
  if (live_) return;
  if (o_.cycles > 0 && traced_.load() >= o_.cycles) return;
  if (rows_ && !output_->sample(s)) {
    output_failed();
    return;
  }
  if (++traced_ >= o_.cycles && o_.cycles > 0) done_ = true;
}

// A reader that went away (plcctl ... | head) ends the run as asked; any
// other write error ends it as a failure.
void Run::output_failed() {
  // EPIPE leaves late_failure_ empty, so the exit code can still be 0.
  const int code = output_->data_error();
  if (code != 0 && code != EPIPE) {
    fail_later(std::string("cannot write to standard output: ") + std::strerror(code));
  }
  done_ = true;
}

// One batch of the services' requests, checked whole, then applied whole.
ForceOutcome Run::apply_batch(const std::vector<ForceRequest>& batch) {
  ForceOutcome outcome;
  std::vector<ForceList::Change> changes;
  const std::string who = batch.empty() || batch.front().who.empty() ? "plcctl" : batch.front().who;
  for (const ForceRequest& r : batch) {
    const Variable* v = vars_.at(r.index);
    ForceList::Change c;
    c.variable = v;
    c.bytes = r.bytes;
    switch (r.kind) {
      case ForceRequest::Kind::set: c.kind = ForceList::Change::Kind::force; break;
      case ForceRequest::Kind::value: c.kind = ForceList::Change::Kind::value; break;
      case ForceRequest::Kind::release: c.kind = ForceList::Change::Kind::release; break;
      case ForceRequest::Kind::release_all:
        c.kind = ForceList::Change::Kind::release_all;
        c.variable = nullptr;
        break;
    }
    if (r.kind != ForceRequest::Kind::release_all && v == nullptr) {
      outcome.refused = "no variable has debug index " + std::to_string(r.index);
      return outcome;
    }
    if ((r.kind == ForceRequest::Kind::set || r.kind == ForceRequest::Kind::value) &&
        r.bytes.size() != value_width(v->type)) {
      outcome.refused = "a " + v->type + " is " + std::to_string(value_width(v->type)) + " bytes, not " +
                        std::to_string(r.bytes.size());
      return outcome;
    }
    changes.push_back(std::move(c));
  }
  outcome.refused = forces_->apply(changes, who);
  outcome.registered_tick = forces_->registered_tick();
  monitor_.publish_forced(forces_->forced_indexes());
  return outcome;
}

std::optional<PLC_WATCHDOG_STATS> Run::watchdog_stats() const {
  if (o_.watchdog_ms <= 0 || plc_.PLC_GetWatchdogStats == nullptr) return std::nullopt;
  PLC_WATCHDOG_STATS s{};
  plc_.PLC_GetWatchdogStats(&s);
  return s;
}

// A STOP trip leaves the PLC halted: the run ends, and with it plcctl
// (exit 3), so that a service manager can start it again.
void Run::check_watchdog() {
  if (watchdog_stopped_) return;
  const auto s = watchdog_stats();
  if (!s || s->state != PLC_WATCHDOG_TRIPPED) return;
  watchdog_stopped_ = true;
  say(Priority::err, "the task watchdog tripped and stopped the PLC (see the log); its outputs are in their safe state");
  done_ = true;
}

// Under a service manager: ready after the first cycle, the rate now and
// then, and the manager's watchdog fed only while the cycle count grows.
void Run::notify_round() {
  if (!notifier_.active()) return;
  uint64_t cycles = plc_.current_tick() - first_tick_;  // cycles begun, where the library counts none
  uint64_t lost = 0;
  if (const auto stats = stats_->read()) {
    cycles = stats->cycles;  // cycles completed
    lost = stats->lost_ticks;
  }
  notifier_.update(cycles, lost, ServiceNotifier::Clock::now());
}

// SIGHUP with a config file: its forces now, set where they are new or
// changed, released where the file no longer names them; what the live
// view and the services forced meanwhile stays unless the file names it.
void Run::reload_forces() {
  std::vector<std::string> texts;
  std::vector<Force> next;
  std::string error;
  if (!o_.reload_forces(&texts, &error) || !resolve_forces(texts, &next, &error)) {
    warn("SIGHUP: " + error + "; the forces stay as they were");
    return;
  }
  int set = 0, released = 0;
  std::string refused;
  for (const Force& old : file_forces_) {
    const bool kept = std::any_of(next.begin(), next.end(), [&](const Force& f) { return f.variable == old.variable; });
    if (kept || !forces_->is_forced(old.variable)) continue;
    if (refused = forces_->release(old.variable, "plcctl reload"); !refused.empty()) break;
    ++released;
  }
  for (const Force& f : next) {
    if (!refused.empty()) break;
    const bool same = std::any_of(forces_->forces().begin(), forces_->forces().end(), [&](const Force& now) {
      return now.variable == f.variable && now.bytes == f.bytes;
    });
    if (same) continue;
    if (refused = forces_->set(f.variable, f.bytes, "plcctl reload"); !refused.empty()) break;
    ++set;
  }
  monitor_.publish_forced(forces_->forced_indexes());
  if (!refused.empty()) {
    warn("SIGHUP: " + refused + "; " + std::to_string(set) + " forces set and " + std::to_string(released) +
         " released before it");
    return;
  }
  file_forces_ = std::move(next);
  note("SIGHUP: the config file's forces applied: " + std::to_string(set) + " set, " + std::to_string(released) +
       " released");
}

// The run loop's chores between keys or lines.
void Run::each_round() {
  notify_round();
  if (g_reload_signal != 0) {
    g_reload_signal = 0;
    reload_forces();
  }
  if (log_) {
    log_->poll([&](const LogRecord& r) {
      monitor_.publish_log(r);
      if (!live_ && o_.log && !output_->log(r)) output_failed();
    });
  }
  if (const auto stats = stats_->read()) monitor_.publish_cycle_stats(*stats);
  check_watchdog();
  monitor_.serve_requests([this](const std::vector<ForceRequest>& batch) { return apply_batch(batch); });
  if (live_) monitor_.publish_forced(forces_->forced_indexes());
}

void Run::run_lines() {
  const auto duration = std::chrono::duration<double>(o_.duration_s);
  // With --cycles: room for a slow machine, then give up.
  const long tick_ms = static_cast<long>(*plc_.common_ticktime__ / 1000000u);
  const auto budget = std::chrono::milliseconds(o_.cycles * std::max(tick_ms, 1L) * 4 + 5000);
  while (!stop_requested()) {
    const auto elapsed = Clock::now() - started_at_;
    if (o_.duration_s > 0 && elapsed >= duration) break;
    if (o_.cycles > 0 && elapsed >= budget) {
      fail_later("only " + std::to_string(traced_.load()) + " of " + std::to_string(o_.cycles) +
                 " cycles were traced within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count()) +
                 " ms");
      break;
    }
    each_round();
    monitor_.wait_for_requests(20ms);  // a force request is applied as it comes
  }
}

void Run::stop() {
  if (!started_) return;
  notifier_.stopping(watchdog_stopped_ ? "the task watchdog stopped the PLC" : "");
  monitor_.close_requests("plcctl is stopping");
  for (Service* service : running_services_) service->stop();
  if (python_) python_->interrupt();
  if (sync_) sync_->stop();
  if (sampler_) sampler_->request_stop();
  check_watchdog();
  const int32_t stopped = plc_.stopPLC();
  started_ = false;
  latency_.release();
  if (stopped == PLC_STOP_CYCLE_STUCK) {
    // The threads that wait on the PLC wait for ever now: none is joined.
    cycle_stuck_ = true;
    say(Priority::err, "the cycle thread is stuck in a cycle and could not be stopped (see the log); plcctl ends without "
         "cleaning up");
    if (log_) {
      log_->poll([&](const LogRecord& r) {
        monitor_.publish_log(r);
        if (!live_ && o_.log) output_->log(r);
      });
    }
    return;
  }
  check_watchdog();
  if (sampler_) sampler_->join();
  if (python_ && !python_->join_for(3s)) {
    warn("a Python evaluation did not stop; leaving it running");
  }
  // What the final cycle and the stop logged.
  if (log_) {
    log_->poll([&](const LogRecord& r) {
      monitor_.publish_log(r);
      if (!live_ && o_.log) output_->log(r);
    });
  }
}

int Run::summary() {
  {
    std::lock_guard<std::mutex> lock(late_mutex_);
    if (!late_failure_.empty()) {
      say(Priority::err, late_failure_);
      return 1;
    }
  }
  // Stopping runs one more cycle, the final one: the count includes it.
  const uint32_t cycles = plc_.current_tick() - first_tick_;
  // The PLC's rate: its tick counter's advance over the time it took. A run
  // too short to time goes by the PLC's own figures, its tick less the ticks
  // it lost (which holds only while nothing re-armed its timer).
  const std::optional<PLC_CYCLE_STATS> stats = stats_->read();
  const double tick_s = static_cast<double>(*plc_.common_ticktime__) / 1e9;
  double rate = 0;
  if (const std::optional<double> measured = rate_clock_.cycles_per_second()) {
    rate = *measured;
  } else if (stats && stats->cycles > 0 && tick_s > 0) {
    rate = static_cast<double>(stats->cycles) / static_cast<double>(stats->cycles + stats->lost_ticks) / tick_s;
  }
  int status = kExitOk;
  if (o_.summary == "text") {
    summary_text(cycles, stats, rate);
  } else if (!summary_json(cycles, stats, rate)) {
    status = kExitFailure;
  }
  if (watchdog_stopped_) {
    status = kExitWatchdog;
  } else if (cycle_stuck_) {
    status = kExitCycleStuck;
  }
  if (cycle_stuck_) {
    std::fflush(nullptr);
    std::_Exit(status);  // the threads waiting on the stuck PLC would hold a normal exit
  }
  if (python_ && !python_->join_for(0ms)) {
    say(Priority::err, "exit 1: a Python evaluation is still running on its thread");
    std::fflush(nullptr);
    std::_Exit(1);  // that thread would hold a normal exit forever
  }
  return status;
}

// What the cycle thread runs under, as the system reports it; where it
// does not tell, what was asked for.
std::string Run::cycle_thread_text() const {
  if (cycle_thread_) {
    const ThreadSettings& t = *cycle_thread_;
    std::string text = t.realtime ? t.policy + " priority " + std::to_string(t.priority)
                                  : "normal priority (" + t.policy + ")";
    if (t.any_cpu) return text + ", on any CPU (" + cpu_ranges(t.cpus) + ")";
    return text + (t.cpus.size() == 1 ? ", on CPU " : ", on CPUs ") + cpu_ranges(t.cpus);
  }
  std::string text = o_.rt_priority > 0 ? "asked for real-time priority " + std::to_string(o_.rt_priority)
                                        : std::string("asked for normal priority");
  text += cpu_asked_ >= 0 ? " on CPU " + std::to_string(cpu_asked_) : std::string(" on any CPU");
  return text + " (the system does not show what it applied)";
}

void Run::summary_text(uint32_t cycles, const std::optional<PLC_CYCLE_STATS>& stats, double rate) {
  note("stopped after " + std::to_string(cycles) + " cycles, counting the final one run while stopping");
  char text[256];
  if (rate > 0 && stats) {
    std::snprintf(text, sizeof text, "cycle rate %.1f cycles/s (tick %g ms, %llu ticks lost)", rate,
                  static_cast<double>(*plc_.common_ticktime__) / 1e6,
                  static_cast<unsigned long long>(stats->lost_ticks));
    note(text);
  } else if (rate > 0) {
    std::snprintf(text, sizeof text, "cycle rate %.1f cycles/s (tick %g ms)", rate,
                  static_cast<double>(*plc_.common_ticktime__) / 1e6);
    note(text);
  }
  if (!live_ && debug_) note(std::to_string(traced_.load()) + " cycles traced");
  note("cycle thread: " + cycle_thread_text());
  if (stats) {
    for (const std::string& line : CycleStats::lines_of(*stats)) note("cycle statistics: " + line);
  }
  if (const auto w = watchdog_stats()) {
    std::snprintf(text, sizeof text, "watchdog: %llu overruns, %llu trips, longest execution %.3f ms (limit %g ms x %llu), %s",
                  static_cast<unsigned long long>(w->overruns), static_cast<unsigned long long>(w->trips),
                  static_cast<double>(w->exec_longest_ns) / 1e6, o_.watchdog_ms,
                  static_cast<unsigned long long>(w->sensitivity),
                  w->state == PLC_WATCHDOG_TRIPPED ? "tripped" : "running");
    say(w->trips > 0 ? Priority::warning : Priority::info, text);
  }
  if (sync_) note(sync_->report());
  if (python_) {
    std::snprintf(text, sizeof text, "python: %llu requests answered, %llu cut off after %g s",
                  static_cast<unsigned long long>(python_->answered()),
                  static_cast<unsigned long long>(python_->timed_out()), o_.python_timeout_s);
    note(text);
  }
  for (Service* service : running_services_) {
    for (const std::string& line : service->summary()) note(service->name() + ": " + line);
  }
  if (log_ && log_->lost() > 0) {
    warn(std::to_string(log_->lost()) + " log messages were overwritten before they could be read");
  }
}

bool Run::summary_json(uint32_t cycles, const std::optional<PLC_CYCLE_STATS>& stats, double rate) {
  using nlohmann::json;
  json out{{"library", plc_.path()},
           {"cycles", cycles},
           {"final_tick", plc_.current_tick()},
           {"tick_ns", *plc_.common_ticktime__},
           {"cycles_per_s", rate}};
  if (!live_ && debug_) out["traced"] = traced_.load();
  if (cycle_thread_) {
    out["cycle_thread"] = {{"policy", cycle_thread_->policy},
                           {"priority", cycle_thread_->priority},
                           {"cpus", cycle_thread_->cpus},
                           {"any_cpu", cycle_thread_->any_cpu}};
  } else {
    out["cycle_thread"] = {{"asked_priority", std::max(o_.rt_priority, 0)},
                           {"asked_cpu", cpu_asked_ >= 0 ? json(cpu_asked_) : json(nullptr)}};
  }
  // As the web monitor's /api/stats writes them.
  out["cycle_statistics"] = json(cycle_stats_json(stats));
  if (sync_) {
    const SyncSource::Figures f = sync_->figures();
    out["sync"] = {{"period_ms", f.period_ms},         {"phase", f.phase},
                   {"calibrations", f.calibrations},   {"alignments", f.alignments},
                   {"rearmed", f.rearmed},             {"no_new_tick", f.no_new_tick},
                   {"unusable", f.unusable},           {"aligned_cycles_per_s", f.aligned_cycles_per_s}};
  }
  if (const auto w = watchdog_stats()) {
    out["watchdog"] = {{"time_ns", w->time_ns},
                       {"sensitivity", w->sensitivity},
                       {"action", w->action == PLC_WATCHDOG_STOP ? "stop" : "log"},
                       {"overruns", w->overruns},
                       {"trips", w->trips},
                       {"exec_longest_ns", w->exec_longest_ns},
                       {"state", w->state == PLC_WATCHDOG_TRIPPED ? "tripped" : "running"}};
  }
  if (python_) {
    out["python"] = {{"answered", python_->answered()},
                     {"timed_out", python_->timed_out()},
                     {"timeout_s", o_.python_timeout_s}};
  }
  for (Service* service : running_services_) {
    json figures = json::object();
    // The address only: a summary file is no place for the web token.
    if (const std::optional<ServiceReach> reach = service->reach()) figures["address"] = reach->address;
    for (const auto& [name, value] : service->figures()) figures[name] = value;
    out["services"][service->name()] = figures;
  }
  if (log_) out["log_lost"] = log_->lost();
  const std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (o_.summary == "json") {
    write_lines(stderr, Priority::info, text.substr(0, text.size() - 1));
    return true;
  }
  const std::string path = o_.summary.substr(5);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    say(Priority::err, "cannot write the summary to '" + path + "'");
    return false;
  }
  return true;
}

int Run::execute() {
  std::string error;
  bool ok = false;
  try {
    const NotifyEnvironment env = notify_environment();
    std::string why;
    NotifySend send = notify_socket(env.socket, &why);
    if (!env.socket.empty() && !send) warn("not telling the service manager how the run goes: " + why);
    notifier_ = ServiceNotifier(std::move(send), env.watchdog);
    ok = prepare(&error);
    if (ok) {
      install_stop_signals(on_stop_signal);
      if (o_.reload_forces) install_reload_signal(on_reload_signal);
      survive_closed_output();
      if (!live_) {
        output_ = std::make_unique<TraceOutput>(take_stdout_for_data(), stderr, format_, columns_);
        // Before the sampler starts, so the first traced cycle comes after it.
        if (rows_ && !output_->header()) output_failed();
      }
      ok = start(&error);
    }
    if (ok && live_) {
      ok = live_session_->run([this] { return !stop_requested(); }, [this] { each_round(); }, &error);
      // The view covered what the services printed at their start.
      for (const ServiceReach& r : reaches()) {
        note(r.what + ": " + (r.with_secret.empty() ? r.address : r.with_secret));
      }
    } else if (ok) {
      run_lines();
    }
  } catch (const std::exception& e) {  // out of memory, no thread: still stop the PLC
    error = e.what();
    ok = false;
  }
  stop();
  if (!ok) {
    say(Priority::err, error);
    return 1;
  }
  return summary();
}

}  // namespace

// The temporary Run lives until execute() has returned, so its reference to `options` stays valid
// throughout.
int run_command(const RunOptions& options, std::vector<std::unique_ptr<Service>> services) {
  return Run(options, std::move(services)).execute();
}

}  // namespace host
