// plcctl: the reference host. It loads the PLC library by file name, finds
// every symbol by its plain name, starts the PLC and then traces, forces,
// reads the log, serves Python requests and aligns the tick as asked, until
// the cycles or the time asked for have passed, `q` is pressed in the live
// view, or Ctrl-C / SIGTERM arrives; it always stops the PLC cleanly.
//
//   commands      run (the default), vars
//   the library   Plc: the symbols, looked up once
//   debugger      DebugClient: registration and the thread that fetches buffers
//   samplers      TraceSource: the debugger, or the exported globals when the
//                 library has no debugger
//   run           line output or the live view, the sync thread, shutdown
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/cycle_stats.h"
#include "host/library_loader.h"
#include "host/live_view.h"
#include "host/log_reader.h"
#include "host/memory_lock.h"
#include "host/python_server.h"
#include "host/terminal.h"
#include "host/trace_output.h"
#include "host/variables_file.h"
#include "include/plc_types.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void on_stop_signal(int) { g_stop_signal = 1; }

// An error for the user: one line, then a non-zero exit.
struct Failure {
  std::string message;
};

// ---- The library ------------------------------------------------------------

struct Plc {
  std::unique_ptr<host::Library> library;
  std::string path;

  int32_t (*startPLC)(int32_t, char**) = nullptr;
  int32_t (*stopPLC)() = nullptr;
  uint64_t* common_ticktime = nullptr;
  uint32_t* tick = nullptr;

  // The debugger: all six or none.
  int32_t (*suspendDebug)(int32_t) = nullptr;
  int32_t (*resumeDebug)() = nullptr;
  int32_t (*RegisterDebugVariable)(int32_t, void*) = nullptr;
  void (*ResetDebugVariables)() = nullptr;
  int32_t (*GetDebugData)(uint32_t*, uint32_t*, void**) = nullptr;
  void (*FreeDebugData)() = nullptr;
  std::string debugger_missing;  // the first debugger symbol not found

  host::LogReader::CountFn GetLogCount = nullptr;
  host::LogReader::MessageFn GetLogMessage = nullptr;
  int32_t (*LogMessage)(uint8_t, const char*, uint32_t) = nullptr;

  void* symbol(const char* name) const { return library->symbol(name); }

  std::string no_symbol(const std::string& name) const {
    return "the library '" + path + "' has no symbol '" + name + "'";
  }
  template <class T>
  T* need(const char* name) const {
    void* p = symbol(name);
    if (p == nullptr) throw Failure{no_symbol(name)};
    return reinterpret_cast<T*>(p);
  }
  bool has_debugger() const { return debugger_missing.empty(); }
  uint32_t current_tick() const { return std::atomic_ref<uint32_t>(*tick).load(); }

  void log(const std::string& text) const {
    if (LogMessage != nullptr) LogMessage(2, text.data(), static_cast<uint32_t>(text.size()));
  }
};

Plc load_plc(const std::string& path) {
  Plc plc;
  plc.path = path;
  std::string error;
  plc.library = host::Library::open(path, &error);
  if (!plc.library) throw Failure{"cannot load the PLC library '" + path + "': " + error};
  plc.startPLC = plc.need<int32_t(int32_t, char**)>("startPLC");
  plc.stopPLC = plc.need<int32_t()>("stopPLC");
  plc.common_ticktime = plc.need<uint64_t>("common_ticktime__");
  plc.tick = plc.need<uint32_t>("__tick");

  auto optional = [&](const char* name) {
    void* p = plc.symbol(name);
    if (p == nullptr && plc.debugger_missing.empty()) plc.debugger_missing = name;
    return p;
  };
  plc.suspendDebug = reinterpret_cast<int32_t (*)(int32_t)>(optional("suspendDebug"));
  plc.resumeDebug = reinterpret_cast<int32_t (*)()>(optional("resumeDebug"));
  plc.RegisterDebugVariable =
      reinterpret_cast<int32_t (*)(int32_t, void*)>(optional("RegisterDebugVariable"));
  plc.ResetDebugVariables = reinterpret_cast<void (*)()>(optional("ResetDebugVariables"));
  plc.GetDebugData =
      reinterpret_cast<int32_t (*)(uint32_t*, uint32_t*, void**)>(optional("GetDebugData"));
  plc.FreeDebugData = reinterpret_cast<void (*)()>(optional("FreeDebugData"));

  plc.GetLogCount = reinterpret_cast<host::LogReader::CountFn>(plc.symbol("GetLogCount"));
  plc.GetLogMessage = reinterpret_cast<host::LogReader::MessageFn>(plc.symbol("GetLogMessage"));
  plc.LogMessage =
      reinterpret_cast<int32_t (*)(uint8_t, const char*, uint32_t)>(plc.symbol("LogMessage"));
  return plc;
}

