// What the step-program fuzz targets share: a reader that takes an input's
// bytes front to back, and the failure report that names the steps run.
// The committed corpora were made with this reading, so it must not change:
// each call takes exactly the bytes it says, and past the end every byte
// reads as 0.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  // The next byte, or 0 at the end (which takes nothing).
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // The next `wanted` bytes, or as many as are left.
  std::string text(std::size_t wanted) {
    const std::size_t n = std::min(wanted, size_ - at_);
    std::string taken(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return taken;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The steps of the current input, printed with the check that failed.
class Report {
 public:
  explicit Report(const char* target) : target_(target) {}

  void start() { steps_.clear(); }
  void step(int step) { steps_.push_back(step); }
  void check(bool ok, const char* what) const {
    if (ok) return;
    std::fprintf(stderr, "%s: %s\nsteps:", target_, what);
    for (int step : steps_) std::fprintf(stderr, " %d", step);
    std::fprintf(stderr, "\n");
    std::abort();
  }

 private:
  const char* target_;
  std::vector<int> steps_;
};

}  // namespace fuzz
