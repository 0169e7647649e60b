// plc-timing --plot FILE.svg: the wake-up latency histograms of its rounds
// as one SVG picture, one panel per source (the library, and cyclictest
// when it ran) on the same logarithmic time axis, with each source's missed
// periods (the library's lost ticks) beside it. Plain SVG text, no script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/timing_stats.h"

namespace timing {

struct PlotSeries {
  std::string name;     // "plcapp", "cyclictest"
  Histogram histogram;  // the rounds' samples together
  std::uint64_t lost = 0;  // periods missed: lost ticks, cyclictest's skipped periods
};

// The rounds' histograms added up; all must have the same buckets (they come
// from one source). Empty when `rounds` is.
Histogram merge_histograms(const std::vector<Histogram>& rounds);

// The picture: one <rect class="bar"> per non-empty bucket of each series.
std::string latency_plot_svg(const std::vector<PlotSeries>& series, const std::string& title);

// Writes the picture; false with the reason in *error.
bool write_latency_plot(const std::string& path, const std::vector<PlotSeries>& series, const std::string& title,
                        std::string* error);

}  // namespace timing
