// The run's shared state: one mutex, copies out, requests in order.
#include "host/run_monitor.h"

#include <algorithm>
#include <atomic>

namespace host {

// The caller must hold mutex_: it is not recursive, so locking it again here would deadlock.
// Passing false skips copying up to kLogKept records.
Snapshot RunMonitor::copy_locked(bool with_log) const {
  Snapshot s;
  s.samples = samples_;
  s.sample = sample_;
  s.cycle_stats = cycle_stats_;
  if (with_log) s.log.assign(log_.begin(), log_.end());
  s.log_total = log_total_;
  s.log_counts = log_counts_;
  s.forced = forced_;
  return s;
}

Snapshot RunMonitor::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return copy_locked();
}

Snapshot RunMonitor::values() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return copy_locked(false);
}

Snapshot RunMonitor::wait_newer(uint64_t samples_seen, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is checked before sleeping, so a reader that is already behind returns at once.
  // After close_requests every call returns at once, so a reading loop must also check stopping().
  newer_.wait_for(lock, limit, [&] { return samples_ > samples_seen || !closed_.empty(); });
  return copy_locked();
}

bool RunMonitor::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !closed_.empty();
}

// ---- completions ----

bool ForceCompletion::final_locked() const {
  // Applied alone is not final, because a later sample can still move it to shown. It becomes
  // final when closed_ says that no sample will.
  return state_ == State::shown || state_ == State::refused || (state_ == State::applied && closed_);
}

ForceCompletion::State ForceCompletion::wait_until(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return final_locked(); });
  return state_;
}

ForceCompletion::State ForceCompletion::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::string ForceCompletion::refusal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refusal_;
}

uint32_t ForceCompletion::registered_tick() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registered_tick_;
}

ForceCompletion::State ForceCompletion::cancel(const std::string& why) {
  std::function<void(const ForceCompletion&)> notify;
  State now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a queued batch can be refused here; once serve_requests has marked it applying, the
    // call just reports the state. The entry itself stays in the queue, counting towards
    // kMaxPendingRequests, until it is next emptied.
    if (state_ == State::queued) {
      state_ = State::refused;
      refusal_ = why;
      notify = notify_;
    }
    now = state_;
  }
  changed_.notify_all();
  if (notify) notify(*this);
  return now;
}

void ForceCompletion::move_to(State next, const std::string& refusal) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::refused || state_ == State::shown) return;  // final already
    // The second move to applied is the signal for the stop: the state stays the same, but closed_
    // makes it final and releases wait_until.
    if (next == State::applied && state_ == State::applied) {
      // Relies on the order of State's enumerators: a move to a lower or equal state is dropped
      // without waking or notifying anyone.
      closed_ = true;  // the stop: applied is as far as it gets
    } else if (static_cast<int>(next) > static_cast<int>(state_)) {
      state_ = next;
      if (next == State::refused) refusal_ = refusal;
    } else {
      return;
    }
  }
  changed_.notify_all();
  // Read without the lock, which is sound because submit sets notify_ before the completion is
  // queued and nothing changes it later.
  if (notify_) notify_(*this);
}

std::shared_ptr<ForceCompletion> RunMonitor::submit(
    std::vector<ForceRequest> batch, std::function<void(const ForceCompletion&)> notify) {
  auto completion = std::make_shared<ForceCompletion>();
  completion->notify_ = std::move(notify);
  std::string refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_.empty()) {
      refused = closed_;
    } else if (pending_.size() >= kMaxPendingRequests) {
      refused = "too many force requests are waiting; try again";
    } else {
      pending_.push_back(Pending{std::move(batch), completion});
    }
  }
  // Done after mutex_ is released, since move_to runs the hook. For a batch refused here the hook
  // runs on the asker's thread before submit has returned.
  if (!refused.empty()) {
    completion->move_to(ForceCompletion::State::refused, refused);
  } else {
    requested_.notify_all();
  }
  return completion;
}

std::future<std::string> RunMonitor::request_force(ForceRequest request) {
  // Held by shared_ptr because std::function needs a copyable callable and a promise can only be
  // moved.
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = answer->get_future();
  auto told = std::make_shared<std::atomic<bool>>(false);
  std::vector<ForceRequest> batch;
  batch.push_back(std::move(request));
  submit(std::move(batch), [answer, told](const ForceCompletion& c) {
    const ForceCompletion::State s = c.state();
    if (s != ForceCompletion::State::applied && s != ForceCompletion::State::refused) return;
    // Applied can be notified twice, the second time when the run stops, and a second set_value
    // would throw.
    if (!told->exchange(true)) answer->set_value(s == ForceCompletion::State::refused ? c.refusal() : std::string());
  });
  return result;
}

