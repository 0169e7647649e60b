// The Python evaluation exchange: the block step on a cycle driven by the
// test, PythonIterator on host threads, the request queue's order and
// bounds, answer lengths, the lock held by the host, and release at stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/cells.h"
#include "platform/platform.h"
#include "python_bridge/py_ext.h"
#include "tests/shipped_app_support.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

void set_string(PLC_STRING_CELL& cell, const std::string& text) {
  std::memset(&cell.value, 0, sizeof cell.value);
  cell.value.len = static_cast<int8_t>(text.size());
  std::memcpy(cell.value.body, text.data(), text.size());
}
std::string text_of(const PLC_STRING_CELL& cell) {
  const int n = plc::load(const_cast<int8_t&>(cell.value.len));
  return std::string(reinterpret_cast<const char*>(cell.value.body), static_cast<std::size_t>(n < 0 ? 0 : n));
}
int32_t phase(PYTHON_EVAL& b) { return plc::load(b.PHASE.value); }

using plctest::wait_for;

// The host's one Python thread: runs the calls posted to it in order, as a
// host's loop makes them. The bridge belongs to the thread that holds a
// text, so a test's calls in sequence come from this one thread.
class HostThread {
 public:
  HostThread() : thread_([this] { run(); }) {}
  ~HostThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> call;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
        if (calls_.empty()) return;
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      call();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> calls_;
  bool stopping_ = false;
  std::thread thread_;
};

// One PythonIterator call, on the given host thread or, without one, on a
// thread of its own: the call that hands in an answer goes on to wait for
// the next request.
class HostCall {
 public:
  explicit HostCall(const char* answer, HostThread* on = nullptr)
      : answer_(answer ? answer : ""), null_(answer == nullptr) {
    auto call = [this] {
      const char* text = PythonIterator(null_ ? nullptr : answer_.c_str(), &identity_);
      if (text != nullptr) text_ = text;
      returned_null_ = text == nullptr;
      done_.store(true);
    };
    if (on != nullptr) {
      on->post(call);
    } else {
      thread_ = std::thread(call);
    }
  }
  ~HostCall() { finish(); }
  bool done() const { return done_.load(); }
  // Returns once the call has returned. A call still waiting after a few
  // seconds is a failure: the bridge is closed to release it, so that a
  // fault never hangs the suite.
  void finish() {
    if (!finished_ && !wait_for([this] { return done(); })) {
      ADD_FAILURE() << "PythonIterator did not return";
      __cleanup_py_ext();
      wait_for([this] { return done(); });
    }
    finished_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& text() const { return text_; }
  bool returned_null() const { return returned_null_; }
  void* identity() const { return identity_; }

 private:
  std::string answer_;
  bool null_;
  std::string text_;
  void* identity_ = nullptr;
  bool returned_null_ = false;
  bool finished_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The bridge with its two semaphores, and cycles run on the test's thread:
// try-lock, the blocks, publish.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_lock_ = python_sem;
    saved_wake_ = python_wait_sem;
    python_sem = plat::semaphore_create(1, 1);
    python_wait_sem = plat::semaphore_create(0, 1);
    __init_py_ext(0, nullptr);
  }
  void TearDown() override {
    // Releases any host thread still waiting; HostCall destructors join.
    __cleanup_py_ext();
    for (auto& call : calls_) call->finish();
    calls_.clear();
    host_thread_.reset();
    plat::close(python_sem);
    plat::close(python_wait_sem);
    python_sem = saved_lock_;
    python_wait_sem = saved_wake_;
  }
  // A cycle that holds the Python lock. A host thread may still hold it for
  // a moment after its last step; a real cycle would then leave the exchange
  // for the next cycle, so here the attempt is simply made again.
  void cycle(const std::vector<std::function<void()>>& bodies) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (__retrieve_py_ext() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the Python lock stayed taken";
        return;
      }
      std::this_thread::sleep_for(100us);
    }
    for (const auto& body : bodies) body();
    __publish_py_ext();
  }
  // A cycle as the cycle thread runs it, whoever holds the lock.
  void raw_cycle(const std::vector<std::function<void()>>& bodies) {
    __retrieve_py_ext();
    for (const auto& body : bodies) body();
    __publish_py_ext();
  }
  // A call of the host's Python thread.
  HostCall& host(const char* answer) {
    calls_.push_back(std::make_unique<HostCall>(answer, host_thread_.get()));
    return *calls_.back();
  }
  // A call from another thread, one of its own.
  HostCall& other_thread(const char* answer) {
    calls_.push_back(std::make_unique<HostCall>(answer));
    return *calls_.back();
  }
  static PYTHON_EVAL fresh(const std::string& source) {
    PYTHON_EVAL b;
    std::memset(&b, 0, sizeof b);
    PYTHON_EVAL_init__(&b, 0);
    set_string(b.SOURCE, source);
    return b;
  }

  std::unique_ptr<HostThread> host_thread_ = std::make_unique<HostThread>();
  std::vector<std::unique_ptr<HostCall>> calls_;
  PLC_HANDLE saved_lock_ = nullptr, saved_wake_ = nullptr;
};

