// The latency picture: panels stacked on one log-time axis, bar heights on
// a log scale of samples, so the rare slow wake-ups stay visible beside the
// many quick ones.
#include "bench/latency_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace timing {
namespace {

// Units are SVG user units. The plot is 760 - 60 - 110 = 590 wide; the right margin holds the bar
// of lost samples, and kGap leaves room for tick labels under each panel.
constexpr double kWidth = 760, kPanelHeight = 170, kLeft = 60, kRight = 110, kTop = 36, kGap = 34;

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Covers what element text needs. Quotes pass through, so the result must not go inside an
// attribute value.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// One decimal below 10 us, none from there on: 2048 ns gives "2.0 us", 16384 ns gives "16 us".
std::string micros(double ns) {
  char text[32];
  std::snprintf(text, sizeof text, ns < 10000 ? "%.1f us" : "%.0f us", ns / 1000);
  return text;
}

// Upper end of bucket i.
double upper_of(const Histogram& h, std::size_t i) {
  // The last bucket has no successor to bound it, so the largest sample seen closes it.
  return i + 1 < h.lower.size() ? static_cast<double>(h.lower[i + 1]) : static_cast<double>(h.max_ns);
}

}  // namespace

// Bucket bounds come from the first round that has buckets, and later counts are added by index,
// so the rounds must share one bucket layout. Rounds without buckets are skipped, which keeps
// their min_ns and max_ns out of the result; if no round has buckets, a default Histogram is
// returned.
Histogram merge_histograms(const std::vector<Histogram>& rounds) {
  Histogram sum;
  bool first = true;
  for (const Histogram& h : rounds) {
    if (h.counts.empty()) continue;
    if (first) {
      sum = h;
      first = false;
      continue;
    }
    for (std::size_t i = 0; i < sum.counts.size() && i < h.counts.size(); ++i) sum.counts[i] += h.counts[i];
    sum.min_ns = std::min(sum.min_ns, h.min_ns);
    sum.max_ns = std::max(sum.max_ns, h.max_ns);
  }
  return sum;
}

