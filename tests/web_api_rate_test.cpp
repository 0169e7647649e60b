// The web API's first cycle rate: measured over a span long enough that a
// cycle published late, right before the next one (a loaded machine),
// cannot halve or double it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/web_api.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cycle every 5 ms (200 a second) on a fixed schedule, except that the
// third arrives 0.3 ms after the second, as a sampler that fell behind
// delivers a late cycle and the next one together.
class Publisher {
 public:
  explicit Publisher(host::RunMonitor& monitor) : monitor_(monitor) {
    publish(1);  // a run under way: the first request sees a sample
    thread_ = std::thread([this] { run(); });
  }
  ~Publisher() {
    stop_ = true;
    thread_.join();
  }

 private:
  void publish(uint32_t tick) {
    host::Sample s;
    s.tick = tick;
    s.values.resize(1);
    monitor_.publish_sample(s);
  }
  void run() {
    const Clock::time_point start = Clock::now();
    // Bounded: 3 s of cycles at most.
    for (uint32_t tick = 2; tick < 600 && !stop_; ++tick) {
      const auto due = tick == 3 ? start + 5ms + 300us : start + (tick - 1) * 5ms;
      std::this_thread::sleep_until(due);
      publish(tick);
    }
  }

  host::RunMonitor& monitor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WebApiRate, AFirstCycleRateIsNotThrownByOneLateCycle) {
  host::VariableTable vars;
  std::string error;
  ASSERT_TRUE(vars.parse("index,name,kind,type\n0,C.X,value,BOOL\n", &error)) << error;
  host::RunMonitor monitor;
  host::WebApi api(vars, monitor, host::WebAccess{"token", false});
  Publisher publisher(monitor);
  std::this_thread::sleep_for(1ms);  // the request comes just before the late pair
  host::ApiRequest request;
  request.method = "GET";
  request.path = "/api/values";
  const Clock::time_point asked = Clock::now();
  const host::ApiResponse answer = api.handle(request);
  const auto took = Clock::now() - asked;
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = nlohmann::json::parse(answer.body);
  const double rate = body["cycles_per_second"].get<double>();
  // 200 a second; the late pair adds a cycle to the ~20 of the span.
  EXPECT_GT(rate, 150) << answer.body;
  EXPECT_LT(rate, 260) << answer.body;
  EXPECT_GE(took, host::WebApi::kFirstRateSpan);
  EXPECT_LT(took, 2500ms);
}

}  // namespace