TEST_F(Bridge, OneShotRoundTrip) {
  PYTHON_EVAL b = fresh("6*7");
  auto run = [&] { PYTHON_EVAL_body__(&b); };
  b.TRIGGER.value = 1;
  cycle({run});
  EXPECT_EQ(phase(b), 1) << "queued in the cycle of the rising edge";
  EXPECT_EQ(b.ARMED.value, 1);
  EXPECT_EQ(text_of(b.XFER), "6*7");

  HostCall& take = host(nullptr);
  take.finish();
  EXPECT_EQ(take.text(), "6*7");
  EXPECT_EQ(take.identity(), &b);
  EXPECT_EQ(phase(b), 2);

  // A second rising edge before the answer is ignored.
  set_string(b.SOURCE, "1+1");
  b.TRIGGER.value = 0;
  cycle({run});
  b.TRIGGER.value = 1;
  cycle({run});
  EXPECT_EQ(text_of(b.LATCH), "6*7");
  EXPECT_EQ(phase(b), 2);
  EXPECT_EQ(b.DONE.value, 0);

  HostCall& answer = host("42");
  ASSERT_TRUE(wait_for([&] { return phase(b) == 3; }));
  EXPECT_FALSE(answer.done()) << "then it waits for the next request";
  cycle({run});
  EXPECT_EQ(b.DONE.value, 1);
  EXPECT_EQ(text_of(b.ANSWER), "42");
  EXPECT_EQ(phase(b), 0);
  EXPECT_EQ(b.ARMED.value, 0);
  cycle({run});
  EXPECT_EQ(b.DONE.value, 1) << "DONE stays while TRIGGER stays TRUE";
  EXPECT_EQ(phase(b), 0) << "no request without a new edge";
  b.TRIGGER.value = 0;
  cycle({run});
  EXPECT_EQ(b.DONE.value, 0);
  EXPECT_FALSE(answer.done());
}

TEST_F(Bridge, PollingBlockKeepsOneRequestInFlight) {
  PYTHON_POLL b = fresh("t1");
  auto run = [&] { PYTHON_POLL_body__(&b); };
  b.TRIGGER.value = 1;
  cycle({run});
  ASSERT_EQ(phase(b), 1);
  HostCall& first = host(nullptr);
  first.finish();
  EXPECT_EQ(first.text(), "t1");
  set_string(b.SOURCE, "t2");
  cycle({run});
  EXPECT_EQ(b.ARMED.value, 1) << "re-armed with a fresh copy";
  EXPECT_EQ(text_of(b.LATCH), "t2");
  EXPECT_EQ(phase(b), 2) << "still one in flight";
  set_string(b.SOURCE, "t3");
  cycle({run});
  EXPECT_EQ(text_of(b.LATCH), "t2") << "armed once until queued";

  HostCall& second = host("a1");
  ASSERT_TRUE(wait_for([&] { return phase(b) == 3; }));
  cycle({run});
  EXPECT_EQ(b.DONE.value, 1);
  EXPECT_EQ(text_of(b.ANSWER), "a1");
  second.finish();
  EXPECT_EQ(second.text(), "t2") << "queued in the same call that collected";
  cycle({run});
  EXPECT_EQ(b.DONE.value, 0) << "cleared in the next call that collects nothing";
  EXPECT_EQ(text_of(b.LATCH), "t3") << "re-armed in the call after queueing";
  b.TRIGGER.value = 0;
  cycle({run});
  EXPECT_EQ(b.ARMED.value, 1) << "an armed request outlives TRIGGER";
  EXPECT_EQ(b.DONE.value, 0);
}

