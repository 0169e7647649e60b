// The run's shared state under load: a sampler, a run loop and readers and
// requesters on threads of their own. Every snapshot a reader takes must be
// whole (the sample's values are those of its tick, the log has no gap, the
// statistics are one read), and every force request is answered once, with
// the answer made for it. Bounded in iterations; each wait has a limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/run_monitor.h"

namespace {

using namespace std::chrono_literals;

// Both the size of a published sample and the size check() expects, so a sample copied while it
// was still being filled fails on its length alone.
constexpr std::size_t kValues = 16;
// The low byte of tick * 31 + i: tick 10, slot 2 gives 312, kept as 56. From one tick to the next
// each slot moves by 31 modulo 256, so values of neighbouring ticks cannot be mistaken for each
// other; the pattern repeats after 256 ticks.
uint64_t value_for(uint32_t tick, std::size_t i) { return (tick * 31u + i) & 0xff; }

// Derives the values from the tick, so check() can recompute them from the tick the snapshot
// carries, without sharing anything with the sampler thread.
host::Sample sample_for(uint32_t tick) {
  host::Sample s;
  s.tick = tick;
  for (std::size_t i = 0; i < kValues; ++i) s.values.push_back(value_for(tick, i));
  return s;
}

// The index and the text both come from k, so a record can be rebuilt from its position in the log
// and compared.
host::LogRecord record_for(uint32_t k) {
  return host::LogRecord{2, k, k * 7, k, 0, "record " + std::to_string(k)};
}

// Checks one snapshot against the data the writers made; empty when whole.
std::string check(const host::Snapshot& s) {
  // With no sample published yet there is nothing to compare, and the sample part is skipped.
  if (s.samples > 0) {
    // Holds because the sampler publishes ticks 1, 2, 3 and so on without a gap, so the number of
    // samples equals the newest tick. A test that starts at another tick cannot use check().
    if (s.sample.tick != s.samples) return "sample " + std::to_string(s.samples) + " has tick " + std::to_string(s.sample.tick);
    if (s.sample.values.size() != kValues) return "a sample of the wrong size";
    for (std::size_t i = 0; i < kValues; ++i) {
      if (s.sample.values[i] != value_for(s.sample.tick, i)) return "values of another tick";
    }
  }
  if (s.log.size() > host::RunMonitor::kLogKept) return "more log records than kept";
  for (std::size_t i = 0; i < s.log.size(); ++i) {
    // The log keeps the newest records while log_total counts all published ones. With a total of
    // 10 and 4 kept, slot 0 must hold number 6 and slot 3 number 9; a lost or doubled record
    // shifts the numbers and shows at once.
    const uint64_t number = s.log_total - s.log.size() + i;  // 0-based
    const host::LogRecord expected = record_for(static_cast<uint32_t>(number));
    if (s.log[i].index != expected.index || s.log[i].text != expected.text || s.log[i].tick != expected.tick) {
      return "log record " + std::to_string(i) + " is not number " + std::to_string(number);
    }
  }
  // The run loop writes lost_ticks as three times cycles. A read that mixed two writes, say 6
  // cycles with the 9 lost ticks of the write before, breaks that ratio.
  if (s.cycle_stats && s.cycle_stats->lost_ticks != s.cycle_stats->cycles * 3) return "statistics torn";
  return {};
}

// The threads report through strings and counters, and the main thread judges them after the
// joins. The requesters set the length of the run: the run loop goes on until the last of them has
// finished, or its time limit ends it.
TEST(RunMonitor, SnapshotsStayWholeAndEveryRequestGetsItsOwnAnswerUnderLoad) {
  constexpr uint32_t kSamples = 4000;
  constexpr int kReaders = 2, kRequesters = 2, kRequestsEach = 300;
  host::RunMonitor monitor;
  std::atomic<bool> sampling_done{false}, requests_done{false};
  // Counted down by each requester as its last act, also after a fault, so a failing requester
  // does not keep the run loop going.
  std::atomic<int> requesters_left{kRequesters};
  std::atomic<int> served{0};

  std::thread sampler([&] {
    for (uint32_t tick = 1; tick <= kSamples; ++tick) {
      monitor.publish_sample(sample_for(tick));
      if (tick % 8 == 0) std::this_thread::yield();
    }
    sampling_done = true;
  });

  // The run loop: log, statistics, forces, until the requesters are done.
  std::thread run_loop([&] {
    uint32_t next_log = 0;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (requesters_left.load() > 0 && std::chrono::steady_clock::now() < limit) {
      // Three records a pass, so the statistics below go 3 cycles with 9 lost ticks, then 6 with
      // 18.
      for (int i = 0; i < 3; ++i) monitor.publish_log(record_for(next_log++));
      PLC_CYCLE_STATS stats{};
      stats.cycles = next_log;
      stats.lost_ticks = next_log * 3;
      monitor.publish_cycle_stats(stats);
      // The string the callback returns becomes the answer to that request. It repeats the index,
      // the first byte and the asker, so an answer handed to the wrong future is recognised. The
      // return value counts the requests served and is summed for the comparison at the end.
      served += static_cast<int>(monitor.serve_requests([](const host::ForceRequest& r) {
        return "done " + std::to_string(r.index) + " " + std::to_string(r.bytes.at(0)) + " " + r.who;
      }));
      std::this_thread::sleep_for(100us);
    }
    // Matters when the time limit ended the loop: requests still queued get this text instead of
    // no answer, and their requesters report it as a fault.
    monitor.close_requests("stopping");
    requests_done = true;
  });

  // One slot per thread, readers first and requesters after them, so no lock is needed. The vector
  // gets its full size before the threads start; growing it later would move the strings they
  // write to.
  std::vector<std::string> faults(kReaders + kRequesters);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    // r is captured by value because the loop variable changes and ends while the thread still
    // runs.
    threads.emplace_back([&, r] {
      uint64_t seen = 0, log_seen = 0;
      for (int n = 0; n < 3000 && faults[r].empty(); ++n) {
        // Even passes wait up to 5 ms for more samples than were seen, odd passes read at once, so
        // both ways of taking a snapshot run against the writers.
        const host::Snapshot s = n % 2 ? monitor.snapshot() : monitor.wait_newer(seen, 5ms);
        std::string fault = check(s);
        // Equal counts are allowed, since a wait can time out and a direct read can come twice
        // between two samples; a smaller count means an older state came back.
        if (fault.empty() && s.samples < seen) fault = "samples went back";
        if (fault.empty() && s.log_total < log_seen) fault = "the log went back";
        faults[r] = fault;
        seen = s.samples;
        log_seen = s.log_total;
        // After the last sample the waiting passes would use up their 5 ms for nothing, so the
        // reader leaves, but not before it has made 102 passes.
        if (sampling_done && s.samples == kSamples && n > 100) break;
      }
    });
  }
  std::atomic<int> answered{0}, refused_full{0};
  for (int q = 0; q < kRequesters; ++q) {
    threads.emplace_back([&, q] {
      std::string& fault = faults[kReaders + q];
      for (int j = 0; j < kRequestsEach && fault.empty(); ++j) {
        host::ForceRequest request;
        // With j below 300 the requesters' ranges, 0 to 299 and 1000 to 1299, do not overlap, so
        // an index names one request.
        request.index = static_cast<uint32_t>(q * 1000 + j);
        // The low byte of j, so request 260 carries 4; the expected answer below applies the same
        // mask.
        request.bytes = {static_cast<uint8_t>(j & 0xff)};
        request.who = "requester" + std::to_string(q);
        std::future<std::string> answer = monitor.request_force(request);
        // The limit turns a lost answer into a reported fault; a plain get() would block the test
        // for good.
        if (answer.wait_for(10s) != std::future_status::ready) {
          fault = "request " + std::to_string(request.index) + " was never answered";
          break;
        }
        const std::string text = answer.get();
        if (text == "done " + std::to_string(request.index) + " " + std::to_string(j & 0xff) + " " + request.who) {
          ++answered;
        } else if (text.find("too many force requests") == 0) {
          // A full queue is a legitimate answer and is counted apart, because the run loop did not
          // serve that request.
          ++refused_full;
        } else {
          fault = "request " + std::to_string(request.index) + " got '" + text + "'";
        }
      }
      --requesters_left;
    });
  }
  // The requesters have to finish first, since their count ends the run loop. Each thread is
  // joined before the locals it refers to go away, and the results are read after that.
  for (std::thread& t : threads) t.join();
  sampler.join();
  run_loop.join();
  for (const std::string& f : faults) EXPECT_EQ(f, "");
  // 2 requesters with 300 requests each must add up to 600 outcomes; a requester that stopped
  // early leaves the sum short.
  EXPECT_EQ(answered.load() + refused_full.load(), kRequesters * kRequestsEach);
  EXPECT_EQ(served.load(), answered.load()) << "each served request was answered to its asker";
  EXPECT_EQ(check(monitor.snapshot()), "");
  EXPECT_EQ(monitor.snapshot().samples, kSamples);
}

