// The Python blocks end to end, as a host runs them: the test application
// plcapp_pyblocks_test is loaded at run time and started at a 1 ms tick; a
// host thread loops in PythonIterator and answers each text "<a>+<b>" with
// the decimal sum, as a Python host would. Every request of every block must
// be answered once, in the order it was made, and reach the block's ANSWER
// with DONE (the test program checks each answer against its request).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/plc_binding.h"
#include "tests/fixtures/pyblocks/pyblocks_program.h"

namespace {

using namespace std::chrono_literals;

std::string library_path() {
  const std::string shipped = host::default_library_path();
  return shipped.substr(0, shipped.find_last_of("\\/") + 1) + PLC_PYBLOCKS_LIBRARY;
}

// str() of a sum "<a>+<b>", the only texts the test program sends.
std::string evaluate(const std::string& text) {
  const std::size_t plus = text.find('+');
  if (plus == std::string::npos) return "SyntaxError";
  return std::to_string(std::stoll(text.substr(0, plus)) + std::stoll(text.substr(plus + 1)));
}

std::string request_text(int k, int n) { return std::to_string(PYBLOCKS_BASE(k)) + "+" + std::to_string(n); }

TEST(PythonBlocksEndToEnd, EveryRequestIsAnsweredInOrder) {
  std::string error;
  host::PlcBinding plc;
  ASSERT_TRUE(plc.open(library_path(), &error)) << error;
  ASSERT_EQ(plc.missing(host::SymbolGroup::required), "");
  ASSERT_EQ(plc.missing(host::SymbolGroup::log_reading), "");
  auto start = plc.startPLC;
  auto stop = plc.stopPLC;
  auto iterate = plc.PythonIterator;
  auto log_count = plc.GetLogCount;
  auto log_message = plc.GetLogMessage;
  auto* ticktime = plc.common_ticktime__;
  auto* program = plc.symbol_as<PYBLOCKS>("RES0__INSTANCE2");
  ASSERT_TRUE(iterate && program);

  // Block identities as the host sees them: the requesting evaluators.
  const std::map<void*, int> block_of = {
      {&program->EVAL0, 0}, {&program->EVAL1, 1}, {&program->POLL0, 2}, {&program->GEAR0.EVALUATOR, 3}};

  *ticktime = 1000000;
  ASSERT_EQ(start(0, nullptr), 0);

  std::vector<std::string> texts[PYBLOCKS_BLOCKS];
  int strangers = 0;
  std::thread python([&] {
    std::string answer;
    void* identity = nullptr;
    const char* text = iterate(nullptr, &identity);
    while (text != nullptr) {
      const auto found = block_of.find(identity);
      if (found == block_of.end()) {
        ++strangers;
      } else {
        texts[found->second].emplace_back(text);
      }
      answer = evaluate(text);
      text = iterate(answer.c_str(), &identity);
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::atomic_ref<uint32_t>(program->finished).load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_NE(stop(), 0);
  python.join();  // stopPLC releases the host thread: PythonIterator returns null
  *ticktime = 20000000;

  EXPECT_EQ(program->finished, 1u) << "every block made its requests and collected every answer in time";
  EXPECT_EQ(strangers, 0);
  for (int k = 0; k < PYBLOCKS_BLOCKS; ++k) {
    EXPECT_EQ(program->sent[k], uint32_t{PYBLOCKS_REQUESTS}) << "block " << k;
    EXPECT_EQ(program->answered[k], uint32_t{PYBLOCKS_REQUESTS}) << "block " << k;
    EXPECT_EQ(program->wrong[k], 0u) << "block " << k;
    ASSERT_EQ(texts[k].size(), std::size_t{PYBLOCKS_REQUESTS}) << "block " << k << ": each text once";
    for (int n = 0; n < PYBLOCKS_REQUESTS; ++n) EXPECT_EQ(texts[k][n], request_text(k, n)) << "block " << k;
  }
  const std::string last_eval1 = std::to_string(PYBLOCKS_BASE(1) + PYBLOCKS_REQUESTS - 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(program->EVAL1.ANSWER.value.body),
                        static_cast<std::size_t>(program->EVAL1.ANSWER.value.len)),
            last_eval1);
  const std::string last_gear = std::to_string(PYBLOCKS_BASE(3) + PYBLOCKS_REQUESTS - 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(program->GEAR0.ANSWER.value.body),
                        static_cast<std::size_t>(program->GEAR0.ANSWER.value.len)),
            last_gear)
      << "the gear's own ANSWER follows its evaluator";

  // LOG0 logged each answer of EVAL0, in order, at the default level 2.
  ASSERT_EQ(log_count(2), uint32_t{PYBLOCKS_REQUESTS});
  for (uint32_t i = 0; i < PYBLOCKS_REQUESTS; ++i) {
    char buffer[128];
    uint32_t tick, sec, nsec;
    const uint32_t n = log_message(2, i, buffer, sizeof buffer, &tick, &sec, &nsec);
    EXPECT_EQ(std::string(buffer, n), std::to_string(PYBLOCKS_BASE(0) + i)) << "message " << i;
  }
}

}  // namespace