TEST_F(Bridge, AnswerLengths) {
  struct Row {
    const char* what;
    bool null;
    std::size_t length;
    std::size_t arrives;
  } const rows[] = {
      {"empty", false, 0, 0},          {"short", false, 5, 5},          {"exactly 126", false, 126, 126},
      {"127 is cut", false, 127, 126}, {"300 is cut", false, 300, 126}, {"null", true, 0, 0},
  };
  PYTHON_EVAL b = fresh("q");
  auto run = [&] { PYTHON_EVAL_body__(&b); };
  // Each call that answers goes on to wait; the next row's request is what
  // it returns.
  HostCall* pending = &host(nullptr);
  for (const Row& r : rows) {
    b = fresh("q");
    std::memset(&b.ANSWER.value, 'z', sizeof b.ANSWER.value);  // a whole copy shows
    b.TRIGGER.value = 1;
    cycle({run});
    pending->finish();
    ASSERT_EQ(pending->text(), "q") << r.what;
    std::string answer;
    for (std::size_t i = 0; i < r.length; ++i) answer += static_cast<char>('A' + i % 26);
    pending = &host(r.null ? nullptr : answer.c_str());
    ASSERT_TRUE(wait_for([&] { return phase(b) == 3; })) << r.what;
    cycle({run});
    IEC_STRING expected{};
    expected.len = static_cast<int8_t>(r.arrives);
    std::memcpy(expected.body, answer.data(), r.arrives);
    EXPECT_EQ(std::memcmp(&b.ANSWER.value, &expected, sizeof expected), 0) << r.what;
    EXPECT_EQ(b.DONE.value, 1) << r.what;
  }
}

TEST_F(Bridge, LongestTextIsHandedTerminatedWithTheBlockUntouched) {
  PYTHON_EVAL b = fresh(std::string(126, 'a'));
  b.XFER.flags = PLC_FLAG_RETAIN;
  b.LATCH.flags = PLC_FLAG_RETAIN;
  b.TRIGGER.value = 1;
  cycle({[&] { PYTHON_EVAL_body__(&b); }});
  ASSERT_EQ(phase(b), 1);
  PYTHON_EVAL before;
  std::memcpy(&before, &b, sizeof b);  // padding included
  before.PHASE.value = 2;  // the one thing the host changes
  // Raw, so that the pointer and the zero byte after 126 characters show.
  void* identity = nullptr;
  const char* text = PythonIterator(nullptr, &identity);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::strlen(text), 126u);
  EXPECT_EQ(std::string(text), std::string(126, 'a'));
  EXPECT_EQ(identity, &b);
  EXPECT_EQ(std::memcmp(&before, &b, sizeof b), 0) << "flags bytes and the cells after XFER unchanged";
  EXPECT_EQ(b.XFER.flags, PLC_FLAG_RETAIN);
}

TEST_F(Bridge, TwoBlocksQueuedInOneCycleAreServedInOrder) {
  PYTHON_EVAL a = fresh("a");
  PYTHON_EVAL b = fresh("b");
  auto run_both = [&] {
    PYTHON_EVAL_body__(&a);
    PYTHON_EVAL_body__(&b);
  };
  a.TRIGGER.value = b.TRIGGER.value = 1;
  cycle({run_both});
  EXPECT_EQ(phase(a), 1);
  EXPECT_EQ(phase(b), 1);
  HostCall& first = host(nullptr);
  first.finish();
  EXPECT_EQ(first.text(), "a");
  EXPECT_EQ(first.identity(), &a);
  HostCall& second = host("ra");
  second.finish();  // b is already queued: no wait
  EXPECT_EQ(second.text(), "b");
  EXPECT_EQ(second.identity(), &b);
  EXPECT_EQ(phase(a), 3);
  host("rb");
  ASSERT_TRUE(wait_for([&] { return phase(b) == 3; }));
  cycle({run_both});
  EXPECT_EQ(text_of(a.ANSWER), "ra");
  EXPECT_EQ(text_of(b.ANSWER), "rb");
  EXPECT_EQ(a.DONE.value + b.DONE.value, 2);
}

