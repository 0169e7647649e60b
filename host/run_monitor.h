// What a running plcctl shares with everything beside its run loop: the
// live view and the services (a Modbus server, a web monitor) read the
// newest traced cycle, the cycle statistics and the log from it, and ask
// for forces through it.
//
//   reading   snapshot() copies, under one lock, the newest sample, the
//             newest statistics, the newest log records and the forced
//             variables; wait_newer() does the same once a newer sample
//             than the reader saw has arrived (or the time is up). A
//             snapshot never changes under its reader, and within a
//             snapshot each part is whole: one cycle's values, one
//             statistics read, log records oldest first without gaps.
//   forcing   submit() queues a batch of requests from any thread and
//             returns its ForceCompletion, which the caller waits on with a
//             deadline (wait_until) or is told about (the notify hook):
//             the run loop takes the queue in order (serve_requests) and
//             applies each batch whole or not at all through the debugger
//             client, so the debugger is only ever changed from one thread;
//             the completion is then `applied`, or `refused` with the
//             reason, and `shown` once a sample of a cycle that began after
//             the change was published (publish_sample). request_force() is
//             a batch of one whose future is answered once applied: empty
//             when the debugger took it, else the refusal in words.
//             The queue holds kMaxPendingRequests batches; beyond that, and
//             once the run is stopping (close_requests), a batch is refused
//             at once with the reason.
//   writers   the sampler thread publishes samples; the run loop publishes
//             statistics, log records and the forced set.
//
// Nothing here runs on the PLC's cycle thread, which never waits for a
// host: a slow reader delays only other host threads.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/log_reader.h"
#include "host/trace_output.h"
#include "include/plcapp.h"

namespace host {

struct Snapshot {
  uint64_t samples = 0;  // samples published so far; 0: `sample` is empty yet
  Sample sample;         // the newest traced cycle
  std::optional<PLC_CYCLE_STATS> cycle_stats;  // the newest read, when the library has them
  std::vector<LogRecord> log;  // the newest records, oldest first
  uint64_t log_total = 0;      // records published so far: log.back() is number log_total
  std::array<uint64_t, 4> log_counts{};  // per level: the newest record's index + 1
  std::vector<uint32_t> forced;  // debug indexes forced now
};

struct ForceRequest {
  // set: force the variable to `bytes` (the force stays); value: write
  // `bytes` once, as a program would, and leave the variable unforced.
  enum class Kind { set, release, release_all, value };
  Kind kind = Kind::set;
  uint32_t index = 0;          // debug index (set, release, value)
  std::vector<uint8_t> bytes;  // the value as the debugger takes it (set, value)
  std::string who;             // names the asker in the log note: "plcctl web"
};

// What the run loop's apply made of one batch: empty `refused` when the
// debugger took all of it, and the tick of that registration (a sample of
// a later tick comes from a cycle that began after it).
struct ForceOutcome {
  std::string refused;
  uint32_t registered_tick = 0;
};

// One submitted batch, shared by its asker, the run loop and the sampler.
// Its state only moves forward: queued -> applying -> applied -> shown, or
// to refused (by the run loop's apply, by cancel() while queued, by the
// stop while queued). Every method is thread-safe. An asker that answers
// within a bound:
//
//   auto done = monitor.submit(std::move(batch));
//   switch (done->wait_until(Clock::now() + limit)) {
//     case State::shown:   // a traced cycle shows it: a read now sees it
//     case State::applied: // the debugger holds it; the next traced cycle shows it
//       ...answer success...
//     case State::refused: ...answer done->refusal()...
//     default:             // not taken in time: cancel, which refuses it
//       if (done->cancel("...") == State::refused) ...answer failure...
//       else ...wait a little more: the run loop is applying it now...
//   }
class ForceCompletion {
 public:
  enum class State { queued, applying, applied, shown, refused };
  using Clock = std::chrono::steady_clock;

