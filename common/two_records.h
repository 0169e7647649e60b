// A small record kept twice, so that a reader that must never wait (the
// cycle thread) always finds one whole while a writer fills the other.
//
// Each arming gets a number; its values go into record number & 1, tagged
// with the number once written. The writer names the number in force
// elsewhere (its own word) only after write() returns, and writers take
// turns among themselves; a reader loads that number, reads the record and
// trusts it only if the tag still matches. A record overwritten under a
// reader fails that check, and then a newer number has been published.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace plc {

template <std::size_t N>
class TwoRecords {
 public:
  using Values = std::array<std::int64_t, N>;
  static constexpr std::uint32_t kWriting = 0xFFFFFFFFu;  // tag of a record being written

  // Fills the record for `number`. One writer at a time; the record is not
  // the one in force, so no reader trusts it until the tag is set.
  void write(std::uint32_t number, const Values& values) {
    Record& r = records_[number & 1];
    r.tag.store(kWriting, std::memory_order_relaxed);
    // Release stores: a reader that sees any of them also sees kWriting.
    for (std::size_t i = 0; i < N; ++i) r.values[i].store(values[i], std::memory_order_release);
    r.tag.store(number, std::memory_order_release);
  }

  // The record for `number`; false if it was overwritten while we read it.
  bool read(std::uint32_t number, Values* out) const {
    const Record& r = records_[number & 1];
    for (std::size_t i = 0; i < N; ++i) (*out)[i] = r.values[i].load(std::memory_order_acquire);
    return r.tag.load(std::memory_order_acquire) == number;
  }

 private:
  struct Record {
    std::atomic<std::uint32_t> tag{0};  // number of the arming it holds; kWriting meanwhile
    std::atomic<std::int64_t> values[N] = {};
  };
  Record records_[2];
};

}  // namespace plc