TEST_F(Bridge, BlocksBeyondTheQueueWaitArmedAndAreServedLater) {
  constexpr int kBlocks = static_cast<int>(plc::py::kEvalQueueSize) + 6;
  std::vector<PYTHON_EVAL> blocks(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    blocks[i] = fresh("b" + std::to_string(i));
    blocks[i].TRIGGER.value = 1;
  }
  auto run_all = [&] {
    for (PYTHON_EVAL& b : blocks) PYTHON_EVAL_body__(&b);
  };
  cycle({run_all});
  for (int i = 0; i < kBlocks; ++i) {
    EXPECT_EQ(phase(blocks[i]), i < static_cast<int>(plc::py::kEvalQueueSize) ? 1 : 0) << i;
    EXPECT_EQ(blocks[i].ARMED.value, 1) << "armed either way: " << i;
  }
  // A host loop answers every text with itself reversed, recording the order.
  std::vector<std::string> served;
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    std::string answer;
    const char* text = PythonIterator(nullptr, nullptr);
    while (text != nullptr) {
      served.emplace_back(text);
      answer.assign(served.back().rbegin(), served.back().rend());
      text = PythonIterator(answer.c_str(), nullptr);
    }
  });
  int collected = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (collected < kBlocks && std::chrono::steady_clock::now() < deadline) {
    cycle({run_all});
    collected = 0;
    for (PYTHON_EVAL& b : blocks) collected += b.DONE.value;
    std::this_thread::sleep_for(100us);
  }
  __cleanup_py_ext();
  loop.join();
  EXPECT_EQ(collected, kBlocks);
  ASSERT_EQ(served.size(), static_cast<std::size_t>(kBlocks));
  for (int i = 0; i < kBlocks; ++i) {
    const std::string source = "b" + std::to_string(i);
    EXPECT_EQ(served[i], source) << "served in the order requested";
    EXPECT_EQ(text_of(blocks[i].ANSWER), std::string(source.rbegin(), source.rend()));
  }
}

// More polling blocks than the queue holds, each asking without pause: every
// one is answered, again and again, and between two answers to one block
// the host serves a bounded number of others, however many there are: a
// full queue ahead of it and its turn among the waiting blocks, with room
// for a round that begins while the host is still serving the last one.
TEST_F(Bridge, EveryPollingBlockIsServedWhateverTheirCount) {
  for (const int count : {static_cast<int>(plc::py::kEvalQueueSize) + 1, 200}) {
    SCOPED_TRACE(testing::Message() << count << " polling blocks");
    __init_py_ext(0, nullptr);
    std::vector<PYTHON_POLL> blocks(count);
    for (int i = 0; i < count; ++i) {
      blocks[i] = fresh("p" + std::to_string(i));
      blocks[i].TRIGGER.value = 1;
    }
    std::vector<int> served;  // block numbers in the order the host got their texts
    std::thread loop([&] {
      const char* text = PythonIterator(nullptr, nullptr);
      while (text != nullptr) {
        served.push_back(std::atoi(text + 1));
        text = PythonIterator(text, nullptr);  // the answer: the text itself
      }
    });
    constexpr int kAnswersEach = 3;
    std::vector<int> answers(count, 0);
    int least = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (least < kAnswersEach && std::chrono::steady_clock::now() < deadline) {
      cycle({[&] {
        for (int i = 0; i < count; ++i) {
          PYTHON_POLL_body__(&blocks[i]);
          if (blocks[i].DONE.value != 0) {
            ++answers[i];
            EXPECT_EQ(text_of(blocks[i].ANSWER), "p" + std::to_string(i)) << "its own answer";
          }
        }
      }});
      least = *std::min_element(answers.begin(), answers.end());
      std::this_thread::sleep_for(50us);
    }
    __cleanup_py_ext();
    loop.join();
    EXPECT_GE(least, kAnswersEach) << "block " << (std::min_element(answers.begin(), answers.end()) - answers.begin())
                                   << " starved";
    // The longest run of other blocks' texts before a block's next one.
    std::vector<long> last(count, -1);
    long longest = 0;
    for (long k = 0; k < static_cast<long>(served.size()); ++k) {
      longest = std::max(longest, k - last[served[k]] - 1);
      last[served[k]] = k;
    }
    EXPECT_LE(longest, 3L * count + static_cast<long>(plc::py::kEvalQueueSize))
        << "the longest wait, in texts served to other blocks";
  }
}

