// The run's shared state under load: a sampler, a run loop and readers and
// requesters on threads of their own. Every snapshot a reader takes must be
// whole (the sample's values are those of its tick, the log has no gap, the
// statistics are one read), and every force request is answered once, with
// the answer made for it. Bounded in iterations; each wait has a limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/run_monitor.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kValues = 16;
// Neighbouring ticks give clearly different values: tick 1 starts at 31 and tick 2 at 62. A sample
// mixed from two of them therefore does not match its own tick.
uint64_t value_for(uint32_t tick, std::size_t i) { return (tick * 31u + i) & 0xff; }

host::Sample sample_for(uint32_t tick) {
  host::Sample s;
  s.tick = tick;
  for (std::size_t i = 0; i < kValues; ++i) s.values.push_back(value_for(tick, i));
  return s;
}

// The index, the tick and the text all follow from k, so check() can rebuild any record from its
// number alone.
host::LogRecord record_for(uint32_t k) {
  return host::LogRecord{2, k, k * 7, k, 0, "record " + std::to_string(k)};
}

// Checks one snapshot against the data the writers made; empty when whole.
std::string check(const host::Snapshot& s) {
  if (s.samples > 0) {
    // The sampler publishes ticks 1, 2, 3 and so on, so the number of samples so far must equal
    // the tick of the newest one. With no sample yet there is nothing to compare.
    if (s.sample.tick != s.samples) return "sample " + std::to_string(s.samples) + " has tick " + std::to_string(s.sample.tick);
    if (s.sample.values.size() != kValues) return "a sample of the wrong size";
    for (std::size_t i = 0; i < kValues; ++i) {
      if (s.sample.values[i] != value_for(s.sample.tick, i)) return "values of another tick";
    }
  }
  if (s.log.size() > host::RunMonitor::kLogKept) return "more log records than kept";
  for (std::size_t i = 0; i < s.log.size(); ++i) {
    // The kept records are the newest ones: with 10 published and 4 kept, they are numbers 6 to 9.
    // A gap or a wrong order shows as a mismatch at that place.
    const uint64_t number = s.log_total - s.log.size() + i;  // 0-based
    const host::LogRecord expected = record_for(static_cast<uint32_t>(number));
    if (s.log[i].index != expected.index || s.log[i].text != expected.text || s.log[i].tick != expected.tick) {
      return "log record " + std::to_string(i) + " is not number " + std::to_string(number);
    }
  }
  // The run loop writes lost_ticks as three times cycles, so a pair taken from two different
  // writes breaks the ratio. Before the first write there are no statistics to check.
  if (s.cycle_stats && s.cycle_stats->lost_ticks != s.cycle_stats->cycles * 3) return "statistics torn";
  return {};
}

TEST(RunMonitor, SnapshotsStayWholeAndEveryRequestGetsItsOwnAnswerUnderLoad) {
  constexpr uint32_t kSamples = 4000;
  constexpr int kReaders = 2, kRequesters = 2, kRequestsEach = 300;
  host::RunMonitor monitor;
  std::atomic<bool> sampling_done{false}, requests_done{false};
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
    // The limit ends the loop even if a requester hangs, so that the test fails instead of
    // blocking forever.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (requesters_left.load() > 0 && std::chrono::steady_clock::now() < limit) {
      for (int i = 0; i < 3; ++i) monitor.publish_log(record_for(next_log++));
      PLC_CYCLE_STATS stats{};
      stats.cycles = next_log;
      stats.lost_ticks = next_log * 3;
      monitor.publish_cycle_stats(stats);
      // The answer repeats the index, the first byte and the asker's name, so one delivered to the
      // wrong future cannot match what that requester expects. The returned count is what is later
      // compared with the answers received.
      served += static_cast<int>(monitor.serve_requests([](const host::ForceRequest& r) {
        return "done " + std::to_string(r.index) + " " + std::to_string(r.bytes.at(0)) + " " + r.who;
      }));
      std::this_thread::sleep_for(100us);
    }
    // Comes after the loop, so a request still queued when the time limit ends the loop gets an
    // answer too.
    monitor.close_requests("stopping");
    requests_done = true;
  });

  // One slot for each thread, readers first. Each thread touches only its own slot and the main
  // thread reads them after the joins, so no lock is needed.
  std::vector<std::string> faults(kReaders + kRequesters);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      uint64_t seen = 0, log_seen = 0;
      for (int n = 0; n < 3000 && faults[r].empty(); ++n) {
        // Odd rounds take whatever is there; even rounds wait up to 5 ms for a sample newer than
        // the last one seen, so both ways of reading run against the writers.
        const host::Snapshot s = n % 2 ? monitor.snapshot() : monitor.wait_newer(seen, 5ms);
        std::string fault = check(s);
        if (fault.empty() && s.samples < seen) fault = "samples went back";
        if (fault.empty() && s.log_total < log_seen) fault = "the log went back";
        faults[r] = fault;
        seen = s.samples;
        log_seen = s.log_total;
        // A reader may stop early once the last sample has arrived, but not before it has gone
        // round a hundred times.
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
        // Each requester makes fewer than 1000 requests, so no index occurs twice: requester 0
        // uses 0 to 299 and requester 1 uses 1000 to 1299.
        request.index = static_cast<uint32_t>(q * 1000 + j);
        request.bytes = {static_cast<uint8_t>(j & 0xff)};
        request.who = "requester" + std::to_string(q);
        std::future<std::string> answer = monitor.request_force(request);
        if (answer.wait_for(10s) != std::future_status::ready) {
          fault = "request " + std::to_string(request.index) + " was never answered";
          break;
        }
        const std::string text = answer.get();
        if (text == "done " + std::to_string(request.index) + " " + std::to_string(j & 0xff) + " " + request.who) {
          ++answered;
        } else if (text.find("too many force requests") == 0) {
          // Refusal by a full queue is a proper answer under load; it is counted apart because the
          // run loop never served it.
          ++refused_full;
        } else {
          fault = "request " + std::to_string(request.index) + " got '" + text + "'";
        }
      }
      // Reached after a fault as well, since a fault only leaves the loop. Without it the run loop
      // would go on until its time limit.
      --requesters_left;
    });
  }
  for (std::thread& t : threads) t.join();
  sampler.join();
  run_loop.join();
  for (const std::string& f : faults) EXPECT_EQ(f, "");
  // Every request ended in exactly one of the two ways.
  EXPECT_EQ(answered.load() + refused_full.load(), kRequesters * kRequestsEach);
  EXPECT_EQ(served.load(), answered.load()) << "each served request was answered to its asker";
  EXPECT_EQ(check(monitor.snapshot()), "");
  EXPECT_EQ(monitor.snapshot().samples, kSamples);
}

