// The load plc-timing runs beside its rounds: every part starts, runs at
// normal priority, the memory churn really faults pages in, and stop()
// leaves no process behind.
#include "bench/load_generator.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Fields of /proc/<id>/stat after the command name, from field 3 (state) on.
std::vector<std::string> stat_fields(long id) {
  std::ifstream in("/proc/" + std::to_string(id) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}
constexpr std::size_t kMinorFaults = 10 - 3;  // field 10
constexpr std::size_t kPolicy = 41 - 3;       // field 41

TEST(LoadGenerator, DescribesWhatItRuns) {
  struct Case {
    timing::LoadSpec spec;
    const char* text;
  };
  const Case cases[] = {{{0, false}, "none"},
                        {{1, false}, "1 spinning process"},
                        {{14, false}, "14 spinning processes"},
                        {{0, true}, "memory churn"},
                        {{2, true}, "2 spinning processes + memory churn"}};
  for (const Case& c : cases) EXPECT_EQ(timing::describe(c.spec), c.text);
}

TEST(LoadGenerator, EveryPartRunsAtNormalPriorityUntilStopAndNoneOutlivesIt) {
  std::vector<long> ids;
  {
    timing::Load load({3, true});
    ASSERT_TRUE(load.ok()) << load.error();
    ids = load.ids();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(std::set<long>(ids.begin(), ids.end()).size(), 4u);
    EXPECT_EQ(load.running(), 4u);
    for (const long id : ids) {
      const std::vector<std::string> f = stat_fields(id);
      ASSERT_GT(f.size(), kPolicy) << id;
      EXPECT_EQ(f[kPolicy], "0") << "SCHED_OTHER: " << id;
    }
    // The churn (the last part) faults pages in all the time; the spinners
    // fault none once running. Bounded: a few seconds at most.
    const long churn = ids.back();
    const auto limit = std::chrono::steady_clock::now() + 5s;
    long faults = 0;
    while (std::chrono::steady_clock::now() < limit) {
      const std::vector<std::string> f = stat_fields(churn);
      ASSERT_GT(f.size(), kMinorFaults);
      faults = std::stol(f[kMinorFaults]);
      if (faults > static_cast<long>(2 * timing::kChurnBytes / 4096)) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(faults, static_cast<long>(2 * timing::kChurnBytes / 4096)) << "two passes' worth of first writes";

    load.stop();
    EXPECT_EQ(load.running(), 0u);
    load.stop();  // a second stop has nothing left to do
  }
  for (const long id : ids) {
    errno = 0;
    EXPECT_EQ(kill(static_cast<pid_t>(id), 0), -1) << id << " is gone and reaped";
    EXPECT_EQ(errno, ESRCH) << id;
  }
}

TEST(LoadGenerator, NoLoadStartsNothing) {
  timing::Load load({0, false});
  EXPECT_TRUE(load.ok());
  EXPECT_TRUE(load.ids().empty());
  EXPECT_EQ(load.running(), 0u);
}

}  // namespace