// Builds the whole SVG in memory. One pass over the series fixes the shared time axis, then each
// series gets its own panel with its own count scale, so bar heights do not compare between
// panels.
std::string latency_plot_svg(const std::vector<PlotSeries>& series, const std::string& title) {
  // The time axis: from the lowest to the highest sample of any series, in
  // whole powers of two.
  double lo = 0, hi = 0;
  for (const PlotSeries& s : series) {
    for (std::size_t i = 0; i < s.histogram.counts.size(); ++i) {
      if (s.histogram.counts[i] == 0) continue;
      // The floor of 256 ns keeps log2 finite for a bucket starting at 0. It also means a real
      // bound is never 0, so lo == 0 can stand for "no sample yet".
      const double a = std::max(static_cast<double>(s.histogram.lower[i]), 256.0);
      const double b = std::max(upper_of(s.histogram, i), a * 1.01);
      lo = lo == 0 ? a : std::min(lo, a);
      hi = std::max(hi, b);
    }
  }
  if (lo == 0) lo = 1024, hi = 2048;
  // Samples from 3000 to 50000 ns give exponents 11 and 16, an axis of 2048 to 65536 ns. At least
  // one power of two is kept, since x_of divides by the difference.
  const double log_lo = std::floor(std::log2(lo)), log_hi = std::max(std::ceil(std::log2(hi)), log_lo + 1);
  const double plot_w = kWidth - kLeft - kRight;
  auto x_of = [&](double ns) {
    return kLeft + plot_w * (std::log2(std::max(ns, lo)) - log_lo) / (log_hi - log_lo);
  };
  const double height = kTop + series.size() * (kPanelHeight + kGap) + 10;

  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + number(kWidth) + " " +
                    number(height) + "\" width=\"" + number(kWidth) + "\" height=\"" + number(height) +
                    "\" font-family=\"sans-serif\" font-size=\"11\">\n"
                    "<style>.bar{fill:#3b7dd8}.lost{fill:#d9480f}.axis{stroke:#888}text{fill:#333}</style>\n"
                    "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n"
                    "<text x=\"" + number(kLeft) + "\" y=\"20\" font-size=\"14\">" + escaped(title) + "</text>\n";
  for (std::size_t p = 0; p < series.size(); ++p) {
    const PlotSeries& s = series[p];
    const double top = kTop + p * (kPanelHeight + kGap), base = top + kPanelHeight;
    // Lost samples count towards the peak, so their bar fits the same scale. The minimum of 1
    // keeps the divisor log10(peak + 1) above zero.
    std::uint64_t peak = std::max<std::uint64_t>(s.lost, 1);
    for (std::uint64_t c : s.histogram.counts) peak = std::max(peak, c);
    auto bar_height = [&](std::uint64_t n) {
      // Adding 1 gives a single sample a visible bar. With a peak of 999, 9 samples reach a third
      // of the 156 available units, 52; the 14 held back leave room for the caption.
      return n == 0 ? 0.0 : (kPanelHeight - 14) * std::log10(n + 1.0) / std::log10(peak + 1.0);
    };
    svg += "<text x=\"" + number(kLeft) + "\" y=\"" + number(top + 8) + "\">" + escaped(s.name) + ": " +
           std::to_string(s.histogram.total()) + " wake-ups, samples on a log scale (peak " +
           std::to_string(peak) + ")</text>\n";
    svg += "<line class=\"axis\" x1=\"" + number(kLeft) + "\" y1=\"" + number(base) + "\" x2=\"" +
           number(kLeft + plot_w) + "\" y2=\"" + number(base) + "\"/>\n";
    for (std::size_t i = 0; i < s.histogram.counts.size(); ++i) {
      const std::uint64_t n = s.histogram.counts[i];
      if (n == 0) continue;
      const double from = static_cast<double>(s.histogram.lower[i]), to = upper_of(s.histogram, i);
      // Half a unit is taken off as a gap between neighbours, but a bar is never narrower than 1
      // unit, so narrow buckets stay visible.
      const double x = x_of(from), w = std::max(x_of(std::max(to, from * 1.01)) - x - 0.5, 1.0), h = bar_height(n);
      // SVG y grows downwards, so a bar starts at base - h to stand on the axis line.
      svg += "<rect class=\"bar\" x=\"" + number(x) + "\" y=\"" + number(base - h) + "\" width=\"" + number(w) +
             "\" height=\"" + number(h) + "\"><title>" + micros(from) + " to " + micros(to) + ": " +
             std::to_string(n) + "</title></rect>\n";
    }
    // Lost samples have no bucket, so their bar stands right of the time axis.
    const double late_h = bar_height(s.lost);
    svg += "<rect class=\"lost\" x=\"" + number(kWidth - kRight + 30) + "\" y=\"" + number(base - late_h) +
           "\" width=\"24\" height=\"" + number(late_h) + "\"/>\n";
    svg += "<text x=\"" + number(kWidth - kRight + 14) + "\" y=\"" + number(base + 14) + "\">lost " +
           std::to_string(s.lost) + "</text>\n";
    // Ticks at every power of two that has room.
    const int step = log_hi - log_lo > 10 ? 2 : 1;
    // Both ends are whole numbers, so stepping a double is exact: 8 to 20 spans 12 powers and
    // takes every second one.
    for (double e = log_lo; e <= log_hi; e += step) {
      const double x = x_of(std::exp2(e));
      svg += "<line class=\"axis\" x1=\"" + number(x) + "\" y1=\"" + number(base) + "\" x2=\"" + number(x) +
             "\" y2=\"" + number(base + 4) + "\"/><text x=\"" + number(x - 14) + "\" y=\"" + number(base + 16) +
             "\">" + micros(std::exp2(e)) + "</text>\n";
    }
  }
  svg += "</svg>\n";
  return svg;
}

bool write_latency_plot(const std::string& path, const std::vector<PlotSeries>& series, const std::string& title,
                        std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << latency_plot_svg(series, title);
  out.close();
  // Tested after close, so that a failed open, write or final flush is caught by this one check.
  if (!out) {
    *error = "cannot write the plot '" + path + "'";
    return false;
  }
  return true;
}

}  // namespace timing