// PythonIterator serves one host thread. A second one calling at the same
// time is refused at once with null, and that is logged once; the first
// thread's answers still reach their own blocks.
TEST_F(Bridge, ASecondHostThreadIsRefusedAtOnceAndLoggedOnce) {
  PYTHON_EVAL a = fresh("A"), b = fresh("B");
  HostCall& first = host(nullptr);  // waits for a request
  std::this_thread::sleep_for(30ms);
  ASSERT_FALSE(first.done());
  const uint32_t logged = GetLogCount(PLC_LOG_LEVEL_CRITICAL);
  HostCall& second = other_thread("an answer for nobody");
  EXPECT_TRUE(wait_for([&] { return second.done(); }, 2s)) << "refused at once";
  EXPECT_TRUE(second.returned_null());
  EXPECT_EQ(GetLogCount(PLC_LOG_LEVEL_CRITICAL), logged + 1) << "the refusal is logged";
  HostCall& third = other_thread(nullptr);
  EXPECT_TRUE(wait_for([&] { return third.done(); }, 2s));
  EXPECT_TRUE(third.returned_null());
  EXPECT_EQ(GetLogCount(PLC_LOG_LEVEL_CRITICAL), logged + 1) << "once";

  // The first thread goes on serving, each answer to its own block.
  a.TRIGGER.value = 1;
  b.TRIGGER.value = 1;
  cycle({[&] { PYTHON_EVAL_body__(&a); }, [&] { PYTHON_EVAL_body__(&b); }});
  first.finish();
  EXPECT_EQ(first.text(), "A");
  HostCall& answer_a = host("answer A");
  ASSERT_TRUE(wait_for([&] { return answer_a.done(); }));
  EXPECT_EQ(answer_a.text(), "B");
  HostCall& answer_b = host("answer B");
  std::this_thread::sleep_for(10ms);
  cycle({[&] { PYTHON_EVAL_body__(&a); }, [&] { PYTHON_EVAL_body__(&b); }});
  EXPECT_EQ(text_of(a.ANSWER), "answer A");
  EXPECT_EQ(text_of(b.ANSWER), "answer B");
  (void)answer_b;
}

