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
//   forcing   request_force() queues a request from any thread and returns
//             a future of its answer: empty when the debugger took it, else
//             the refusal in words. The run loop takes the queue in order
//             (serve_requests) and applies each through the debugger
//             client, so the debugger is only ever changed from one thread.
//             The queue holds kMaxPendingRequests; beyond that, and once
//             the run is stopping (close_requests), a request is answered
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
  enum class Kind { set, release, release_all };
  Kind kind = Kind::set;
  uint32_t index = 0;          // debug index (set, release)
  std::vector<uint8_t> bytes;  // the value as the debugger takes it (set)
  std::string who;             // names the asker in the log note: "plcctl web"
};

class RunMonitor {
 public:
  static constexpr std::size_t kLogKept = 200;
  static constexpr std::size_t kMaxPendingRequests = 64;

  // ---- readers, any thread ----
  Snapshot snapshot() const;
  // The snapshot once more than `samples_seen` samples were published, or
  // after `limit` (then check its `samples`), or once the run is stopping.
  Snapshot wait_newer(uint64_t samples_seen, std::chrono::milliseconds limit) const;
  std::future<std::string> request_force(ForceRequest request);
  bool stopping() const;

  // ---- writers ----
  void publish_sample(const Sample& sample);
  void publish_cycle_stats(const PLC_CYCLE_STATS& stats);
  void publish_log(const LogRecord& record);
  void publish_forced(std::vector<uint32_t> forced);

  // ---- the run loop ----
  // Applies every queued request in order; `apply` returns its answer.
  // Returns how many were served.
  std::size_t serve_requests(const std::function<std::string(const ForceRequest&)>& apply);
  // Answers every queued and every later request with `why`, and wakes
  // every waiting reader.
  void close_requests(const std::string& why);

 private:
  struct Pending {
    ForceRequest request;
    std::promise<std::string> answer;
  };
  Snapshot copy_locked() const;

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
  std::string closed_;  // non-empty: the run is stopping, requests are refused with it
};

}  // namespace host