  // Waits until the batch is shown or refused, or the run is stopping and
  // it was applied (no sample will follow), or until `deadline`. Returns
  // the state then: `applied` at the deadline means the debugger holds the
  // change and the next traced cycle shows it.
  State wait_until(Clock::time_point deadline) const;
  State state() const;
  // The refusal in words, once refused.
  std::string refusal() const;
  // The tick of the registration that applied it, once applied.
  uint32_t registered_tick() const;
  // Takes the batch out of the queue if the run loop has not started on
  // it; then it is refused with `why` and never applied. Returns the state
  // after the call (refused, or whatever it had already reached).
  State cancel(const std::string& why);

 private:
  friend class RunMonitor;
  // Called with the completion's lock not held; the hook runs outside it.
  void move_to(State next, const std::string& refusal = {});
  bool final_locked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  State state_ = State::queued;
  bool closed_ = false;  // the run stopped: no sample will show it
  std::string refusal_;
  uint32_t registered_tick_ = 0;
  std::function<void(const ForceCompletion&)> notify_;  // after every change of state, on the changing thread
};

class RunMonitor {
 public:
  static constexpr std::size_t kLogKept = 200;
  static constexpr std::size_t kMaxPendingRequests = 64;

  // ---- readers, any thread ----
  Snapshot snapshot() const;
  // The same without the log's records (`log` empty; the counts and
  // log_total kept): for readers that answer many small requests.
  Snapshot values() const;
  // The snapshot once more than `samples_seen` samples were published, or
  // after `limit` (then check its `samples`), or once the run is stopping.
  Snapshot wait_newer(uint64_t samples_seen, std::chrono::milliseconds limit) const;
  // Queues `batch` (applied in order, whole or not at all). `notify`, when
  // given, runs after each change of the completion's state on the thread
  // that changed it (the run loop, the sampler, the asker's cancel, the
  // caller of close_requests), with no lock held: it may read the
  // completion, and must otherwise only signal, never block.
  std::shared_ptr<ForceCompletion> submit(std::vector<ForceRequest> batch,
                                          std::function<void(const ForceCompletion&)> notify = {});
  std::future<std::string> request_force(ForceRequest request);
  // The run loop's wait between rounds: until a batch is queued, the run is
  // stopping, or `limit`.
  void wait_for_requests(std::chrono::milliseconds limit) const;
  bool stopping() const;

  // ---- writers ----
  void publish_sample(const Sample& sample);
  void publish_cycle_stats(const PLC_CYCLE_STATS& stats);
  void publish_log(const LogRecord& record);
  void publish_forced(std::vector<uint32_t> forced);

  // ---- the run loop ----
  // Applies every queued batch in order; `apply` applies one whole or not
  // at all. Returns how many batches were served.
  std::size_t serve_requests(const std::function<ForceOutcome(const std::vector<ForceRequest>&)>& apply);
  // The same, one request at a time: a batch is refused with its first
  // refusal (what `apply` took before it stays taken).
  std::size_t serve_requests(const std::function<std::string(const ForceRequest&)>& apply);
  // Answers every queued and every later request with `why`, and wakes
  // every waiting reader.
  void close_requests(const std::string& why);

 private:
  struct Pending {
    std::vector<ForceRequest> batch;
    std::shared_ptr<ForceCompletion> completion;
  };
  Snapshot copy_locked(bool with_log = true) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable newer_;
  uint64_t samples_ = 0;
  Sample sample_;
  std::optional<PLC_CYCLE_STATS> cycle_stats_;
  std::deque<LogRecord> log_;
  uint64_t log_total_ = 0;
  std::array<uint64_t, 4> log_counts_{};
  std::vector<uint32_t> forced_;
  std::deque<Pending> pending_;
  mutable std::condition_variable requested_;
  std::vector<std::shared_ptr<ForceCompletion>> awaiting_;  // applied, not yet shown
  std::string closed_;  // non-empty: the run is stopping, requests are refused with it
};

}  // namespace host