// Between a host thread's calls the bridge is still that thread's: it holds
// a text it has not answered. Another thread that calls then (with a null
// answer, as a host loop begins) is refused at once and logged once; it
// neither answers A for thread 1 nor takes B's text, and thread 1's answer
// lands in A.
TEST_F(Bridge, AnotherThreadBetweenTheHostsCallsIsRefusedAndTheAnswerLandsInItsBlock) {
  PYTHON_EVAL a = fresh("A"), b = fresh("B");
  a.TRIGGER.value = 1;
  b.TRIGGER.value = 1;
  cycle({[&] { PYTHON_EVAL_body__(&a); }, [&] { PYTHON_EVAL_body__(&b); }});
  HostCall& take_a = host(nullptr);
  take_a.finish();
  ASSERT_EQ(take_a.text(), "A");
  ASSERT_EQ(take_a.identity(), &a);

  const uint32_t logged = GetLogCount(PLC_LOG_LEVEL_CRITICAL);
  for (int i = 0; i < 2; ++i) {
    HostCall& intruder = other_thread(nullptr);
    ASSERT_TRUE(wait_for([&] { return intruder.done(); }, 2s)) << "refused at once";
    EXPECT_TRUE(intruder.returned_null());
    EXPECT_TRUE(intruder.text().empty());
  }
  EXPECT_EQ(GetLogCount(PLC_LOG_LEVEL_CRITICAL), logged + 1) << "logged once";
  EXPECT_EQ(phase(a), 2) << "A is still the host's, unanswered";
  EXPECT_EQ(phase(b), 1) << "B is still queued";

  HostCall& answer_a = host("answer A");
  ASSERT_TRUE(wait_for([&] { return answer_a.done(); }));
  EXPECT_EQ(answer_a.text(), "B") << "thread 1's next text is B's";
  EXPECT_EQ(answer_a.identity(), &b);
  cycle({[&] { PYTHON_EVAL_body__(&a); }, [&] { PYTHON_EVAL_body__(&b); }});
  EXPECT_EQ(text_of(a.ANSWER), "answer A");
  EXPECT_EQ(a.DONE.value, 1);
  EXPECT_EQ(phase(b), 2);

  // Once thread 1 has answered B and waits again, the bridge holds no text
  // of its: it may be another thread's from then on, as after a host's end.
  HostCall& answer_b = host("answer B");
  std::this_thread::sleep_for(10ms);
  cycle({[&] { PYTHON_EVAL_body__(&a); }, [&] { PYTHON_EVAL_body__(&b); }});
  EXPECT_EQ(text_of(b.ANSWER), "answer B");
  (void)answer_b;
}

TEST_F(Bridge, HostHoldingTheLockDefersTheExchangeButNotTheEdge) {
  PYTHON_EVAL b = fresh("late");
  auto run = [&] { PYTHON_EVAL_body__(&b); };
  ASSERT_EQ(LockPython(), 0);
  b.TRIGGER.value = 1;
  raw_cycle({run});
  EXPECT_EQ(plc::py::python_state() & plc::py::kLockHeld, 0);
  EXPECT_EQ(b.ARMED.value, 1) << "the edge is latched";
  EXPECT_EQ(text_of(b.LATCH), "late");
  EXPECT_EQ(phase(b), 0) << "not queued without the lock";
  b.TRIGGER.value = 0;
  raw_cycle({run});
  EXPECT_EQ(UnLockPython(), 1) << "the cycle left the host's lock alone";
  cycle({run});
  EXPECT_EQ(phase(b), 1) << "queued in the first cycle that holds the lock";
  EXPECT_EQ(text_of(b.XFER), "late");

  // An answer waiting while the host holds the lock stays uncollected.
  HostCall& take = host(nullptr);
  take.finish();
  host("done");
  ASSERT_TRUE(wait_for([&] { return phase(b) == 3; }));
  ASSERT_TRUE(wait_for([&] { return TryLockPython() == 1; })) << "the host call is waiting, unlocked";
  b.TRIGGER.value = 1;
  raw_cycle({run});
  EXPECT_EQ(phase(b), 3);
  EXPECT_EQ(b.DONE.value, 0);
  EXPECT_EQ(b.ANSWER.value.len, 0);
  UnLockPython();
  cycle({run});
  EXPECT_EQ(b.DONE.value, 1);
  EXPECT_EQ(text_of(b.ANSWER), "done");
}

TEST_F(Bridge, AnswerWithNoBlockTakenIsIgnored) {
  PYTHON_EVAL b = fresh("src");
  b.TRIGGER.value = 1;
  // Nothing queued: the answer is dropped and the call waits for a request.
  HostCall& stray = host("stray answer");
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(stray.done());
  cycle({[&] { PYTHON_EVAL_body__(&b); }});
  stray.finish();
  EXPECT_EQ(stray.text(), "src");
  EXPECT_EQ(text_of(b.XFER), "src") << "XFER keeps the text, not the stray answer";
  EXPECT_EQ(phase(b), 2);
}