TEST(RunMonitor, AFullQueueAndAClosedRunAnswerAtOnce) {
  host::RunMonitor monitor;
  std::vector<std::future<std::string>> pending;
  for (std::size_t i = 0; i < host::RunMonitor::kMaxPendingRequests; ++i) {
    pending.push_back(monitor.request_force({host::ForceRequest::Kind::set, static_cast<uint32_t>(i), {1}, "t"}));
  }
  // The queue now holds its maximum, so this one is refused on the spot and its future is ready
  // without any run loop.
  auto beyond = monitor.request_force({host::ForceRequest::Kind::release_all, 0, {}, "t"});
  ASSERT_EQ(beyond.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(beyond.get(), "too many force requests are waiting; try again");
  EXPECT_EQ(pending.front().wait_for(0s), std::future_status::timeout) << "queued ones wait for the run loop";

  // The run loop serves them in order.
  std::vector<uint32_t> order;
  EXPECT_EQ(monitor.serve_requests([&](const host::ForceRequest& r) {
    order.push_back(r.index);
    // An empty text is a valid answer too and still completes the future.
    return std::string();
  }), host::RunMonitor::kMaxPendingRequests);
  // The indexes were given in the order of asking, so position i must hold i.
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(pending.back().get(), "");

  auto waiting = monitor.request_force({host::ForceRequest::Kind::release, 3, {}, "t"});
  EXPECT_FALSE(monitor.stopping());
  // The reason given here answers the request still queued as well as those made afterwards.
  monitor.close_requests("plcctl is stopping");
  EXPECT_TRUE(monitor.stopping());
  EXPECT_EQ(waiting.get(), "plcctl is stopping") << "queued when the run stopped";
  EXPECT_EQ(monitor.request_force({}).get(), "plcctl is stopping") << "asked after the stop";
  // A reader waiting for a newer sample is let go by the stop.
  const auto before = std::chrono::steady_clock::now();
  // No sample was ever published, so without the stop this would wait the full 10 seconds; the
  // 5-second bound tells the two apart.
  EXPECT_EQ(monitor.wait_newer(0, 10s).samples, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace

namespace {

// The count per level follows the records' own indexes, so records the log
// reader lost, or that fell out of the kept window, still count.
TEST(RunMonitor, CountsTheLogPerLevelByTheRecordsIndexes) {
  host::RunMonitor monitor;
  const struct {
    uint8_t level;
    uint32_t index;
  } records[] = {{2, 0}, {2, 1}, {0, 0}, {2, 7}, {3, 4}, {9, 100}};
  // Each level counts its highest index plus one: level 2 ends at 7 and gives 8, although only
  // three records arrived; level 3 gives 5 from a single record.
  for (const auto& r : records) monitor.publish_log(host::LogRecord{r.level, r.index, 0, 0, 0, "x"});
  // Five more than the log keeps, so the records above and the first of these have left the window
  // by the time the counts are read.
  for (uint32_t k = 0; k < host::RunMonitor::kLogKept + 5; ++k) {
    monitor.publish_log(host::LogRecord{1, k, 0, 0, 0, "filler"});
  }
  const host::Snapshot s = monitor.snapshot();
  EXPECT_EQ(s.log_counts, (std::array<uint64_t, 4>{1, host::RunMonitor::kLogKept + 5, 8, 5}))
      << "level 2 after its gap counts 8; a level beyond 3 counts nowhere";
}

}  // namespace