// The variables file must describe this library: every global it lists is
// exported under its cell's name, every program instance too. (How many
// variables the debugger knows is checked on the first traced cycle.)
void check_variables_match(const Plc& plc, const host::VariableTable& vars,
                           const std::string& file) {
  for (const host::Variable& v : vars.rows()) {
    const auto first = v.name.find('.');
    const auto second = v.name.find('.', first + 1);
    std::string cell;
    if (v.name.compare(0, first, "CONFIG0") == 0 && second == std::string::npos) {
      cell = "CONFIG0__" + v.name.substr(first + 1);
    } else if (v.name.compare(0, first, "RES0") == 0 && second != std::string::npos) {
      cell = "RES0__" + v.name.substr(first + 1, second - first - 1);
    }
    if (cell.empty() || plc.symbol(cell.c_str()) == nullptr) {
      throw Failure{"the variables file '" + file + "' does not match the library '" + plc.path +
                    "': it lists " + v.name + ", which the library does not export" +
                    (cell.empty() ? "" : " (no symbol '" + cell + "')")};
    }
    if (host::value_width(v.type) == 0) {
      throw Failure{"the variables file '" + file + "' lists " + v.name + " of type " + v.type +
                    ", which plcctl cannot show"};
    }
  }
}

// ---- Forces and traces --------------------------------------------------------

struct Force {
  const host::Variable* variable;
  std::vector<uint8_t> bytes;
};

std::string bool_word(const std::vector<uint8_t>& bytes) {
  return !bytes.empty() && bytes[0] ? "TRUE" : "FALSE";
}

const char* refusal_text(int32_t code) {
  switch (code) {
    case 1: return "the trace list is full (1024 entries, forced variables included)";
    case 2: return "the force list is full (256 forces)";
    case 3: return "the force buffer is full";
    default: return "it gave an unknown result";
  }
}

// Registers and fetches through the library's debugger. The buffer layout is
// the registration order: the forced variables (the debugger traces each
// forced variable too), then one probe, then the traced variables.
class DebugClient {
 public:
  DebugClient(const Plc& plc, const host::VariableTable& vars) : plc_(plc), vars_(vars) {}

  // Replaces every registration. Empty on success, else what was refused.
  std::string apply(const std::vector<Force>& forces, const std::vector<const host::Variable*>& traces) {
    std::lock_guard<std::mutex> lock(layout_mutex_);
    plc_.suspendDebug(0);
    plc_.ResetDebugVariables();
    layout_.clear();
    std::string refused;
    auto add = [&](const host::Variable* v, void* force) {
      const int32_t result = plc_.RegisterDebugVariable(static_cast<int32_t>(v->index), force);
      if (result != 0) {
        refused = std::string("the library refused to ") + (force ? "force " : "trace ") + v->name +
                  ": " + refusal_text(result);
        layout_.clear();  // the debugger dropped every registration
        return false;
      }
      layout_.push_back(v->index);
      return true;
    };
    bool ok = true;
    for (const Force& f : forces) {
      if (!(ok = add(f.variable, const_cast<uint8_t*>(f.bytes.data())))) break;
    }
    // The probe: the file's last index is traced and the one past it is
    // ignored, so the buffer's size shows whether the counts agree.
    const uint32_t count = static_cast<uint32_t>(vars_.rows().size());
    if (ok) ok = add(vars_.at(count - 1), nullptr);
    if (ok) plc_.RegisterDebugVariable(static_cast<int32_t>(count), nullptr);
    for (const host::Variable* v : traces) {
      if (!ok) break;
      ok = add(v, nullptr);
    }
    registered_at_ = plc_.current_tick();
    plc_.resumeDebug();
    return refused;
  }

  // Blocks for the next buffer; false when the debugger has no more (the
  // PLC stopped). A buffer filled before the last registration is skipped.
  bool next(host::Sample* sample, bool* fresh, std::string* mismatch) {
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    if (plc_.GetDebugData(&tick, &size, &buffer) != 0) return false;
    *fresh = false;
    {
      std::lock_guard<std::mutex> lock(layout_mutex_);
      if (static_cast<int32_t>(tick - registered_at_) > 0 && !layout_.empty()) {
        if (size != layout_.size()) {
          *mismatch = "the library's debugger knows " +
                      std::string(size > layout_.size() ? "more" : "fewer") + " variables than the " +
                      std::to_string(vars_.rows().size()) + " the file lists";
        } else {
          const auto* bytes = static_cast<const uint8_t*>(buffer);
          sample->tick = tick;
          sample->values.assign(vars_.rows().size(), -1);
          for (std::size_t i = 0; i < layout_.size(); ++i) {
            sample->values[layout_[i]] = bytes[i] ? 1 : 0;
          }
          *fresh = true;
        }
      }
    }
    plc_.FreeDebugData();
    return true;
  }