TEST_F(Bridge, ForcedCellsAreNotWritten) {
  PYTHON_EVAL b = fresh("f");
  auto run = [&] { PYTHON_EVAL_body__(&b); };
  b.TRIGGER.value = 1;
  cycle({run});
  host(nullptr).finish();
  set_string(b.XFER, "forced");
  b.XFER.flags |= PLC_FLAG_FORCED;
  set_string(b.ANSWER, "kept");
  b.ANSWER.flags |= PLC_FLAG_FORCED;
  host("the host's answer");
  ASSERT_TRUE(wait_for([&] { return phase(b) == 3; }));
  EXPECT_EQ(text_of(b.XFER), "forced") << "a forced XFER keeps its whole forced value";
  cycle({run});
  EXPECT_EQ(text_of(b.ANSWER), "kept");
  EXPECT_EQ(b.DONE.value, 1);
  EXPECT_EQ(phase(b), 0);
}

TEST_F(Bridge, GearFiresWhileUnansweredAreIgnored) {
  PYTHON_GEAR g;
  std::memset(&g, 0, sizeof g);
  PYTHON_GEAR_init__(&g, 0);
  g.PERIOD.value = 2;
  g.TRIGGER.value = 1;
  set_string(g.SOURCE, "g1");
  auto run = [&] { PYTHON_GEAR_body__(&g); };
  cycle({run});
  EXPECT_EQ(phase(g.EVALUATOR), 0);
  cycle({run});
  EXPECT_EQ(g.FIRE.value, 1);
  ASSERT_EQ(phase(g.EVALUATOR), 1) << "the second execution fires and queues";
  HostCall& take = host(nullptr);
  take.finish();
  EXPECT_EQ(take.text(), "g1");
  EXPECT_EQ(take.identity(), &g.EVALUATOR) << "the inner evaluator is the requesting block";
  set_string(g.SOURCE, "g2");
  for (int i = 0; i < 4; ++i) cycle({run});  // two more FIREs, both unanswered
  EXPECT_EQ(text_of(g.EVALUATOR.LATCH), "g1") << "edges ignored until the answer";
  EXPECT_EQ(phase(g.EVALUATOR), 2);
  HostCall& answer = host("a1");
  ASSERT_TRUE(wait_for([&] { return phase(g.EVALUATOR) == 3; }));
  cycle({run});  // execution 7: no FIRE, the answer is collected
  EXPECT_EQ(g.FIRE.value, 0);
  EXPECT_EQ(g.DONE.value, 1) << "TRUE in the execution that collects";
  EXPECT_EQ(text_of(g.ANSWER), "a1");
  cycle({run});  // execution 8: FIRE, a new request with the new text
  EXPECT_EQ(g.DONE.value, 0) << "dropped as the next request is queued";
  answer.finish();  // the waiting host call takes it
  EXPECT_EQ(answer.text(), "g2");
  EXPECT_EQ(phase(g.EVALUATOR), 2);
}

TEST_F(Bridge, StaleQueueEntryIsSkipped) {
  // A block initialised again while queued: the host passes over it and
  // serves the next one.
  PYTHON_EVAL a = fresh("a");
  PYTHON_EVAL b = fresh("b");
  a.TRIGGER.value = b.TRIGGER.value = 1;
  cycle({[&] {
    PYTHON_EVAL_body__(&a);
    PYTHON_EVAL_body__(&b);
  }});
  PYTHON_EVAL_init__(&a, 0);
  HostCall& take = host(nullptr);
  take.finish();
  EXPECT_EQ(take.text(), "b");
  EXPECT_EQ(take.identity(), &b);
}

