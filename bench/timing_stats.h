// The figures plc-timing prints, computed from a histogram: the library's
// latency histogram (PLC_CYCLE_STATS) or cyclictest's 1 us one. Pure
// functions, unit-tested on histograms the tests make.
#pragma once

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "include/plcapp.h"

namespace timing {

// A histogram as counts over buckets [lower[i], lower[i + 1]); the last
// bucket ends at `max_ns`, the first starts at `min_ns` when that is lower.
struct Histogram {
  std::vector<std::int64_t> lower;  // ns, ascending
  std::vector<std::uint64_t> counts;
  std::int64_t min_ns = 0;
  std::int64_t max_ns = 0;

  std::uint64_t total() const {
    std::uint64_t t = 0;
    for (std::uint64_t c : counts) t += c;
    return t;
  }
};

// The q-quantile (0 < q <= 1), interpolated linearly inside its bucket and
// kept within the observed minimum and maximum. 0 for an empty histogram.
inline double percentile_ns(const Histogram& h, double q) {
  const std::uint64_t total = h.total();
  if (total == 0) return 0;
  const double rank = q * static_cast<double>(total);
  double before = 0;
  for (std::size_t i = 0; i < h.counts.size(); ++i) {
    const double count = static_cast<double>(h.counts[i]);
    if (count == 0) continue;
    if (before + count >= rank) {
      double lo = static_cast<double>(std::max(h.lower[i], h.min_ns));
      double hi = static_cast<double>(i + 1 < h.lower.size() ? h.lower[i + 1] : h.max_ns);
      hi = std::min(hi, static_cast<double>(h.max_ns));
      lo = std::min(lo, hi);
      return lo + (hi - lo) * (rank - before) / count;
    }
    before += count;
  }
  return static_cast<double>(h.max_ns);
}

// Samples in buckets that start at or after `limit_ns`.
inline std::uint64_t count_from(const Histogram& h, std::int64_t limit_ns) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < h.counts.size(); ++i) {
    if (h.lower[i] >= limit_ns) n += h.counts[i];
  }
  return n;
}

// Samples of `limit_ns` or more, a bucket that holds the limit counted in
// proportion to its part at or above it (the library's buckets are
// log-spaced, so one period rarely is a bucket boundary). Rounded.
inline std::uint64_t count_at_or_above(const Histogram& h, std::int64_t limit_ns) {
  double n = 0;
  for (std::size_t i = 0; i < h.counts.size(); ++i) {
    const double lo = static_cast<double>(std::max(h.lower[i], h.min_ns));
    const double hi = std::max(lo, static_cast<double>(i + 1 < h.lower.size() ? h.lower[i + 1] : h.max_ns + 1));
    const double limit = static_cast<double>(limit_ns);
    if (lo >= limit) {
      n += static_cast<double>(h.counts[i]);
    } else if (hi > limit) {
      n += static_cast<double>(h.counts[i]) * (hi - limit) / (hi - lo);
    }
  }
  return static_cast<std::uint64_t>(n + 0.5);
}

// The periods a sampler that skips missed periods (as cyclictest does)
// skipped: floor(latency / period) per sample, the latency taken as its
// bucket's lower bound (so a lower bound for the last, open bucket).
inline std::uint64_t skipped_periods(const Histogram& h, std::int64_t period_ns) {
  std::uint64_t n = 0;
  if (period_ns <= 0) return 0;
  for (std::size_t i = 0; i < h.counts.size(); ++i) {
    if (h.lower[i] >= period_ns) n += h.counts[i] * static_cast<std::uint64_t>(h.lower[i] / period_ns);
  }
  return n;
}

inline Histogram from_cycle_stats(const PLC_CYCLE_STATS& s) {
  Histogram h;
  for (std::uint32_t i = 0; i < PLC_CYCLE_HISTOGRAM_BUCKETS; ++i) {
    h.lower.push_back(PLC_CycleHistogramFloorNs(i));
    h.counts.push_back(s.latency_histogram[i]);
  }
  h.lower[0] = std::min<std::int64_t>(s.latency_min_ns, 0);
  h.min_ns = s.latency_min_ns;
  h.max_ns = s.latency_max_ns;
  return h;
}

// cyclictest -q -h N output: "%06d %06lu" lines of 1 us bins after
// "# Histogram", then "# Min Latencies:", "# Max Latencies:" and
// "# Histogram Overflows:" (samples of N us or more), one thread.
struct CyclictestResult {
  Histogram histogram;  // overflows form a last bucket from N us up to the max
  std::uint64_t samples = 0;
  bool ok = false;
};

inline CyclictestResult parse_cyclictest(const std::string& text) {
  CyclictestResult r;
  std::istringstream in(text);
  std::string line;
  bool in_histogram = false, have_max = false;
  std::int64_t min_us = 0, max_us = 0, last_bin = -1;
  std::uint64_t overflows = 0;
  std::vector<std::pair<std::int64_t, std::uint64_t>> bins;
  auto field = [](const std::string& l, const char* key, std::int64_t* out) {
    const std::string k(key);
    if (l.compare(0, k.size(), k) != 0) return false;
    *out = std::stoll(l.substr(k.size()));
    return true;
  };
  while (std::getline(in, line)) {
    std::int64_t v = 0;
    if (line == "# Histogram") {
      in_histogram = true;
    } else if (field(line, "# Min Latencies:", &v)) {
      min_us = v;
    } else if (field(line, "# Max Latencies:", &v)) {
      max_us = v;
      have_max = true;
    } else if (field(line, "# Histogram Overflows:", &v)) {
      overflows = static_cast<std::uint64_t>(v);
    } else if (in_histogram && !line.empty() && line[0] != '#') {
      std::istringstream fields(line);
      std::int64_t bin = 0;
      std::uint64_t count = 0;
      if (fields >> bin >> count) {
        bins.emplace_back(bin, count);
        last_bin = std::max(last_bin, bin);
      }
    } else if (!line.empty() && line[0] == '#') {
      in_histogram = false;
    }
  }
  if (bins.empty() || !have_max) return r;
  std::sort(bins.begin(), bins.end());
  for (const auto& [bin, count] : bins) {
    r.histogram.lower.push_back(bin * 1000);
    r.histogram.counts.push_back(count);
  }
  // Without the full bin list the gaps are empty bins: start a bucket past
  // the last one so the last listed bin still spans 1 us.
  r.histogram.lower.push_back((last_bin + 1) * 1000);
  r.histogram.counts.push_back(overflows);
  r.histogram.min_ns = min_us * 1000;
  r.histogram.max_ns = std::max(max_us, overflows > 0 ? last_bin + 1 : max_us) * 1000 + 999;
  r.samples = r.histogram.total();
  r.ok = true;
  return r;
}

// The median of a list of figures (the mean of the middle two for an even
// count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace timing