 private:
  const Plc& plc_;
  const host::VariableTable& vars_;
  std::mutex layout_mutex_;
  std::vector<uint32_t> layout_;  // debug index of each byte of a buffer
  uint32_t registered_at_ = 0;    // buffers of this tick and older have the old layout
};

// ---- Options ------------------------------------------------------------------

struct RunOptions {
  std::string library = host::default_library_path();
  std::string variables;  // default: beside the library
  int ticktime_ms = 0;    // 0: leave the library's own
  std::string plc_id;
  std::vector<std::string> forces;
  std::vector<std::string> traces;
  int cycles = 0;
  double duration_s = 0;
  std::string format = "table";
  bool log = false;
  bool python = false;
  int sync_period_ms = 0;
  int phase = 0;
  int rt_priority = -1;  // -1: not asked
  int cpu = -2;          // -2: not asked; -1: any CPU
  bool mlock = false;
};

host::VariableTable load_variables(const Plc& plc, std::string* file, const std::string& given) {
  *file = given.empty() ? host::variables_path_for(plc.path) : given;
  host::VariableTable vars;
  std::string error;
  if (!vars.load(*file, &error)) throw Failure{error};
  check_variables_match(plc, vars, *file);
  return vars;
}

// ---- Tick alignment from a sync source in the host ------------------------------

// Calls align_tick at every event of a periodic clock kept by this thread:
// four calibration events, then the phase at every later one.
class SyncSource {
 public:
  static constexpr int kCalibrationEvents = 4;

  SyncSource(const Plc& plc, int32_t (*align)(int32_t), int period_ms, int phase)
      : plc_(plc), align_(align), period_(period_ms), phase_(phase) {}

  void start() { thread_ = std::thread([this] { loop(); }); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::string report() const {
    char text[400];
    const double seconds = std::chrono::duration<double>(last_event_ - first_alignment_).count();
    const double rate = aligned_ > 1 && seconds > 0 ? (tick_at_last_ - tick_at_first_) / seconds : 0;
    std::snprintf(text, sizeof text,
                  "sync: %d calibration events and %d alignments every %d ms at phase %d %%"
                  " (%d re-armed the timer, %d found no new tick, %d unusable);"
                  " %.1f cycles/s while aligned",
                  calibrations_, aligned_, static_cast<int>(period_.count()), phase_, armed_,
                  no_new_tick_, unusable_, rate);
    return text;
  }

 private:
  void loop() {
    auto next = Clock::now() + period_;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_until(lock, next, [&] { return stopping_; })) {
      next += period_;
      if (calibrations_ < kCalibrationEvents) {
        align_(-1);
        ++calibrations_;
        continue;
      }
      const uint32_t before = plc_.current_tick();
      const int32_t result = align_(phase_);
      const uint32_t after = plc_.current_tick();
      last_event_ = Clock::now();
      if (aligned_++ == 0) {
        first_alignment_ = last_event_;
        tick_at_first_ = after;
      }
      tick_at_last_ = after;
      if (result == -1 || result == -3 || result == -4) {
        ++unusable_;
      } else if (result == static_cast<int32_t>(before) || result == static_cast<int32_t>(after)) {
        ++no_new_tick_;
      } else {
        ++armed_;
      }
    }
  }

  const Plc& plc_;
  int32_t (*align_)(int32_t);
  std::chrono::milliseconds period_;
  int phase_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  int calibrations_ = 0, aligned_ = 0, armed_ = 0, no_new_tick_ = 0, unusable_ = 0;
  Clock::time_point first_alignment_{}, last_event_{};
  uint32_t tick_at_first_ = 0, tick_at_last_ = 0;
};

// ---- The run -----------------------------------------------------------------------

class Run {
 public:
  explicit Run(RunOptions options) : o_(std::move(options)) {}
  int execute();

 private:
  void prepare();
  void start_plc();
  void start_sampling();
  void deliver(const host::Sample& s);
  void run_lines();
  void run_live();
  void stop_plc();
  void poll_log();
  std::string apply_registration(const std::vector<std::string>& what);
  bool stop_requested() const { return g_stop_signal != 0 || done_.load(); }
  void fail_later(const std::string& message);

  RunOptions o_;
  Plc plc_;
  std::string variables_file_;
  host::VariableTable vars_;
  host::Format format_ = host::Format::table;
  bool live_ = false;
  std::FILE* data_ = stdout;

  std::vector<Force> forces_;
  std::vector<const host::Variable*> traces_;   // what is registered
  std::vector<const host::Variable*> columns_;  // what the lines show, each once
  std::vector<const host::Variable*> lamp_bits_, lamp_inputs_, lamp_outputs_;  // the live view's
  std::string plc_id_;                          // kept alive while the library points at it