// A cycle thread and a host thread at full speed: six blocks, each request a
// number the block made, each answer that number doubled; every collected
// answer is checked against the request it belongs to.
TEST_F(Bridge, StressEveryAnswerMatchesItsRequest) {
  constexpr int kBlocks = 6;
  constexpr int kRequestsPerBlock = 300;
  struct Driven {
    PYTHON_EVAL block;
    bool poll;
    int sent = 0;      // requests armed by the test
    int answered = 0;  // answers collected and checked
    int errors = 0;
    std::string last_answer;
  };
  std::vector<Driven> driven(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    driven[i].block = fresh("");
    driven[i].poll = i % 3 == 2;
  }
  auto number_text = [](int block, int n) { return std::to_string(block * 100000 + n); };

  std::atomic<int> host_texts{0};
  std::thread host_thread([&] {
    std::string answer;
    const char* text = PythonIterator(nullptr, nullptr);
    while (text != nullptr) {
      host_texts.fetch_add(1);
      answer = std::to_string(2 * std::stoll(text));
      text = PythonIterator(answer.c_str(), nullptr);
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool all_done = false;
  while (!all_done && std::chrono::steady_clock::now() < deadline) {
    __retrieve_py_ext();
    all_done = true;
    for (int i = 0; i < kBlocks; ++i) {
      Driven& d = driven[i];
      PYTHON_EVAL& b = d.block;
      const std::string answer = text_of(b.ANSWER);
      if (b.DONE.value != 0 && answer != d.last_answer) {
        // Answers come back in order: the next expected number, doubled.
        if (answer != std::to_string(2 * std::stoll(number_text(i, d.answered)))) ++d.errors;
        d.last_answer = answer;
        ++d.answered;
      }
      if (d.poll) {
        // With TRIGGER TRUE an unarmed polling block latches SOURCE in this
        // call: SOURCE carries the number of that next request.
        b.TRIGGER.value = d.sent < kRequestsPerBlock ? 1 : 0;
        const bool latches = b.TRIGGER.value != 0 && b.ARMED.value == 0;
        if (latches) set_string(b.SOURCE, number_text(i, d.sent++));
        PYTHON_POLL_body__(&b);
      } else {
        // One-shot: drop TRIGGER once answered, raise it for the next.
        if (b.TRIGGER.value != 0 && b.DONE.value != 0) {
          b.TRIGGER.value = 0;
        } else if (b.TRIGGER.value == 0 && d.sent < kRequestsPerBlock) {
          set_string(b.SOURCE, number_text(i, d.sent++));
          b.TRIGGER.value = 1;
        }
        PYTHON_EVAL_body__(&b);
      }
      if (d.answered < d.sent || d.sent < kRequestsPerBlock) all_done = false;
    }
    __publish_py_ext();
    std::this_thread::yield();
  }
  __cleanup_py_ext();
  host_thread.join();
  int total = 0;
  for (int i = 0; i < kBlocks; ++i) {
    EXPECT_EQ(driven[i].errors, 0) << "block " << i;
    EXPECT_EQ(driven[i].answered, kRequestsPerBlock) << "block " << i;
    total += driven[i].answered;
  }
  EXPECT_EQ(host_texts.load(), total) << "every text the host saw was collected once";
}

TEST(BridgeWithoutObjects, PythonIteratorReturnsNullAtOnce) {
  // Open, but its lock never created (or already closed): the host loop
  // ends instead of touching the queue unguarded.
  const PLC_HANDLE saved_lock = python_sem, saved_wake = python_wait_sem;
  python_sem = python_wait_sem = nullptr;
  __init_py_ext(0, nullptr);
  EXPECT_EQ(plc::py::python_state() & plc::py::kClosed, 0);
  EXPECT_EQ(PythonIterator(nullptr, nullptr), nullptr);
  EXPECT_EQ(__retrieve_py_ext(), 0) << "a cycle without the lock";
  python_sem = saved_lock;
  python_wait_sem = saved_wake;
}

// ---- With the real lifecycle ---------------------------------------------------

class BridgeLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ticktime_ = common_ticktime__;
    common_ticktime__ = 1000000;
  }
  void TearDown() override {
    common_ticktime__ = saved_ticktime_;
    plctest::clear_application();
  }
  uint64_t saved_ticktime_ = 0;
};

TEST_F(BridgeLifecycle, StopReleasesAWaitingHostAndLaterCallsReturnNullAtOnce) {
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    HostCall waiting(nullptr);
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(waiting.done()) << "no block requests anything: the host waits";
    EXPECT_NE(stopPLC(), 0);
    ASSERT_TRUE(wait_for([&] { return waiting.done(); })) << "released by stopPLC";
    waiting.finish();
    EXPECT_TRUE(waiting.returned_null());
    for (int i = 0; i < 3; ++i) {
      const auto before = std::chrono::steady_clock::now();
      EXPECT_EQ(PythonIterator("late", nullptr), nullptr);
      EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "at once";
    }
    EXPECT_NE(plc::py::python_state() & plc::py::kClosed, 0);
  }
}

}  // namespace
