// The run's shared state: one mutex, copies out, requests in order.
#include "host/run_monitor.h"

#include <algorithm>

namespace host {

// The caller must hold mutex_, which this does not lock itself. Everything is copied, so a reader
// can use its snapshot without the lock.
Snapshot RunMonitor::copy_locked() const {
  Snapshot s;
  s.samples = samples_;
  s.sample = sample_;
  s.cycle_stats = cycle_stats_;
  s.log.assign(log_.begin(), log_.end());
  s.log_total = log_total_;
  s.log_counts = log_counts_;
  s.forced = forced_;
  return s;
}

Snapshot RunMonitor::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return copy_locked();
}

Snapshot RunMonitor::wait_newer(uint64_t samples_seen, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once if a newer sample is already there. After a timeout the copy is the old one,
  // so callers compare `samples` to tell.
  newer_.wait_for(lock, limit, [&] { return samples_ > samples_seen || !closed_.empty(); });
  return copy_locked();
}

bool RunMonitor::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !closed_.empty();
}

// The future always gets an answer: at once if the run is closing or the queue is full, otherwise
// from serve_requests() or close_requests().
std::future<std::string> RunMonitor::request_force(ForceRequest request) {
  std::promise<std::string> answer;
  std::future<std::string> result = answer.get_future();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_.empty()) {
    answer.set_value(closed_);
  } else if (pending_.size() >= kMaxPendingRequests) {
    answer.set_value("too many force requests are waiting; try again");
  } else {
    pending_.push_back(Pending{std::move(request), std::move(answer)});
  }
  return result;
}

void RunMonitor::publish_sample(const Sample& sample) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sample_ = sample;
    ++samples_;
  }
  // Notified after unlocking, so a woken reader does not run straight into the held mutex.
  newer_.notify_all();
}

void RunMonitor::publish_cycle_stats(const PLC_CYCLE_STATS& stats) {
  std::lock_guard<std::mutex> lock(mutex_);
  cycle_stats_ = stats;
}

void RunMonitor::publish_log(const LogRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back(record);
  if (log_.size() > kLogKept) log_.pop_front();
  ++log_total_;
  // Counted by index, so a record the reader lost still counts.
  if (record.level < log_counts_.size()) {
    // A record with index 7 makes the count 8, even if earlier ones were never read. The maximum
    // keeps it from going down.
    log_counts_[record.level] = std::max<uint64_t>(log_counts_[record.level], uint64_t{record.index} + 1);
  }
}

void RunMonitor::publish_forced(std::vector<uint32_t> forced) {
  std::lock_guard<std::mutex> lock(mutex_);
  forced_ = std::move(forced);
}

std::size_t RunMonitor::serve_requests(
    const std::function<std::string(const ForceRequest&)>& apply) {
  std::deque<Pending> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests that arrive while these are applied wait for the next call.
    taken.swap(pending_);
  }
  // Applied without the lock: the debugger call may take a cycle or two,
  // and readers must not wait for it.
  for (Pending& p : taken) p.answer.set_value(apply(p.request));
  return taken.size();
}

void RunMonitor::close_requests(const std::string& why) {
  // An empty closed_ means open, so an empty reason must be replaced.
  const std::string text = why.empty() ? "the run is stopping" : why;
  std::deque<Pending> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock as the swap, so no request can slip into the queue afterwards and
    // stay unanswered.
    closed_ = text;
    taken.swap(pending_);
  }
  for (Pending& p : taken) p.answer.set_value(text);
  newer_.notify_all();
}

}  // namespace host