// Everything runs on one thread, so nothing is served until serve_requests() is called and the
// state of the queue is exact at each step.
TEST(RunMonitor, AFullQueueAndAClosedRunAnswerAtOnce) {
  host::RunMonitor monitor;
  std::vector<std::future<std::string>> pending;
  for (std::size_t i = 0; i < host::RunMonitor::kMaxPendingRequests; ++i) {
    pending.push_back(monitor.request_force({host::ForceRequest::Kind::set, static_cast<uint32_t>(i), {1}, "t"}));
  }
  auto beyond = monitor.request_force({host::ForceRequest::Kind::release_all, 0, {}, "t"});
  // The refusal is already set when request_force() returns; a zero wait would otherwise report a
  // timeout.
  ASSERT_EQ(beyond.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(beyond.get(), "too many force requests are waiting; try again");
  EXPECT_EQ(pending.front().wait_for(0s), std::future_status::timeout) << "queued ones wait for the run loop";

  // The run loop serves them in order.
  std::vector<uint32_t> order;
  EXPECT_EQ(monitor.serve_requests([&](const host::ForceRequest& r) {
    order.push_back(r.index);
    // An empty answer is a valid one and reaches the asker unchanged, as the check on the last
    // future shows.
    return std::string();
  }), host::RunMonitor::kMaxPendingRequests);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(pending.back().get(), "");

  // Queued after the serving pass above, so it is still waiting when the run is closed and takes
  // the closing text as its answer.
  auto waiting = monitor.request_force({host::ForceRequest::Kind::release, 3, {}, "t"});
  EXPECT_FALSE(monitor.stopping());
  monitor.close_requests("plcctl is stopping");
  EXPECT_TRUE(monitor.stopping());
  EXPECT_EQ(waiting.get(), "plcctl is stopping") << "queued when the run stopped";
  EXPECT_EQ(monitor.request_force({}).get(), "plcctl is stopping") << "asked after the stop";
  // A reader waiting for a newer sample is let go by the stop.
  const auto before = std::chrono::steady_clock::now();
  // No sample was published, so without the stop this call would use its whole 10 s. It returns
  // with a count of 0, and the 5 s bound below proves that it did not wait.
  EXPECT_EQ(monitor.wait_newer(0, 10s).samples, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace

namespace {

// The count per level follows the records' own indexes, so records the log
// reader lost, or that fell out of the kept window, still count.
TEST(RunMonitor, CountsTheLogPerLevelByTheRecordsIndexes) {
  host::RunMonitor monitor;
  // Pairs of level and index. Level 0 ends at index 0 and counts 1, level 2 jumps from 1 to 7 and
  // counts 8, level 3 has a single record with index 4 and counts 5: each count is the last index
  // plus one, not the number of records published.
  const struct {
    uint8_t level;
    uint32_t index;
  } records[] = {{2, 0}, {2, 1}, {0, 0}, {2, 7}, {3, 4}, {9, 100}};
  for (const auto& r : records) monitor.publish_log(host::LogRecord{r.level, r.index, 0, 0, 0, "x"});
  // Five records more than the log keeps, which pushes the ones above out of the window; their
  // counts have to survive that.
  for (uint32_t k = 0; k < host::RunMonitor::kLogKept + 5; ++k) {
    monitor.publish_log(host::LogRecord{1, k, 0, 0, 0, "filler"});
  }
  const host::Snapshot s = monitor.snapshot();
  EXPECT_EQ(s.log_counts, (std::array<uint64_t, 4>{1, host::RunMonitor::kLogKept + 5, 8, 5}))
      << "level 2 after its gap counts 8; a level beyond 3 counts nowhere";
}

using State = host::ForceCompletion::State;

// Set requests with consecutive indexes, each with the single byte 1: batch_of(10, 3) asks for 10,
// 11 and 12.
std::vector<host::ForceRequest> batch_of(uint32_t first, std::size_t n) {
  std::vector<host::ForceRequest> batch;
  for (std::size_t k = 0; k < n; ++k) {
    batch.push_back({host::ForceRequest::Kind::set, first + static_cast<uint32_t>(k), {1}, "t"});
  }
  return batch;
}

// Follows one completion through queued, applied and shown. serve_requests() makes the first
// change and publish_sample() the second, both on this thread, so the state can be checked between
// the steps.
TEST(ForceCompletion, ABatchIsAppliedWholeAndShownOnlyByALaterTicksSample) {
  host::RunMonitor monitor;
  std::vector<State> seen;
  std::mutex seen_mutex;
  // The callback runs on whichever thread changes the state, hence the lock around the vector it
  // appends to.
  auto c = monitor.submit(batch_of(10, 17), [&](const host::ForceCompletion& done) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.push_back(done.state());
  });
  EXPECT_EQ(c->state(), State::queued);
  EXPECT_EQ(c->wait_until(std::chrono::steady_clock::now() + 20ms), State::queued) << "no run loop yet";
  std::size_t sizes = 0;
  // A callback that takes a vector selects the form that serves whole batches; the result counts
  // batches, so 17 requests give 1.
  EXPECT_EQ(monitor.serve_requests([&](const std::vector<host::ForceRequest>& batch) {
    sizes = batch.size();
    // An empty text means the batch was applied, and 41 is the tick of its registration. A sample
    // has to be later than that tick to show it.
    return host::ForceOutcome{"", 41};
  }), 1u);
  EXPECT_EQ(sizes, 17u) << "the run loop got the batch whole";
  EXPECT_EQ(c->state(), State::applied);
  EXPECT_EQ(c->registered_tick(), 41u);
  monitor.publish_sample(sample_for(41));
  EXPECT_EQ(c->state(), State::applied) << "a buffer of the registration's own tick may be older";
  monitor.publish_sample(sample_for(42));
  EXPECT_EQ(c->wait_until(std::chrono::steady_clock::now() + 1s), State::shown);
  std::lock_guard<std::mutex> lock(seen_mutex);
  EXPECT_EQ(seen, (std::vector<State>{State::applied, State::shown})) << "told of each change once";
}

TEST(ForceCompletion, ARefusedBatchSaysWhyAndATickWrapStillShows) {
  host::RunMonitor monitor;
  // Batches are served in the order of submission, so the first call of the callback below refuses
  // this one and the second call applies the other.
  auto refused = monitor.submit(batch_of(1, 3));
  auto wrapping = monitor.submit(batch_of(5, 1));
  int calls = 0;
  monitor.serve_requests([&](const std::vector<host::ForceRequest>&) {
    return ++calls == 1 ? host::ForceOutcome{"the force list is full", 0} : host::ForceOutcome{"", 0xFFFFFFFFu};
  });
  EXPECT_EQ(refused->wait_until(std::chrono::steady_clock::now() + 1s), State::refused);
  EXPECT_EQ(refused->refusal(), "the force list is full");
  monitor.publish_sample(sample_for(0));  // the tick counter wrapped: 0 comes after 0xFFFFFFFF
  // In unsigned 32-bit arithmetic 0 - 0xFFFFFFFF is 1, so the sample is one tick later. Comparing
  // the plain values would put it far earlier and leave the batch applied.
  EXPECT_EQ(wrapping->state(), State::shown);
}

TEST(ForceCompletion, ACancelledBatchIsNeverAppliedAndOneBeingAppliedCannotBeCancelled) {
  host::RunMonitor monitor;
  auto cancelled = monitor.submit(batch_of(1, 2));
  auto kept = monitor.submit(batch_of(7, 1));
  // cancel() returns the state that holds after the call, so the caller learns from it whether the
  // cancel took effect.
  EXPECT_EQ(cancelled->cancel("too late"), State::refused);
  EXPECT_EQ(cancelled->refusal(), "too late");
  std::vector<uint32_t> applied;
  State during = State::queued;
  EXPECT_EQ(monitor.serve_requests([&](const std::vector<host::ForceRequest>& batch) {
    applied.push_back(batch.front().index);
    // Called from inside the callback, while this batch is being applied. serve_requests()
    // therefore must not hold a non-recursive lock that cancel() takks while the callback runs, or
    // this would deadlock.
    during = kept->cancel("too late");
    return host::ForceOutcome{"", 3};
  }), 1u);
  EXPECT_EQ(applied, std::vector<uint32_t>{7}) << "the cancelled batch was skipped";
  EXPECT_EQ(during, State::applying) << "the run loop had it";
  EXPECT_EQ(kept->state(), State::applied);
  EXPECT_EQ(cancelled->cancel("again"), State::refused);
  EXPECT_EQ(cancelled->refusal(), "too late") << "a final state does not change";
}

TEST(ForceCompletion, AFullQueueRefusesAWholeBatchAndTheStopEndsEveryWait) {
  host::RunMonitor monitor;
  std::vector<std::shared_ptr<host::ForceCompletion>> queued;
  // The limit counts batches, not single requests: each of these has 17 requests and takes one
  // place.
  for (std::size_t i = 0; i < host::RunMonitor::kMaxPendingRequests; ++i) queued.push_back(monitor.submit(batch_of(0, 17)));
  auto beyond = monitor.submit(batch_of(0, 17));
  EXPECT_EQ(beyond->state(), State::refused);
  EXPECT_EQ(beyond->refusal(), "too many force requests are waiting; try again");
  // The queued ones applied before the stop; one more queued after them.
  EXPECT_EQ(monitor.serve_requests([](const std::vector<host::ForceRequest>&) { return host::ForceOutcome{"", 9}; }),
            host::RunMonitor::kMaxPendingRequests);
  // Submitted after the serving pass, so nothing but the stop can end its wait.
  auto late = monitor.submit(batch_of(3, 1));
  const auto before = std::chrono::steady_clock::now();
  // The short sleep gives the main thread time to enter wait_until(), so the stop has to wake a
  // waiter and not just be found already made.
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    monitor.close_requests("plcctl is stopping");
  });
  EXPECT_EQ(late->wait_until(before + 10s), State::refused);
  EXPECT_EQ(late->refusal(), "plcctl is stopping");
  EXPECT_EQ(queued.front()->wait_until(before + 10s), State::applied) << "applied, and no sample will follow";
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  stopper.join();
  EXPECT_EQ(monitor.submit(batch_of(1, 1))->refusal(), "plcctl is stopping");
}

// Requesters, a run loop and a sampler at once: every batch reaches the run
// loop whole (its checksum, carried in its last request, agrees) and in its
// asker's order, and each asker's completion ends shown with a tick after
// its own registration, or refused for a full queue.
TEST(ForceCompletion, BatchesStayWholeAndEachCompletionEndsRightUnderLoad) {
  constexpr int kRequesters = 3, kBatchesEach = 150;
  host::RunMonitor monitor;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> tick{1};
  // One slot for each requester and a last one for the run loop, so no two threads write the same
  // string.
  std::vector<std::string> faults(kRequesters + 1);
  // Starts at -1 so that batch 0 counts as newer. The run loop alone reads and writes it.
  std::vector<int> last_seen(kRequesters, -1);
  std::thread sampler([&] {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      // The counter goes up before the sample is published, so the first sample has tick 2. A
      // registration that reads the counter may therefore see a tick whose sample is still on its
      // way, which is why only a later tick may show the batch.
      monitor.publish_sample(sample_for(tick.fetch_add(1) + 1));
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread run_loop([&] {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      monitor.serve_requests([&](const std::vector<host::ForceRequest>& batch) {
        uint32_t sum = 0;
        for (std::size_t k = 0; k + 1 < batch.size(); ++k) sum += batch[k].index;
        const host::ForceRequest& last = batch.back();
        // Undoes the packing of q * 100000 + j: 200149 is requester 2, batch 149.
        const int q = static_cast<int>(last.index / 100000), j = static_cast<int>(last.index % 100000);
        // The order of the tests matters: the number of bytes is checked before they are read, and
        // q is checked before it indexes last_seen in the next branch.
        if (batch.size() < 2 || last.bytes.size() != 2 || last.bytes[0] != (sum & 0xff) ||
            last.bytes[1] != batch.size() - 1 || q >= kRequesters) {
          faults[kRequesters] = "a batch arrived torn";
        } else if (j <= last_seen[q]) {
          faults[kRequesters] = "a requester's batches out of order";
        } else {
          // Gaps in j are accepted, because a batch refused for a full queue does not arrive here;
          // a repeated or smaller j is the fault.
          last_seen[q] = j;
        }
        return host::ForceOutcome{"", tick.load()};
      });
      // Waits for new requests for at most 1 ms, so the loop neither spins nor overlooks done.
      monitor.wait_for_requests(1ms);
    }
  });
  std::vector<std::thread> requesters;
  std::atomic<int> shown{0}, full{0};
  for (int q = 0; q < kRequesters; ++q) {
    requesters.emplace_back([&, q] {
      for (int j = 0; j < kBatchesEach && faults[q].empty(); ++j) {
        // Sizes run from 1 to 17: requester 2 with batch 5 gives 19 % 17 = 2, so 3 requests.
        const std::size_t n = 1 + static_cast<std::size_t>((q * 7 + j) % 17);
        std::vector<host::ForceRequest> batch;
        uint32_t sum = 0;
        for (std::size_t k = 0; k < n; ++k) {
          const uint32_t index = static_cast<uint32_t>(q * 1000 + j * 3 + k);
          sum += index;
          batch.push_back({host::ForceRequest::Kind::set, index, {1}, "t"});
        }
        // The checksum request: q and j in its index, the low byte of the sum and the number of
        // requests before it in its bytes. Requester 0, batch 1 has indexes 3 and 4, so this one
        // carries index 1 and the bytes 7 and 2.
        batch.push_back({host::ForceRequest::Kind::set, static_cast<uint32_t>(q * 100000 + j),
                         {static_cast<uint8_t>(sum & 0xff), static_cast<uint8_t>(n)}, "t"});
        auto c = monitor.submit(std::move(batch));
        const State s = c->wait_until(std::chrono::steady_clock::now() + 10s);
        if (s == State::shown) {
          // The snapshot may be newer than the sample that showed the batch, but not older. The
          // signed difference stays right across a wrap; 0 would mean the registration's own tick.
          if (static_cast<int32_t>(monitor.snapshot().sample.tick - c->registered_tick()) <= 0) {
            faults[q] = "shown before a later tick";
          }
          ++shown;
        } else if (s == State::refused && c->refusal().find("too many") == 0) {
          ++full;
        } else {
          faults[q] = "batch " + std::to_string(j) + " ended " + std::to_string(static_cast<int>(s));
        }
      }
    });
  }
  for (std::thread& t : requesters) t.join();
  // Set after the requesters have ended: they need the run loop to apply their batches and the
  // sampler to show them.
  done = true;
  sampler.join();
  run_loop.join();
  for (const std::string& f : faults) EXPECT_EQ(f, "");
  EXPECT_EQ(shown.load() + full.load(), kRequesters * kBatchesEach);
  // Refusals alone would satisfy the sum above, so at least one batch must have gone the whole
  // way.
  EXPECT_GT(shown.load(), 0);
}

}  // namespace