  std::unique_ptr<DebugClient> debug_;
  std::unique_ptr<host::TraceOutput> output_;
  std::unique_ptr<host::LogReader> log_;
  std::unique_ptr<host::PythonServer> python_;
  std::unique_ptr<SyncSource> sync_;
  std::unique_ptr<host::CycleStats> stats_;
  int32_t (*set_rt_priority_)(int32_t) = nullptr;
  int32_t (*set_cycle_cpu_)(int32_t) = nullptr;
  std::thread sampler_;

  std::atomic<bool> stopping_{false};  // shutdown has begun: the sampler ends
  std::atomic<bool> done_{false};      // the cycles asked for were traced, or a failure
  std::atomic<int> traced_{0};
  std::mutex latest_mutex_;
  host::Sample latest_;
  std::string late_failure_;  // guarded by latest_mutex_
  std::deque<std::string> log_lines_;
  bool started_ = false;
  uint32_t first_tick_ = 0;
  Clock::time_point started_at_{};
};

void Run::prepare() {
  format_ = o_.format == "csv" ? host::Format::csv
            : o_.format == "jsonl" ? host::Format::jsonl
                                   : host::Format::table;
  live_ = o_.cycles == 0 && o_.duration_s == 0 && host::is_interactive_terminal();
  if (live_ && !host::LiveView::built_in()) live_ = false;

  plc_ = load_plc(o_.library);
  vars_ = load_variables(plc_, &variables_file_, o_.variables);

  for (const std::string& text : o_.forces) {
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw Failure{"--force takes NAME=VALUE, not '" + text + "'"};
    }
    std::string error;
    const host::Variable* v = vars_.find(text.substr(0, eq), &error);
    if (v == nullptr) throw Failure{error};
    Force f{v, {}};
    if (!host::parse_value(v->type, text.substr(eq + 1), &f.bytes)) {
      throw Failure{"bad value '" + text.substr(eq + 1) + "' for " + v->name + ": a " + v->type +
                    " takes TRUE, FALSE, 1, 0, ON or OFF"};
    }
    forces_.push_back(std::move(f));
  }
  std::vector<const host::Variable*> asked;
  for (const std::string& name : o_.traces) {
    std::string error;
    const host::Variable* v = vars_.find(name, &error);
    if (v == nullptr) throw Failure{error};
    asked.push_back(v);
  }
  if (asked.empty() && !live_) {
    for (const host::Variable& v : vars_.rows()) {
      if (v.name.rfind("CONFIG0.", 0) == 0) asked.push_back(&v);
    }
  }
  traces_ = asked;
  if (live_) {
    // The view's lamps: BIT0..BIT15, IN0..IN15, OUT0..OUT14, by name.
    const std::pair<const char*, std::vector<const host::Variable*>*> panels[] = {
        {"RES0.INSTANCE0.BIT", &lamp_bits_}, {"CONFIG0.IN", &lamp_inputs_}, {"CONFIG0.OUT", &lamp_outputs_}};
    for (const auto& [prefix, panel] : panels) {
      for (int k = 0; k < 16; ++k) {
        std::string error;
        const host::Variable* v = vars_.find(prefix + std::to_string(k), &error);
        if (v == nullptr || (panel == &lamp_outputs_ && k == 15)) continue;
        panel->push_back(v);
        traces_.push_back(v);
      }
    }
  }
  for (const host::Variable* v : asked) {
    if (std::find(columns_.begin(), columns_.end(), v) == columns_.end()) columns_.push_back(v);
  }

  if (!plc_.has_debugger()) {
    if (!forces_.empty()) {
      throw Failure{"--force needs the library's debugger: " + plc_.no_symbol(plc_.debugger_missing)};
    }
    for (const host::Variable* v : traces_) {
      if (v->name.rfind("CONFIG0.", 0) != 0 && !live_) {
        throw Failure{"tracing " + v->name + " needs the library's debugger: " +
                      plc_.no_symbol(plc_.debugger_missing)};
      }
    }
  }
  if (!o_.plc_id.empty()) {
    bool hex = o_.plc_id.size() % 2 == 0;
    for (char c : o_.plc_id) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) throw Failure{"--plc-id takes pairs of hexadecimal digits, not '" + o_.plc_id + "'"};
  }
  if (o_.python) {
    if (!host::PythonServer::built_in()) {
      std::string error;
      host::PythonServer(nullptr).start(&error);
      throw Failure{"--python: " + error};
    }
    auto iterator = reinterpret_cast<host::PythonIteratorFn>(plc_.symbol("PythonIterator"));
    if (iterator == nullptr) throw Failure{"--python: " + plc_.no_symbol("PythonIterator")};
    python_ = std::make_unique<host::PythonServer>(iterator);
  }
  if (o_.sync_period_ms > 0) {
    auto align = reinterpret_cast<int32_t (*)(int32_t)>(plc_.symbol("align_tick"));
    if (align == nullptr) throw Failure{"--sync-period-ms: " + plc_.no_symbol("align_tick")};
    sync_ = std::make_unique<SyncSource>(plc_, align, o_.sync_period_ms, o_.phase);
  }
  if (o_.rt_priority >= 0) {
    set_rt_priority_ = reinterpret_cast<int32_t (*)(int32_t)>(plc_.symbol("PLC_SetRealTimePriority"));
    if (set_rt_priority_ == nullptr) {
      throw Failure{"--rt-priority: " + plc_.no_symbol("PLC_SetRealTimePriority")};
    }
  }
  if (o_.cpu >= -1) {
    set_cycle_cpu_ = reinterpret_cast<int32_t (*)(int32_t)>(plc_.symbol("PLC_SetCycleCpu"));
    if (set_cycle_cpu_ == nullptr) throw Failure{"--cpu: " + plc_.no_symbol("PLC_SetCycleCpu")};
  }
  stats_ = std::make_unique<host::CycleStats>(*plc_.library);
  if ((o_.log || live_) && (plc_.GetLogCount == nullptr || plc_.GetLogMessage == nullptr)) {
    if (o_.log) {
      throw Failure{"--log: " + plc_.no_symbol(plc_.GetLogCount ? "GetLogMessage" : "GetLogCount")};
    }
  } else if (o_.log || live_) {
    log_ = std::make_unique<host::LogReader>(plc_.GetLogCount, plc_.GetLogMessage);
  }
}