void RunMonitor::wait_for_requests(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  requested_.wait_for(lock, limit, [&] { return !pending_.empty() || !closed_.empty(); });
}

void RunMonitor::publish_sample(const Sample& sample) {
  std::vector<std::shared_ptr<ForceCompletion>> shown;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sample_ = sample;
    ++samples_;
    // A sample of a later tick than a change's registration comes from a
    // cycle whose programs ran after it: it shows the change.
    std::erase_if(awaiting_, [&](const std::shared_ptr<ForceCompletion>& c) {
      const uint32_t registered = c->registered_tick();  // set before it was put here
      // The signed difference survives the tick's wrap: registered 0xFFFFFFFE and sample 2 give 4,
      // so the change is shown. Equal ticks give 0, and the completion stays for a later sample.
      if (static_cast<int32_t>(sample.tick - registered) <= 0) return false;
      shown.push_back(c);
      return true;
    });
  }
  newer_.notify_all();
  // Moved only after mutex_ is released, so that a hook which reads the monitor does not deadlock.
  for (const auto& c : shown) c->move_to(ForceCompletion::State::shown);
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
    // If a level's records 0 to 3 arrive, then 6, its count becomes 7 although 4 and 5 were lost.
    // The max keeps an older index from lowering it.
    log_counts_[record.level] = std::max<uint64_t>(log_counts_[record.level], uint64_t{record.index} + 1);
  }
}

void RunMonitor::publish_forced(std::vector<uint32_t> forced) {
  std::lock_guard<std::mutex> lock(mutex_);
  forced_ = std::move(forced);
}

std::size_t RunMonitor::serve_requests(
    const std::function<ForceOutcome(const std::vector<ForceRequest>&)>& apply) {
  std::deque<Pending> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the whole queue at once keeps its order; batches submitted during the loop wait for
    // the next call.
    taken.swap(pending_);
  }
  // Applied without the lock: the debugger call may take a cycle or two,
  // and readers must not wait for it.
  std::size_t served = 0;
  for (Pending& p : taken) {
    {
      std::lock_guard<std::mutex> lock(p.completion->mutex_);
      // Checking and claiming under one lock settles the race with cancel(): whichever locks first
      // decides whether the batch is applied or refused.
      if (p.completion->state_ != ForceCompletion::State::queued) continue;  // cancelled
      p.completion->state_ = ForceCompletion::State::applying;
    }
    ++served;
    const ForceOutcome outcome = apply(p.batch);
    if (!outcome.refused.empty()) {
      p.completion->move_to(ForceCompletion::State::refused, outcome.refused);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(p.completion->mutex_);
      // Must be stored before the completion enters awaiting_, where publish_sample compares
      // against it. With the default 0, a sample of tick 500 would wrongly count as later than a
      // registration at tick 500.
      p.completion->registered_tick_ = outcome.registered_tick;
    }
    bool closed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked under the same lock as the push, so close_requests either finds the completion in
      // awaiting_ or has already set closed_. Either way two moves to applied are made, and the
      // second makes it final.
      closed = !closed_.empty();
      if (!closed) awaiting_.push_back(p.completion);
    }
    p.completion->move_to(ForceCompletion::State::applied);
    if (closed) p.completion->move_to(ForceCompletion::State::applied);  // no sample will follow
  }
  return served;
}

std::size_t RunMonitor::serve_requests(const std::function<std::string(const ForceRequest&)>& apply) {
  return serve_requests([&](const std::vector<ForceRequest>& batch) {
    ForceOutcome outcome;
    for (const ForceRequest& r : batch) {
      // Stops at the first refusal: if the second of three requests is refused, the third is never
      // tried.
      outcome.refused = apply(r);
      if (!outcome.refused.empty()) break;
    }
    return outcome;
  });
}

void RunMonitor::close_requests(const std::string& why) {
  // An empty reason is replaced because a non-empty closed_ is itself the flag that the run is
  // stopping.
  const std::string text = why.empty() ? "the run is stopping" : why;
  std::deque<Pending> taken;
  std::vector<std::shared_ptr<ForceCompletion>> awaiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = text;
    taken.swap(pending_);
    awaiting.swap(awaiting_);
  }
  // Both lists are now local, so completions are moved and their hooks run without holding mutex_.
  for (Pending& p : taken) p.completion->move_to(ForceCompletion::State::refused, text);
  for (const auto& c : awaiting) c->move_to(ForceCompletion::State::applied);  // closes it: applied, final
  newer_.notify_all();
  requested_.notify_all();
}

}  // namespace host
