// The Python server's evaluation rules, driven through a scripted iterator
// that stands where the library's PythonIterator does: it hands out texts
// for two block identities, collects the answers and ends with null.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/python_server.h"

namespace {

using namespace std::chrono_literals;

struct Script {
  std::mutex mutex;
  std::vector<std::pair<void*, std::string>> requests;
  std::size_t next = 0;
  std::vector<std::string> answers;  // the answer to request i
  std::atomic<bool> handed_last{false};
};
Script* g_script = nullptr;

const char* scripted_iterator(const char* answer, void** block) {
  std::lock_guard<std::mutex> lock(g_script->mutex);
  if (g_script->next > 0) g_script->answers.push_back(answer != nullptr ? answer : "<null>");
  if (g_script->next == g_script->requests.size()) return nullptr;
  auto& request = g_script->requests[g_script->next++];
  if (g_script->next == g_script->requests.size()) g_script->handed_last = true;
  *block = request.first;
  return request.second.c_str();
}

int block_a, block_b;  // two identities

TEST(PythonServer, AnswersExpressionsStatementsAndExceptionsPerBlock) {
  Script script;
  script.requests = {
      {&block_a, "6 * 7"},
      {&block_a, "x = 5"},
      {&block_a, "x + 1"},
      {&block_b, "x"},                 // block B has its own namespace
      {&block_b, "1 / 0"},
      {&block_a, "'abc'.upper()"},
      {&block_a, "import math\ny = math.floor(2.5)"},
      {&block_a, "y"},
      {&block_b, "raise ValueError('bad\\nvalue')"},
      {&block_a, "def f(:"},
      {&block_a, "None"},
      {&block_a, "raise SystemExit(3)"},  // does not end plcctl
      {&block_a, "len(str(2 ** 1000))"},
  };
  g_script = &script;
  host::PythonServer server(scripted_iterator);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  ASSERT_TRUE(server.join_for(20s));
  const std::vector<std::string> want = {
      "42", "", "6", "NameError: name 'x' is not defined", "ZeroDivisionError: division by zero",
      "ABC", "", "2", "ValueError: bad value", "SyntaxError: invalid syntax (<plc>, line 1)",
      "None", "SystemExit: 3", "302"};
  EXPECT_EQ(script.answers, want);
  EXPECT_EQ(server.answered(), want.size());
  g_script = nullptr;
}

TEST(PythonServer, InterruptStopsAnEvaluationThatWouldNotEnd) {
  Script script;
  script.requests = {{&block_a, "while True:\n  pass"}};
  g_script = &script;
  host::PythonServer server(scripted_iterator);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  for (int i = 0; i < 500 && !script.handed_last; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(script.handed_last);
  EXPECT_FALSE(server.join_for(200ms)) << "still evaluating";
  for (int i = 0; i < 50 && !server.join_for(100ms); ++i) server.interrupt();
  EXPECT_TRUE(server.join_for(5s));
  // The iterator was called once more, to learn of the stop, with no answer:
  // an evaluation the stop cut short is never handed over.
  ASSERT_EQ(script.answers.size(), 1u);
  EXPECT_EQ(script.answers[0], "<null>");
  EXPECT_EQ(server.answered(), 0u);
  g_script = nullptr;
}

// A runaway evaluation is cut off at the time limit and answered with the
// reason, also when it catches the first interruption; the block's next
// request is served as usual and nothing else waited for a stop.
TEST(PythonServer, TimeLimitInterruptsARunawayEvaluation) {
  Script script;
  script.requests = {
      {&block_a, "while True:\n  pass"},
      {&block_b, "while True:\n  try:\n    pass\n  except BaseException:\n    pass"},
      {&block_a, "6 * 7"},
  };
  g_script = &script;
  host::PythonServer server(scripted_iterator);
  server.set_time_limit(200ms);
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.start(&error)) << error;
  ASSERT_TRUE(server.join_for(20s)) << "the time limit did not end the evaluations";
  const auto took = std::chrono::steady_clock::now() - started;
  const std::vector<std::string> want = {"TimeoutError: the evaluation ran longer than 0.2 s",
                                         "TimeoutError: the evaluation ran longer than 0.2 s", "42"};
  EXPECT_EQ(script.answers, want);
  EXPECT_EQ(server.timed_out(), 2u);
  EXPECT_EQ(server.answered(), 3u);
  EXPECT_GE(took, 400ms) << "each runaway ran for its whole limit";
  g_script = nullptr;
}

}  // namespace