// Registers the current forces and traces; on success notes `what` in the
// library's log, where every reader of the log sees who forced what.
std::string Run::apply_registration(const std::vector<std::string>& what) {
  if (!debug_) return {};
  std::string refused = debug_->apply(forces_, traces_);
  if (refused.empty()) {
    for (const std::string& note : what) plc_.log("plcctl: " + note);
  }
  return refused;
}

void Run::start_plc() {
  if (o_.ticktime_ms > 0) *plc_.common_ticktime = static_cast<uint64_t>(o_.ticktime_ms) * 1000000u;
  if (!o_.plc_id.empty()) {
    plc_id_ = o_.plc_id;
    *plc_.need<char*>("PLC_ID") = plc_id_.data();
  }
  if (set_rt_priority_ != nullptr && set_rt_priority_(o_.rt_priority) != 0) {
    throw Failure{"--rt-priority: the library refused the priority " + std::to_string(o_.rt_priority)};
  }
  if (set_cycle_cpu_ != nullptr && set_cycle_cpu_(o_.cpu) != 0) {
    throw Failure{"--cpu: the library refused the CPU " + std::to_string(o_.cpu)};
  }
  // Last before the start: the library and every buffer are mapped by now,
  // and what the start maps (the cycle thread's stack) is locked as it comes.
  if (o_.mlock) {
    std::string error;
    if (!host::lock_process_memory(&error)) throw Failure{"--mlock: " + error};
  }
  first_tick_ = plc_.current_tick();
  char name[] = "plcctl";
  char* argv[] = {name, nullptr};
  if (plc_.startPLC(1, argv) != 0) {
    plc_.stopPLC();
    throw Failure{"startPLC failed (its reason is printed above)"};
  }
  started_ = true;
  started_at_ = Clock::now();
  if (plc_.has_debugger()) {
    debug_ = std::make_unique<DebugClient>(plc_, vars_);
    std::vector<std::string> notes;
    for (const Force& f : forces_) notes.push_back("forcing " + f.variable->name + " = " + bool_word(f.bytes));
    const std::string refused = apply_registration(notes);
    if (!refused.empty()) throw Failure{refused};
  }
  std::string error;
  if (python_ && !python_->start(&error)) throw Failure{"--python: " + error};
  if (sync_) sync_->start();
}

void Run::fail_later(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(latest_mutex_);
    if (late_failure_.empty()) late_failure_ = message;
  }
  done_ = true;
}

void Run::deliver(const host::Sample& s) {
  {
    std::lock_guard<std::mutex> lock(latest_mutex_);
    latest_ = s;
  }
  if (live_) return;
  if (o_.cycles > 0 && traced_.load() >= o_.cycles) return;
  if (!output_->sample(s)) done_ = true;  // nobody reads any more: stop
  if (++traced_ >= o_.cycles && o_.cycles > 0) done_ = true;
}

