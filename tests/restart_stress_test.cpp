// Host threads that keep working while the PLC is stopped and started
// again under them: a debugger client taking the debug section and
// registering, and a Python host thread answering a polling block's
// requests. Each start initialises the debugger and the bridge on the
// starting thread while these threads call in; every trace buffer and every
// answer is checked against what the test itself registered or sent.
// Bounded in rounds and time; under ThreadSanitizer it also shows that the
// starts' initialisation is ordered before what the clients do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "library/cells.h"
#include "runtime/cycle_hooks.h"
#include "tests/shipped_app_support.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

// ---- The polling block the cycle runs, and its checks ----------------------

PYTHON_POLL poll_block;
std::uint32_t next_request = 0;  // cycle thread only
std::string last_answer;         // cycle thread only; empty at every start
std::atomic<long> answers_good{0}, answers_bad{0};

std::uint32_t fnv(const std::string& s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}
// The host's answer to a text: the text and its checksum.
std::string answer_to(const std::string& text) {
  char sum[16];
  std::snprintf(sum, sizeof sum, "=%08x", static_cast<unsigned>(fnv(text)));
  return text + sum;
}
bool answer_is_right(const std::string& answer) {
  const std::size_t eq = answer.rfind('=');
  if (eq == std::string::npos || answer.compare(0, 2, "n:") != 0) return false;
  return answer == answer_to(answer.substr(0, eq));
}

std::string string_of(const PLC_STRING_CELL& cell) {
  const int n = cell.value.len;
  return std::string(reinterpret_cast<const char*>(cell.value.body), static_cast<std::size_t>(n < 0 ? 0 : n));
}
void set_string(PLC_STRING_CELL& cell, const std::string& text) {
  std::memset(&cell.value, 0, sizeof cell.value);
  cell.value.len = static_cast<int8_t>(text.size());
  std::memcpy(cell.value.body, text.data(), text.size());
}

void stress_config_init() {
  plc::default_cycle_hooks().config_init();
  std::memset(&poll_block, 0, sizeof poll_block);
  PYTHON_POLL_init__(&poll_block, 0);
  last_answer.clear();
}
void stress_config_run(std::uint32_t tick) {
  plc::default_cycle_hooks().config_run(tick);
  PYTHON_POLL& b = poll_block;
  b.TRIGGER.value = 1;
  // Unarmed with TRIGGER TRUE, the block latches SOURCE in this call.
  if (b.ARMED.value == 0) set_string(b.SOURCE, "n:" + std::to_string(next_request++));
  PYTHON_POLL_body__(&b);
  const std::string answer = string_of(b.ANSWER);
  if (b.DONE.value != 0 && answer != last_answer) {
    last_answer = answer;
    (answer_is_right(answer) ? answers_good : answers_bad).fetch_add(1);
  }
}

// ---- The debugger client's registrations and what the buffers must hold ----

// Registration i forces BIT5 (debug index 36) to i & 1 and traces it
// 1 + i % 3 times: its buffers are that many bytes of that value.
constexpr std::int32_t kBit5 = 36;
std::vector<std::uint8_t> buffer_of(long i) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(1 + i % 3), static_cast<std::uint8_t>(i & 1));
}

class RestartStress : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ticktime_ = common_ticktime__;
    common_ticktime__ = 1000000;
    auto& h = hooks_.hooks();
    h.config_init = stress_config_init;
    h.config_run = stress_config_run;
  }
  void TearDown() override {
    common_ticktime__ = saved_ticktime_;
    plctest::clear_application();
  }
  plctest::HooksGuard hooks_;
  std::uint64_t saved_ticktime_ = 0;
};

TEST_F(RestartStress, ClientsCallingThroughStopsAndStartsSeeOnlyTheirOwnData) {
  constexpr int kMaxRounds = 300;
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  std::atomic<bool> done{false};
  std::atomic<long> buffers_good{0}, buffers_bad{0}, registrations{0}, wrong_block{0};

  std::thread client([&] {
    for (long i = 0; !done.load(); ++i) {
      if (suspendDebug(0) != 0) {  // no PLC at this moment
        std::this_thread::yield();
        continue;
      }
      ResetDebugVariables();
      const IEC_BOOL value = static_cast<IEC_BOOL>(i & 1);
      bool registered = RegisterDebugVariable(kBit5, const_cast<IEC_BOOL*>(&value)) == 0;
      for (long k = 1; k < 1 + i % 3; ++k) registered = RegisterDebugVariable(kBit5, nullptr) == 0 && registered;
      resumeDebug();
      if (!registered) buffers_bad.fetch_add(1);
      registrations.fetch_add(1);
      // At most one buffer left from the registration before comes first;
      // a stop's empty one, or a cycle's before any registration of this
      // run, holds nothing.
      for (int fetch = 0; fetch < 3; ++fetch) {
        std::uint32_t tick = 0, size = 0;
        void* data = nullptr;
        if (GetDebugData(&tick, &size, &data) != 0) {  // stopped
          std::this_thread::yield();
          break;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        const std::vector<std::uint8_t> got(bytes, bytes + size);
        FreeDebugData();
        if (size == 0) break;
        if (got == buffer_of(i)) {
          buffers_good.fetch_add(1);
          break;
        }
        if (got != buffer_of(i - 1)) buffers_bad.fetch_add(1);
      }
    }
  });

  std::thread python([&] {
    std::string answer;
    const char* previous = nullptr;  // a loop begins with a null answer
    while (!done.load()) {
      void* identity = nullptr;
      const char* text = PythonIterator(previous, &identity);
      if (text == nullptr) {  // stopped: the next loop begins afresh
        previous = nullptr;
        std::this_thread::yield();
        continue;
      }
      if (identity != &poll_block) wrong_block.fetch_add(1);
      answer = answer_to(text);
      previous = answer.c_str();
    }
  });

  int rounds = 0, failed_starts = 0;
  plctest::capture_output();  // what the debugger says at each start
  for (; rounds < kMaxRounds && std::chrono::steady_clock::now() < deadline; ++rounds) {
    if (startPLC(0, nullptr) != 0) ++failed_starts;
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + rounds % 3));
    stopPLC();
  }
  // Stopped: every call of both clients now returns at once.
  done = true;
  client.join();
  python.join();
  const std::string printed = plctest::captured_output();

  EXPECT_EQ(failed_starts, 0) << printed;
  EXPECT_EQ(buffers_bad.load(), 0) << "of " << buffers_good.load() << " buffers that matched, over "
                                   << registrations.load() << " registrations";
  EXPECT_EQ(answers_bad.load(), 0) << "of " << answers_good.load() << " answers";
  EXPECT_EQ(wrong_block.load(), 0);
  EXPECT_GT(buffers_good.load(), 0) << "the client's registrations were traced";
  EXPECT_GT(answers_good.load(), 0) << "the block's requests were answered";
  RecordProperty("rounds", rounds);
}

}  // namespace
