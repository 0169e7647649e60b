// plc-timing's arithmetic: percentiles from the library's log-spaced
// histogram and from cyclictest's 1 us one, samples later than a period,
// cyclictest's output, medians. Histograms and output made here.
#include <gtest/gtest.h>

#include <string>

#include "bench/timing_stats.h"
#include "runtime/cycle_stats.h"

namespace {

timing::Histogram uniform_us(int from_us, int to_us) {
  timing::Histogram h;
  for (int us = from_us; us < to_us; ++us) {
    h.lower.push_back(us * 1000LL);
    h.counts.push_back(1);
  }
  h.min_ns = from_us * 1000LL;
  h.max_ns = to_us * 1000LL;
  return h;
}

TEST(TimingPercentile, InterpolatesInsideBucketsAndStaysWithinMinAndMax) {
  const timing::Histogram h = uniform_us(0, 1000);  // one sample per us, 0..999
  struct Case {
    double q, expected_ns;
  };
  const Case cases[] = {{0.5, 500000}, {0.99, 990000}, {0.999, 999000}, {1.0, 1000000}, {0.0005, 500}};
  for (const Case& c : cases) EXPECT_NEAR(timing::percentile_ns(h, c.q), c.expected_ns, 1.0) << c.q;

  timing::Histogram one_bucket;
  one_bucket.lower = {0, 1000, 2000};
  one_bucket.counts = {0, 4, 0};
  one_bucket.min_ns = 1200;
  one_bucket.max_ns = 1600;
  EXPECT_DOUBLE_EQ(timing::percentile_ns(one_bucket, 0.5), 1400) << "min..max inside the bucket";
  EXPECT_DOUBLE_EQ(timing::percentile_ns(one_bucket, 1.0), 1600);
  EXPECT_EQ(timing::percentile_ns(timing::Histogram{}, 0.5), 0);
}

// The library's statistics, filled as the cycle fills them: every
// percentile lands in the bucket of the sample it stands for.
TEST(TimingPercentile, LibraryHistogramGivesTheBucketOfTheRankedSample) {
  PLC_CYCLE_STATS s{};
  const std::int64_t samples[] = {-300, 800, 5000, 5100, 5200, 5300, 5400, 5500, 5600, 90000};
  for (std::int64_t v : samples) ++s.latency_histogram[plc::latency_bucket(v)];
  s.cycles = 10;
  s.latency_min_ns = -300;
  s.latency_max_ns = 90000;
  const timing::Histogram h = timing::from_cycle_stats(s);
  EXPECT_EQ(h.total(), 10u);
  const double p50 = timing::percentile_ns(h, 0.5);  // the 5th sample, 5200
  EXPECT_GE(p50, PLC_CycleHistogramFloorNs(plc::latency_bucket(5200)));
  EXPECT_LT(p50, PLC_CycleHistogramFloorNs(plc::latency_bucket(5200) + 1));
  EXPECT_DOUBLE_EQ(timing::percentile_ns(h, 1.0), 90000);
  const double p10 = timing::percentile_ns(h, 0.1);
  EXPECT_GE(p10, -300);
  EXPECT_LT(p10, 1024);
}

TEST(TimingLate, CountsSamplesFromAPeriodOn) {
  const timing::Histogram h = uniform_us(990, 1010);
  EXPECT_EQ(timing::count_from(h, 1000 * 1000), 10u);
  EXPECT_EQ(timing::count_from(h, 2000 * 1000), 0u);
}

// A bucket that straddles the period counts in proportion: the library's
// buckets are log-spaced and one period is rarely a boundary.
TEST(TimingLate, CountsAtOrAboveAPeriodWithTheStraddlingBucketInProportion) {
  timing::Histogram h;
  h.lower = {0, 900000, 1100000, 3000000};
  h.counts = {50, 10, 6, 4};
  h.min_ns = 10000;
  h.max_ns = 3999999;
  struct Case {
    std::int64_t limit_ns;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {1000000, 15},  // half of the 10 in [0.9, 1.1) ms, and 6 + 4 above
      {1100000, 10},  // a boundary: whole buckets only
      {3500000, 2},   // half of the last bucket, up to the maximum
      {5000000, 0},
      {0, 70},
  };
  for (const Case& c : cases) EXPECT_EQ(timing::count_at_or_above(h, c.limit_ns), c.expected) << c.limit_ns;
}

// One late sample of L skipped floor(L / period) periods; the library's
// lost ticks count the same periods.
TEST(TimingLate, SkippedPeriodsFromEachLateSamplesLatency) {
  timing::Histogram h;
  h.lower = {0, 999000, 1000000, 2500000, 7000000};
  h.counts = {900, 5, 3, 2, 1};
  h.min_ns = 0;
  h.max_ns = 9000000;
  struct Case {
    std::int64_t period_ns;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {1000000, 3 * 1 + 2 * 2 + 1 * 7},
      {2000000, 2 * 1 + 1 * 3},
      {10000000, 0},
      {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(timing::skipped_periods(h, c.period_ns), c.expected) << c.period_ns;
}

TEST(TimingCyclictest, ParsesHistogramOverflowsAndMax) {
  const std::string out =
      "# /dev/cpu_dma_latency set to 0us\n"
      "# Histogram\n"
      "000000 000000\n"
      "000001 000003\n"
      "000002 000005\n"
      "000003 000001\n"
      "# Total: 000000011\n"
      "# Min Latencies: 00001\n"
      "# Avg Latencies: 00002\n"
      "# Max Latencies: 00007\n"
      "# Histogram Overflows: 00002\n"
      "# Histogram Overflow at cycle number:\n"
      "# Thread 0: 00004 00009\n";
  const timing::CyclictestResult r = timing::parse_cyclictest(out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.samples, 11u);
  EXPECT_EQ(r.histogram.min_ns, 1000);
  EXPECT_EQ(r.histogram.max_ns, 7999);
  EXPECT_EQ(timing::count_from(r.histogram, 4000), 2u) << "the overflows start past the last bin";
  EXPECT_EQ(timing::count_from(r.histogram, 3000), 3u);
  // The 6th of 11 (rank 5.5) is in the 2 us bin: 3 samples before it.
  EXPECT_NEAR(timing::percentile_ns(r.histogram, 0.5), 2000 + 1000 * 2.5 / 5, 1e-6);

  EXPECT_FALSE(timing::parse_cyclictest("").ok);
  EXPECT_FALSE(timing::parse_cyclictest("# Histogram\n# Max Latencies: 00001\n").ok) << "no bins";
}

TEST(TimingMedian, OddEvenAndEmpty) {
  EXPECT_EQ(timing::median({3, 1, 2}), 2);
  EXPECT_EQ(timing::median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(timing::median({}), 0);
}

}  // namespace
