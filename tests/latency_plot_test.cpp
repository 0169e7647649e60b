// plc-timing's latency picture: one bar per non-empty bucket of each
// source, taller for more samples, and the rounds added up bucket by bucket.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "bench/latency_plot.h"

namespace {

// Builds small histograms by hand, has them drawn as SVG or merged, and checks the outcome.
// histogram_of makes buckets of equal width upwards from first_ns and puts min_ns and max_ns at
// the outer edges. The drawing is tested through its text, from which bar_heights reads the bars
// back; heights are compared only with each other, so the tests do not depend on the plot's scale.
timing::Histogram histogram_of(std::vector<std::uint64_t> counts, std::int64_t first_ns, std::int64_t step_ns) {
  timing::Histogram h;
  for (std::size_t i = 0; i < counts.size(); ++i) h.lower.push_back(first_ns + static_cast<std::int64_t>(i) * step_ns);
  h.counts = std::move(counts);
  h.min_ns = first_ns;
  h.max_ns = first_ns + static_cast<std::int64_t>(h.counts.size()) * step_ns;
  return h;
}

// The heights of the bars of one series' panel, in bucket order.
std::vector<double> bar_heights(const std::string& panel) {
  std::vector<double> heights;
  // [^>]* keeps a match inside one tag, and the class name leaves out rectangles that are not
  // bars.
  const std::regex bar("<rect class=\"bar\"[^>]* height=\"([0-9.]+)\"");
  for (auto it = std::sregex_iterator(panel.begin(), panel.end(), bar); it != std::sregex_iterator(); ++it) {
    heights.push_back(std::stod((*it)[1]));
  }
  return heights;
}

TEST(LatencyPlot, DrawsOneBarPerNonEmptyBucketOfEachSourceTallerForMoreSamples) {
  const std::vector<timing::PlotSeries> series = {
      {"plcapp", histogram_of({0, 5, 500, 0, 50, 1}, 2048, 1024), 3},
      {"cyclictest", histogram_of({7, 0, 0, 70, 700}, 1000, 1000), 0},
  };
  const std::string svg = timing::latency_plot_svg(series, "a <title> & more");
  ASSERT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_NE(svg.find("a &lt;title&gt; &amp; more"), std::string::npos);
  // The second heading divides the picture: bars before it belong to plcapp, those after it to
  // cyclictest. Its total is 7 + 70 + 700.
  const std::size_t second = svg.find("cyclictest: 777 wake-ups");
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(svg.find("plcapp: 556 wake-ups"), std::string::npos);

  const std::vector<double> first_panel = bar_heights(svg.substr(0, second));
  ASSERT_EQ(first_panel.size(), 4u);  // counts 5, 500, 50, 1
  EXPECT_LT(first_panel[0], first_panel[1]);
  EXPECT_GT(first_panel[1], first_panel[2]);
  EXPECT_GT(first_panel[2], first_panel[0]);
  // One sample beside 500 must still leave a bar that has some height.
  EXPECT_GT(first_panel[3], 0);
  EXPECT_LT(first_panel[3], first_panel[0]);
  const std::vector<double> second_panel = bar_heights(svg.substr(second));
  ASSERT_EQ(second_panel.size(), 3u);  // counts 7, 70, 700
  EXPECT_LT(second_panel[0], second_panel[1]);
  EXPECT_LT(second_panel[1], second_panel[2]);
  EXPECT_NE(svg.find("lost 3"), std::string::npos);
  EXPECT_NE(svg.find("lost 0"), std::string::npos);
}

TEST(LatencyPlot, AddsTheRoundsUpBucketByBucket) {
  const timing::Histogram a = histogram_of({1, 2, 3}, 1000, 1000), b = histogram_of({10, 0, 30}, 1000, 1000);
  timing::Histogram c = histogram_of({0, 0, 0}, 1000, 1000);
  // c adds no samples, but its extremes lie outside the 1000 and 4000 of a and b, so the sum must
  // take both from it.
  c.min_ns = 500;
  c.max_ns = 9000;
  const timing::Histogram sum = timing::merge_histograms({a, b, c});
  EXPECT_EQ(sum.counts, (std::vector<std::uint64_t>{11, 2, 33}));
  EXPECT_EQ(sum.lower, a.lower);
  EXPECT_EQ(sum.min_ns, 500);
  EXPECT_EQ(sum.max_ns, 9000);
  // Merging no rounds gives an empty histogram, not a failure.
  EXPECT_TRUE(timing::merge_histograms({}).counts.empty());
}

}  // namespace
