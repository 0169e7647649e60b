// Fuzz target for the log rings: the input is a program of log operations,
// run against the real rings and against a model of what they must hold.
//
// Checked after every operation:
//   - LogMessage accepts exactly the messages of at most 16,363 bytes, and a
//     refused one leaves the notice at level 0;
//   - GetLogCount matches the model;
//   - a record whose bytes still fit in the ring is found, whole, with its
//     tick; any record found is exactly the one written under that index;
//   - a copy never writes past the caller's capacity.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/plcapp.h"

namespace {

constexpr std::uint32_t kRing = 16384;
constexpr std::uint32_t kLongest = 16363;
constexpr char kTooBig[] = "Logging error : message too big";

struct Record {
  std::uint32_t length;
  std::uint32_t tick;
  bool notice;  // the fixed over-long notice rather than a generated text
};

struct Model {
  std::vector<Record> levels[4];
  std::uint32_t next_tick = 1;
};

unsigned char text_byte(std::uint32_t level, std::uint32_t index, std::uint32_t j) {
  return static_cast<unsigned char>(index * 31u + j * 7u + level);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "log fuzz: %s\n", what);
    std::abort();
  }
}

// Whether record `index` of a level must still be intact: it and every newer
// record fit in the ring together.
bool surely_kept(const std::vector<Record>& records, std::uint32_t index) {
  std::uint64_t span = 0;
  for (std::size_t i = index; i < records.size(); ++i) span += records[i].length + 20u;
  return span <= kRing;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint32_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint32_t u16() { return byte() | (byte() << 8); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::vector<char> text(kLongest + 64);
std::vector<char> out(kLongest + 64);

void log_one(Model& m, std::uint32_t level, std::uint32_t length) {
  const bool real_level = level < 4;
  const std::uint32_t index = real_level ? static_cast<std::uint32_t>(m.levels[level].size()) : 0;
  for (std::uint32_t j = 0; j < length && j < text.size(); ++j) {
    text[j] = static_cast<char>(text_byte(level, index, j));
  }
  const std::uint32_t tick = m.next_tick++;
  __tick = tick;
  const int32_t stored = LogMessage(static_cast<uint8_t>(level), text.data(), length);
  if (!real_level) {
    check(stored == 0, "a level of 4 or more stores nothing");
    return;
  }
  if (length > kLongest) {
    check(stored == 0, "an over-long message is refused");
    m.levels[0].push_back({sizeof kTooBig, tick, true});
  } else {
    check(stored == 1, "a message that fits is stored");
    m.levels[level].push_back({length, tick, false});
  }
}

void read_one(Model& m, std::uint32_t level, std::uint32_t index, std::uint32_t capacity) {
  constexpr unsigned char kGuard = 0xA5;
  std::memset(out.data(), kGuard, out.size());
  std::uint32_t tick = 0xFFFFFFFFu, sec = 0, nsec = 0;
  const std::uint32_t length =
      GetLogMessage(static_cast<uint8_t>(level), index, out.data(), capacity, &tick, &sec, &nsec);
  if (level >= 4) {
    check(length == 0 && tick == 0xFFFFFFFFu, "a level of 4 or more finds nothing");
    return;
  }
  const std::vector<Record>& records = m.levels[level];
  const bool found = tick != 0xFFFFFFFFu;
  if (index >= records.size()) {
    check(!found && length == 0, "an index not below the count is not found");
    return;
  }
  const Record& r = records[index];
  if (surely_kept(records, index)) check(found, "a record that still fits is found");
  if (!found) {
    check(length == 0, "a record not found reports length 0");
    return;
  }
  check(length == r.length, "the full length is reported");
  check(tick == r.tick, "the record's own tick comes back");
  const std::uint32_t copied = capacity < r.length ? capacity : r.length;
  for (std::uint32_t j = 0; j < copied; ++j) {
    const unsigned char want = r.notice ? static_cast<unsigned char>(kTooBig[j])
                                        : text_byte(level, index, j);
    check(static_cast<unsigned char>(out[j]) == want, "the text comes back byte for byte");
  }
  for (std::size_t j = copied; j < out.size(); ++j) {
    check(static_cast<unsigned char>(out[j]) == kGuard, "nothing is written past the capacity");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ResetLogCount();
  Model m;
  Input in(data, size);
  for (int steps = 0; !in.empty() && steps < 4096; ++steps) {
    const std::uint32_t op = in.byte();
    const std::uint32_t level = op >> 6 == 3 ? 4 + (op & 3) : op >> 6;  // mostly real levels
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {  // short messages, the common case
        log_one(m, level, in.byte());
        break;
      }
      case 3: {  // any length, past the limit too
        log_one(m, level, in.u16() % (kLongest + 40));
        break;
      }
      case 4:
      case 5: {  // read one of the newest, or any index
        const std::uint32_t pick = in.byte();
        const std::uint32_t count = level < 4 ? static_cast<std::uint32_t>(m.levels[level].size()) : 0;
        const std::uint32_t index = (pick & 0x80) ? in.u16() : count - 1 - (pick & 0x7F);
        const std::uint32_t capacity = (in.byte() & 1) ? kLongest + 8 : in.u16() % 300;
        read_one(m, level, index, capacity);
        break;
      }
      case 6: {
        const std::uint32_t count = GetLogCount(static_cast<uint8_t>(level));
        check(count == (level < 4 ? m.levels[level].size() : 0), "the count matches");
        break;
      }
      case 7: {
        if ((in.byte() & 15) == 0) {
          ResetLogCount();
          for (auto& records : m.levels) records.clear();
        }
        break;
      }
    }
  }
  return 0;
}