void Run::start_sampling() {
  if (debug_) {
    sampler_ = std::thread([this] {
      host::Sample s;
      std::string mismatch;
      for (;;) {
        bool fresh = false;
        if (!debug_->next(&s, &fresh, &mismatch) || stopping_) break;
        if (!mismatch.empty()) {
          fail_later("the variables file '" + variables_file_ + "' does not match the library '" +
                     plc_.path + "': " + mismatch);
          break;
        }
        if (fresh) deliver(s);
      }
    });
    return;
  }
  // No debugger: the globals are read from their exported cells at each tick.
  std::vector<std::pair<uint32_t, const PLC_BOOL_CELL*>> cells;
  for (const host::Variable* v : traces_) {
    if (v->name.rfind("CONFIG0.", 0) == 0) {
      cells.emplace_back(v->index, plc_.need<PLC_BOOL_CELL>(("CONFIG0__" + v->short_name()).c_str()));
    }
  }
  sampler_ = std::thread([this, cells] {
    uint32_t seen = plc_.current_tick();
    while (!stopping_) {
      const uint32_t now = plc_.current_tick();
      if (now != seen) {
        seen = now;
        host::Sample s;
        s.tick = now;
        s.values.assign(vars_.rows().size(), -1);
        for (const auto& [index, cell] : cells) {
          s.values[index] = std::atomic_ref<const uint8_t>(cell->value).load() ? 1 : 0;
        }
        deliver(s);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
}

void Run::poll_log() {
  if (!log_) return;
  log_->poll([&](const host::LogRecord& r) {
    if (live_) {
      log_lines_.push_back(host::log_line(r));
      if (log_lines_.size() > 50) log_lines_.pop_front();
    } else if (o_.log && !output_->log(r)) {
      done_ = true;
    }
  });
}

void Run::run_lines() {
  if (!output_->header()) return;
  const auto duration = std::chrono::duration<double>(o_.duration_s);
  // With --cycles: room for a slow machine, then give up.
  const long tick_ms = static_cast<long>(*plc_.common_ticktime / 1000000u);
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
    poll_log();
    std::this_thread::sleep_for(20ms);
  }
}

void Run::run_live() {
  host::LiveView view;
  std::string error;
  if (!view.open(&error)) throw Failure{error};
  std::string status = plc_.has_debugger()
                           ? ""
                           : "no debugger in this library: the inputs cannot be forced (" +
                                 plc_.no_symbol(plc_.debugger_missing) + ")";
  std::deque<std::pair<Clock::time_point, uint32_t>> rate_window;
  auto last_draw = Clock::time_point{};
  while (!stop_requested()) {
    const int key = view.read_key(50);
    if (key == 'q' || key == 'Q') break;
    int bit = -1;
    if (key >= '0' && key <= '9') bit = key - '0';
    if (key >= 'a' && key <= 'f') bit = 10 + key - 'a';
    if (key >= 'A' && key <= 'F') bit = 10 + key - 'A';
    if ((bit >= 0 || key == 'x' || key == 'X') && !debug_) {
      status = "cannot force: " + plc_.no_symbol(plc_.debugger_missing);
    } else if (bit >= 0) {
      std::string err;
      const host::Variable* v = vars_.find("RES0.INSTANCE0.BIT" + std::to_string(bit), &err);
      if (v != nullptr) {
        int8_t now;
        {
          std::lock_guard<std::mutex> lock(latest_mutex_);
          now = latest_.values.empty() ? 0 : latest_.values[v->index];
        }
        std::vector<uint8_t> value{static_cast<uint8_t>(now > 0 ? 0 : 1)};
        const std::vector<Force> before = forces_;
        forces_.erase(std::remove_if(forces_.begin(), forces_.end(),
                                     [&](const Force& f) { return f.variable == v; }),
                      forces_.end());
        forces_.push_back(Force{v, value});
        const std::string refused =
            apply_registration({"forcing " + v->name + " = " + bool_word(value)});
        if (refused.empty()) {
          status = v->short_name() + " forced " + bool_word(value);
        } else {
          // The debugger dropped every registration: put the last set back.
          forces_ = before;
          apply_registration({});
          status = refused;
        }
      } else {
        status = err;
      }
    } else if (key == 'x' || key == 'X') {
      forces_.clear();
      const std::string refused = apply_registration({"all forces released"});
      status = refused.empty() ? "all forces released (the variables keep their last values)"
                               : refused;
    }
    poll_log();

    const auto now = Clock::now();
    if (now - last_draw < 200ms) continue;
    last_draw = now;
    const uint32_t tick = plc_.current_tick();
    rate_window.emplace_back(now, tick);
    while (rate_window.size() > 2 && now - rate_window.front().first > 2s) rate_window.pop_front();
    host::LiveFrame frame;
    frame.title = plc_.path;
    frame.tick = tick;
    const double span = std::chrono::duration<double>(now - rate_window.front().first).count();
    frame.cycles_per_second = span > 0 ? (tick - rate_window.front().second) / span : 0;
    host::Sample latest;
    {
      std::lock_guard<std::mutex> lock(latest_mutex_);
      latest = latest_;
    }
    auto lamp = [&](const host::Variable* v) {
      host::Lamp l;
      l.name = v->short_name();
      if (l.name.rfind("INSTANCE0.", 0) == 0) l.name = l.name.substr(10);
      l.value = latest.values.empty() ? -1 : latest.values[v->index];
      l.forced = std::any_of(forces_.begin(), forces_.end(),
                             [&](const Force& f) { return f.variable == v; });
      return l;
    };
    for (const host::Variable* v : lamp_bits_) frame.bits.push_back(lamp(v));
    for (const host::Variable* v : lamp_inputs_) frame.inputs.push_back(lamp(v));
    for (const host::Variable* v : lamp_outputs_) frame.outputs.push_back(lamp(v));
    for (const host::Variable* v : columns_) frame.watched.push_back(lamp(v));
    frame.log_lines.assign(log_lines_.begin(), log_lines_.end());
    frame.statistics = stats_->lines();
    frame.status = status;
    view.draw(frame);
  }
  view.close();
}

void Run::stop_plc() {
  if (!started_) return;
  stopping_ = true;
  if (python_) python_->interrupt();
  if (sync_) sync_->stop();
  plc_.stopPLC();
  started_ = false;
  if (sampler_.joinable()) sampler_.join();
  if (python_ && !python_->join_for(3s)) {
    std::fprintf(stderr, "plcctl: a Python evaluation did not stop; leaving it running\n");
  }
  poll_log();  // what the final cycle and the stop logged
}

int Run::execute() {
  try {
    prepare();
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    host::survive_closed_output();
    if (!live_) {
      data_ = host::take_stdout_for_data();
      output_ = std::make_unique<host::TraceOutput>(data_, stderr, format_, columns_);
    }
    start_plc();
    start_sampling();
    if (live_) {
      run_live();
    } else {
      run_lines();
    }
  } catch (const Failure& f) {
    stop_plc();
    std::fprintf(stderr, "plcctl: %s\n", f.message.c_str());
    return 1;
  } catch (const std::exception& e) {  // out of memory, no thread: still stop the PLC
    stop_plc();
    std::fprintf(stderr, "plcctl: %s\n", e.what());
    return 1;
  }
  stop_plc();
  if (!late_failure_.empty()) {
    std::fprintf(stderr, "plcctl: %s\n", late_failure_.c_str());
    return 1;
  }
  // Stopping runs one more cycle, the final one: the count includes it.
  const uint32_t last = plc_.current_tick();
  const double seconds = std::chrono::duration<double>(Clock::now() - started_at_).count();
  std::fprintf(stderr, "plcctl: stopped after %u cycles, the last the final one (tick %u); %.1f cycles/s\n",
               last - first_tick_, last, seconds > 0 ? (last - first_tick_) / seconds : 0.0);
  if (!live_ && debug_) std::fprintf(stderr, "plcctl: %d cycles traced\n", traced_.load());
  for (const std::string& line : stats_->lines()) {
    std::fprintf(stderr, "plcctl: cycle statistics: %s\n", line.c_str());
  }
  if (sync_) std::fprintf(stderr, "plcctl: %s\n", sync_->report().c_str());
  if (python_) {
    std::fprintf(stderr, "plcctl: python: %llu requests answered\n",
                 static_cast<unsigned long long>(python_->answered()));
  }
  if (log_ && log_->lost() > 0) {
    std::fprintf(stderr, "plcctl: %llu log messages were overwritten before they could be read\n",
                 static_cast<unsigned long long>(log_->lost()));
  }
  if (python_ && !python_->join_for(0ms)) {
    std::fflush(nullptr);
    std::_Exit(0);  // a Python evaluation that would not stop holds its thread
  }
  return 0;
}

// ---- plcctl vars ------------------------------------------------------------------

int list_variables(const std::string& library, const std::string& variables, const std::string& format) {
  try {
    Plc plc = load_plc(library);
    std::string file;
    host::VariableTable vars = load_variables(plc, &file, variables);
    for (const host::Variable& v : vars.rows()) {
      if (format == "csv") {
        if (v.index == 0) std::printf("index,name,kind,type\n");
        std::printf("%u,%s,%s,%s\n", v.index, v.name.c_str(), v.kind.c_str(), v.type.c_str());
      } else if (format == "jsonl") {
        std::printf("{\"index\":%u,\"name\":%s,\"kind\":\"%s\",\"type\":\"%s\"}\n", v.index,
                    host::json_string(v.name).c_str(), v.kind.c_str(), v.type.c_str());
      } else {
        if (v.index == 0) std::printf("%5s  %-24s %-6s %s\n", "index", "name", "kind", "type");
        std::printf("%5u  %-24s %-6s %s\n", v.index, v.name.c_str(), v.kind.c_str(), v.type.c_str());
      }
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "plcctl: %s\n", f.message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // `run` is the default command: plcctl --cycles 3 means plcctl run --cycles 3.
  std::vector<std::string> args(argv, argv + argc);
  // --lib is taken by every command, so it may also come before the command's name.
  std::size_t first = 1;
  while (first < args.size()) {
    const std::string& arg = args[first];
    if ((arg == "--lib" || arg == "--library") && first + 1 < args.size()) {
      first += 2;
    } else if (arg.rfind("--lib=", 0) == 0 || arg.rfind("--library=", 0) == 0) {
      first += 1;
    } else {
      break;
    }
  }
  if (first > 1 && first < args.size() && (args[first] == "run" || args[first] == "vars")) {
    std::rotate(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(first),
                args.begin() + static_cast<std::ptrdiff_t>(first) + 1);
  }
  const bool named = args.size() > 1 && (args[1] == "run" || args[1] == "vars" ||
                                         args[1] == "--help" || args[1] == "-h");
  if (!named) args.insert(args.begin() + 1, "run");

  CLI::App app{"plcctl: run, watch, force and serve the PLC library from a terminal"};
  app.name("plcctl");
  app.require_subcommand(1);
  app.footer("Commands take --help. Without a command, plcctl runs: plcctl --cycles 10.\n");

  RunOptions run;
  auto* run_cmd = app.add_subcommand("run", "Start the PLC and show its variables as it runs");
  run_cmd->add_option("--lib,--library", run.library, "PLC library to load")
      ->default_str(run.library);
  run_cmd->add_option("--variables", run.variables,
                      "variables file (default: plcapp-variables.csv beside the library)");
  run_cmd->add_option("--ticktime-ms", run.ticktime_ms, "tick period in milliseconds")
      ->check(CLI::Range(1, 60000));
  run_cmd->add_option("--plc-id", run.plc_id, "PLC identity for the retain file, hexadecimal pairs");
  run_cmd->add_option("--force", run.forces, "force a variable: NAME=VALUE (repeatable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  run_cmd->add_option("--trace", run.traces,
                      "trace a variable by name or debug index (repeatable; default: the 31 globals)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* cycles = run_cmd->add_option("--cycles", run.cycles, "stop after N traced cycles")
                     ->check(CLI::Range(1, 1000000));
  run_cmd->add_option("--duration", run.duration_s, "stop after S seconds")
      ->check(CLI::Range(0.001, 1e7))
      ->excludes(cycles);
  run_cmd->add_option("--format", run.format, "line format: table, csv or jsonl")
      ->check(CLI::IsMember({"table", "csv", "jsonl"}))
      ->default_str("table");
  run_cmd->add_flag("--log", run.log, "print log messages of every level as they arrive");
  run_cmd->add_flag("--python", run.python, "serve the blocks' Python requests");
  auto* sync = run_cmd->add_option("--sync-period-ms", run.sync_period_ms,
                                   "align the tick to a sync clock of this period")
                   ->check(CLI::Range(1, 60000));
  run_cmd->add_option("--phase", run.phase, "percent of a sync period a tick comes before the event")
      ->check(CLI::Range(0, 10000))
      ->needs(sync);
  run_cmd->add_option("--rt-priority", run.rt_priority,
                      "run the cycle thread under a real-time policy at this priority (0: normal)")
      ->check(CLI::Range(0, 99));
  run_cmd->add_option("--cpu", run.cpu, "run the cycle thread on this CPU only (-1: any)")
      ->check(CLI::Range(-1, 1023));
  run_cmd->add_flag("--mlock", run.mlock,
                    "lock this process's memory, present and future, before the start (Linux)");
  run_cmd->footer(
      "On a terminal without --cycles or --duration: a live view. Keys 0-9 and a-f toggle\n"
      "the forces of BIT0..BIT15, x releases all forces, q quits. Otherwise one line per\n"
      "traced cycle. Variables are named in full (RES0.INSTANCE0.BIT5), by their last parts\n"
      "(BIT5, INSTANCE1.IN5; IN5 is the global) or by debug index; plcctl vars lists them.");

  std::string vars_library = host::default_library_path();
  std::string vars_file;
  std::string vars_format = "table";
  auto* vars_cmd = app.add_subcommand("vars", "List the variables: debug index, name, cell kind, type");
  vars_cmd->add_option("--lib,--library", vars_library, "PLC library")->default_str(vars_library);
  vars_cmd->add_option("--variables", vars_file,
                       "variables file (default: plcapp-variables.csv beside the library)");
  vars_cmd->add_option("--format", vars_format, "table, csv or jsonl")
      ->check(CLI::IsMember({"table", "csv", "jsonl"}));

  std::vector<const char*> cargs;
  for (const std::string& a : args) cargs.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(cargs.size()), const_cast<char**>(cargs.data()));
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "plcctl: %s (try --help)\n", e.what());
    return 2;
  }
  if (*vars_cmd) return list_variables(vars_library, vars_file, vars_format);
  return Run(run).execute();
}
