// Fuzz target for the log rings: the input is a program of log operations,
// run against the real rings and against a model of what they must hold.
//
// A program may also pause a write between its reservation and its copy, or
// a read between finding its trailer and copying the text, and run further
// operations (more writes, reads, resets, pauses) in that gap, through the
// log's test seams. So it interleaves reservation, copy, read and reset in
// every order a preempted thread could meet them.
//
// Checked after every operation:
//   - LogMessage accepts exactly the messages of at most 16,363 bytes, and a
//     refused one leaves the notice at level 0;
//   - GetLogCount matches the model;
//   - any record found is exactly the one written under that index since
//     the last reset: text, length and tick;
//   - a record whose bytes still fit in the ring is found, unless a write
//     is pending, or one finished late, among it and the records after it;
//   - a record being written is never found;
//   - a copy never writes past the caller's capacity.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/plcapp.h"
#include "runtime/log_seams.h"

namespace {

constexpr std::uint32_t kRing = 16384;
constexpr std::uint32_t kLongest = 16363;
constexpr char kTooBig[] = "Logging error : message too big";
constexpr int kMaxDepth = 3;     // paused operations inside paused operations
constexpr int kMaxSteps = 4096;  // operations per input, nested ones included

struct Record {
  std::uint32_t length;
  std::uint32_t tick;
  bool notice;           // the fixed over-long notice rather than a generated text
  bool pending = false;  // reserved, not yet copied
  bool late = false;     // a write that began earlier finished after this one: may be overrun
};

struct Model {
  std::vector<Record> levels[4];
  std::uint32_t resets = 0;  // bumped by every reset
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

// Whether record `index` of a level must still be found: it and every newer
// record fit in the ring together, and none of them is being written or was
// possibly overrun by a late copy.
bool surely_kept(const std::vector<Record>& records, std::uint32_t index) {
  std::uint64_t span = 0;
  for (std::size_t i = index; i < records.size(); ++i) {
    if (records[i].pending || records[i].late) return false;
    span += records[i].length + 20u;
  }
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

// One text and one output buffer per nesting depth: a paused writer copies
// from its text, and a paused reader fills its output, after the nested
// operations have run.
std::vector<char> texts[kMaxDepth + 1];
std::vector<char> outs[kMaxDepth + 1];

struct Run {
  Model model;
  Input* in;
  int depth = 0;
  int steps = 0;
};
Run* run_now = nullptr;

void run_ops(Run& run, int budget);

// ---- Writes -------------------------------------------------------------

struct PausedWrite {
  bool fired = false;
  std::uint32_t level = 0, index = 0, resets = 0;
  std::uint32_t length = 0, tick = 0;
  int nested = 0;
};
PausedWrite* paused_write = nullptr;

void after_reserve(std::uint8_t level, std::uint32_t index) {
  plc::log_seams().after_reserve = nullptr;
  PausedWrite& p = *paused_write;
  paused_write = nullptr;
  Run& run = *run_now;
  std::vector<Record>& records = run.model.levels[level];
  check(index == records.size(), "the reservation takes the next index");
  const bool notice = p.length > kLongest;
  check(level == (notice ? 0u : p.level), "the reservation is at the message's level");
  records.push_back({notice ? static_cast<std::uint32_t>(sizeof kTooBig) : p.length, p.tick, notice, true});
  p.fired = true;
  p.level = level;
  p.index = index;
  p.resets = run.model.resets;
  ++run.depth;
  run_ops(run, p.nested);
  --run.depth;
}

void log_one(Run& run, std::uint32_t level, std::uint32_t length, int nested) {
  Model& m = run.model;
  std::vector<char>& text = texts[run.depth];
  const bool real_level = level < 4;
  const std::uint32_t index = real_level ? static_cast<std::uint32_t>(m.levels[level].size()) : 0;
  for (std::uint32_t j = 0; j < length && j < text.size(); ++j) {
    text[j] = static_cast<char>(text_byte(level, index, j));
  }
  const std::uint32_t tick = m.next_tick++;
  __tick = tick;

  PausedWrite pause;
  pause.level = level;
  pause.length = length;
  pause.tick = tick;
  pause.nested = nested;
  if (nested > 0) {
    paused_write = &pause;
    plc::log_seams().after_reserve = after_reserve;
  }
  const int32_t stored = LogMessage(static_cast<uint8_t>(level), text.data(), length);
  plc::log_seams().after_reserve = nullptr;
  paused_write = nullptr;

  if (!real_level) {
    check(stored == 0, "a level of 4 or more stores nothing");
    check(!pause.fired, "a level of 4 or more reserves nothing");
    return;
  }
  check(stored == (length > kLongest ? 0 : 1), "exactly the messages that fit are stored");
  if (!pause.fired) {
    if (length > kLongest) {
      m.levels[0].push_back({sizeof kTooBig, tick, true});
    } else {
      m.levels[level].push_back({length, tick, false});
    }
    return;
  }
  // The paused write has now copied. What was written meanwhile, in the
  // same ring, may lie under its bytes.
  std::vector<Record>& records = m.levels[pause.level];
  if (m.resets == pause.resets) {
    records[pause.index].pending = false;
    for (std::size_t i = pause.index + 1; i < records.size(); ++i) records[i].late = true;
  } else {
    for (Record& r : records) r.late = true;  // its record is gone; its bytes are not
  }
}

// ---- Reads --------------------------------------------------------------

int paused_read_ops = 0;

void before_copy(std::uint8_t, std::uint32_t) {
  plc::log_seams().before_copy = nullptr;
  Run& run = *run_now;
  const int nested = paused_read_ops;
  paused_read_ops = 0;
  ++run.depth;
  run_ops(run, nested);
  --run.depth;
}

void read_one(Run& run, std::uint32_t level, std::uint32_t index, std::uint32_t capacity, int nested) {
  Model& m = run.model;
  std::vector<char>& out = outs[run.depth];
  constexpr unsigned char kGuard = 0xA5;
  std::memset(out.data(), kGuard, out.size());

  // What the request names before anything can run inside it.
  const bool real_level = level < 4;
  const bool existed = real_level && index < m.levels[level].size();
  const Record r = existed ? m.levels[level][index] : Record{0, 0, false};
  const bool must_find = existed && surely_kept(m.levels[level], index);
  const std::uint32_t resets = m.resets;

  if (nested > 0) {
    paused_read_ops = nested;
    plc::log_seams().before_copy = before_copy;
  }
  std::uint32_t tick = 0xFFFFFFFFu, sec = 0, nsec = 0;
  const std::uint32_t length =
      GetLogMessage(static_cast<uint8_t>(level), index, out.data(), capacity, &tick, &sec, &nsec);
  plc::log_seams().before_copy = nullptr;
  paused_read_ops = 0;

  const bool found = tick != 0xFFFFFFFFu;
  if (!real_level) {
    check(length == 0 && !found, "a level of 4 or more finds nothing");
    return;
  }
  if (!existed) {
    check(!found && length == 0, "an index not below the count is not found");
    return;
  }
  // Only an undisturbed read must find what surely fits.
  if (must_find && nested == 0) check(found, "a record that still fits is found");
  if (!found) {
    check(length == 0, "a record not found reports length 0");
    for (const char c : out) check(static_cast<unsigned char>(c) == kGuard, "a record not found writes nothing");
    return;
  }
  check(m.resets == resets, "nothing is found across a reset");
  check(!r.pending, "a record being written is not found");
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

// ---- The program --------------------------------------------------------

void reset(Model& m) {
  ResetLogCount();
  for (auto& records : m.levels) records.clear();
  ++m.resets;
}

// Operations to run inside a paused one: none at the deepest level.
int nested_ops(const Run& run, std::uint32_t b) {
  return run.depth < kMaxDepth ? 1 + static_cast<int>((b >> 4) % 8) : 0;
}

void run_ops(Run& run, int budget) {
  Input& in = *run.in;
  Model& m = run.model;
  for (int done = 0; done < budget && !in.empty() && run.steps < kMaxSteps; ++done, ++run.steps) {
    const std::uint32_t op = in.byte();
    const std::uint32_t level = op >> 6 == 3 ? 4 + (op & 3) : op >> 6;  // mostly real levels
    switch (op & 7) {
      case 0:
      case 1:
      case 2:  // short messages, the common case
        log_one(run, level, in.byte(), 0);
        break;
      case 3:  // any length, past the limit too
        log_one(run, level, in.u16() % (kLongest + 40), 0);
        break;
      case 4:
      case 5: {  // read one of the newest, or any index
        const std::uint32_t pick = in.byte();
        const std::uint32_t count = level < 4 ? static_cast<std::uint32_t>(m.levels[level].size()) : 0;
        const std::uint32_t index = (pick & 0x80) ? in.u16() : count - 1 - (pick & 0x7F);
        const std::uint32_t capacity = (in.byte() & 1) ? kLongest + 8 : in.u16() % 300;
        read_one(run, level, index, capacity, 0);
        break;
      }
      case 6: {
        const std::uint32_t count = GetLogCount(static_cast<uint8_t>(level));
        check(count == (level < 4 ? m.levels[level].size() : 0), "the count matches");
        break;
      }
      case 7: {
        const std::uint32_t b = in.byte();
        switch (b & 15) {
          case 0:
            reset(m);
            break;
          case 1: {  // a write paused between reservation and copy
            const std::uint32_t length = (b & 0x80) ? in.u16() % (kLongest + 40) : in.byte();
            log_one(run, level, length, nested_ops(run, b));
            break;
          }
          case 2: {  // a read paused between trailer and copy
            const std::uint32_t count = level < 4 ? static_cast<std::uint32_t>(m.levels[level].size()) : 0;
            const std::uint32_t index = count - 1 - in.byte() % 16;
            read_one(run, level, index, kLongest + 8, nested_ops(run, b));
            break;
          }
          default:
            break;
        }
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (auto& t : texts) t.resize(kLongest + 64);
  for (auto& o : outs) o.resize(kLongest + 64);
  ResetLogCount();
  Input in(data, size);
  Run run;
  run.in = &in;
  run_now = &run;
  run_ops(run, kMaxSteps);
  run_now = nullptr;
  plc::log_seams() = {};
  return 0;
}
