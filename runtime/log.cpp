// Log rings: four 16 KiB rings, one per level 0..3, and their cursor words.
//
// A record is the message text followed by a 20-byte trailer (index, length,
// tick, seconds, nanoseconds; native byte order). Writers reserve a record by
// a compare-exchange of the level's cursor word (low half: write offset, high
// half: message count) and then fill it without any lock; readers walk the
// trailers backwards from the write offset and trust a trailer only when it
// carries the index the walk expects.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "include/plcapp.h"
#include "runtime/relaxed.h"

namespace {

constexpr std::uint32_t kLevels = 4;
constexpr std::uint32_t kRingSize = 16384;
constexpr std::uint32_t kRingMask = kRingSize - 1;
constexpr std::uint32_t kTrailerSize = 20;
// A record is then at most one byte shorter than the ring.
constexpr std::uint32_t kLongestMessage = kRingSize - 1 - kTrailerSize;
static_assert(kLongestMessage == 16363);

constexpr char kTooBig[] = "Logging error : message too big";  // logged with its zero byte
static_assert(sizeof kTooBig == 32);

struct Trailer {
  std::uint32_t index;
  std::uint32_t length;
  std::uint32_t tick;
  std::int32_t seconds;
  std::int32_t nanoseconds;
};
static_assert(sizeof(Trailer) == kTrailerSize);
constexpr std::uint32_t kIndexBytes = sizeof(std::uint32_t);  // the trailer's first field

// Ring copies move whole words where they can (see put/get).
using Word = std::uintptr_t;  // lock-free on both targets
static_assert(std::atomic_ref<Word>::is_always_lock_free);
static_assert(kRingSize % sizeof(Word) == 0, "every ring starts on a word boundary");

alignas(Word) unsigned char LogBuff[kLevels][kRingSize];
alignas(8) std::int64_t LogCursor[kLevels];

std::uint32_t write_offset(std::int64_t cursor) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(cursor));
}
std::uint32_t message_count(std::int64_t cursor) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(cursor) >> 32);
}
std::int64_t make_cursor(std::uint32_t offset, std::uint32_t count) {
  return static_cast<std::int64_t>((std::uint64_t{count} << 32) | offset);
}

// One whole-word read: the two halves always belong together.
std::int64_t read_cursor(std::uint32_t level) {
  return std::atomic_ref<std::int64_t>(LogCursor[level]).load(std::memory_order_acquire);
}

// Ring bytes are read while another writer may be filling them: that is the
// design, and the index check rejects what a reader catches half-written. So
// every ring access is a relaxed atomic one, which on the targets is an
// ordinary move: no lock, and no data race for the checker. Whole aligned
// words where the piece allows, single bytes at its ends; the caller's side
// goes through memcpy, since its buffers have any alignment.

std::atomic_ref<Word> ring_word(unsigned char* ring, std::uint32_t at) {
  return std::atomic_ref<Word>(*reinterpret_cast<Word*>(ring + at));
}
std::atomic_ref<unsigned char> ring_byte(unsigned char* ring, std::uint32_t at) {
  return std::atomic_ref<unsigned char>(ring[at]);
}
bool word_aligned(std::uint32_t at) { return at % sizeof(Word) == 0; }

void put(unsigned char* ring, std::uint32_t at, const unsigned char* from, std::uint32_t n) {
  std::uint32_t i = 0;
  for (; i < n && !word_aligned(at + i); ++i) ring_byte(ring, at + i).store(from[i], std::memory_order_relaxed);
  for (; n - i >= sizeof(Word); i += sizeof(Word)) {
    Word w;
    std::memcpy(&w, from + i, sizeof w);
    ring_word(ring, at + i).store(w, std::memory_order_relaxed);
  }
  for (; i < n; ++i) ring_byte(ring, at + i).store(from[i], std::memory_order_relaxed);
}
// Readers only load, but std::atomic_ref wants a mutable object.
void get(unsigned char* ring, std::uint32_t at, unsigned char* to, std::uint32_t n) {
  std::uint32_t i = 0;
  for (; i < n && !word_aligned(at + i); ++i) to[i] = ring_byte(ring, at + i).load(std::memory_order_relaxed);
  for (; n - i >= sizeof(Word); i += sizeof(Word)) {
    const Word w = ring_word(ring, at + i).load(std::memory_order_relaxed);
    std::memcpy(to + i, &w, sizeof w);
  }
  for (; i < n; ++i) to[i] = ring_byte(ring, at + i).load(std::memory_order_relaxed);
}

// n bytes at ring offset `at` (0..16383), n at most the ring's size: one
// piece up to the end of the ring, the rest from offset 0.
void put_wrapped(unsigned char* ring, std::uint32_t at, const unsigned char* from, std::uint32_t n) {
  const std::uint32_t first = n < kRingSize - at ? n : kRingSize - at;
  put(ring, at, from, first);
  put(ring, 0, from + first, n - first);
}
void get_wrapped(unsigned char* ring, std::uint32_t at, unsigned char* to, std::uint32_t n) {
  const std::uint32_t first = n < kRingSize - at ? n : kRingSize - at;
  get(ring, at, to, first);
  get(ring, 0, to + first, n - first);
}

// The index goes in last, with release stores, and is read first, with
// acquire loads: a reader that sees the index it expects also sees the rest
// of that record's trailer and its text.
void put_trailer(unsigned char* ring, std::uint32_t at, const Trailer& trailer) {
  unsigned char bytes[kTrailerSize];
  std::memcpy(bytes, &trailer, kTrailerSize);
  put_wrapped(ring, (at + kIndexBytes) & kRingMask, bytes + kIndexBytes, kTrailerSize - kIndexBytes);
  for (std::uint32_t i = 0; i < kIndexBytes; ++i) {
    ring_byte(ring, (at + i) & kRingMask).store(bytes[i], std::memory_order_release);
  }
}
Trailer get_trailer(unsigned char* ring, std::uint32_t at) {
  unsigned char bytes[kTrailerSize];
  for (std::uint32_t i = 0; i < kIndexBytes; ++i) {
    bytes[i] = ring_byte(ring, (at + i) & kRingMask).load(std::memory_order_acquire);
  }
  get_wrapped(ring, (at + kIndexBytes) & kRingMask, bytes + kIndexBytes, kTrailerSize - kIndexBytes);
  Trailer trailer;
  std::memcpy(&trailer, bytes, kTrailerSize);
  return trailer;
}

}  // namespace

extern "C" {

int32_t LogMessage(uint8_t level, const char* text, uint32_t length) {
  if (level >= kLevels) return 0;
  if (length > kLongestMessage) {
    LogMessage(0, kTooBig, sizeof kTooBig);
    return 0;
  }

  IEC_TIMESPEC now;
  PLC_GetTime(&now);
  Trailer trailer{0, length, plc::load(__tick), now.tv_sec, now.tv_nsec};

  // Reserve: only the compare-exchange serialises writers, and a failed one
  // hands back the word as it is now, which is the next attempt's reading.
  std::int64_t seen = read_cursor(level);
  for (;;) {
    const std::uint32_t offset = write_offset(seen);
    const std::uint32_t count = message_count(seen);
    const std::int64_t next = make_cursor((offset + length + kTrailerSize) & kRingMask, count + 1);
    const std::int64_t found = AtomicCompareExchange64(&LogCursor[level], seen, next);
    if (found == seen) break;
    seen = found;
  }
  const std::uint32_t offset = write_offset(seen);
  trailer.index = message_count(seen);

  unsigned char* ring = LogBuff[level];
  put_wrapped(ring, offset, reinterpret_cast<const unsigned char*>(text), length);
  put_trailer(ring, (offset + length) & kRingMask, trailer);
  return 1;
}

uint32_t GetLogCount(uint8_t level) {
  if (level >= kLevels) return 0;
  return message_count(read_cursor(level));
}

uint32_t GetLogMessage(uint8_t level, uint32_t index, char* buffer, uint32_t capacity, uint32_t* tick,
                       uint32_t* tv_sec, uint32_t* tv_nsec) {
  if (level >= kLevels) return 0;
  const std::int64_t cursor = read_cursor(level);
  std::uint32_t end = write_offset(cursor);
  std::uint32_t expected = message_count(cursor);
  if (end == 0 && expected == 0) return 0;

  // Backwards from the newest record: each trailer ends where the newer
  // record's text begins.
  unsigned char* ring = LogBuff[level];
  std::uint32_t newer_length = 0;
  std::uint32_t at;
  Trailer trailer;
  // Bytes from the start of the record reached so far up to the write
  // offset. A trailer can survive while the newest records have already run
  // over the start of its text; a record further back than one ring's worth
  // is lost even when its trailer still reads right.
  std::uint64_t span = 0;
  for (;;) {
    at = (end - kTrailerSize - newer_length) & kRingMask;
    trailer = get_trailer(ring, at);
    --expected;
    // Overwritten, still being written, or a length no record can have.
    if (trailer.index != expected || trailer.length > kLongestMessage) return 0;
    span += kTrailerSize + trailer.length;
    if (span > kRingSize) return 0;
    if (trailer.index <= index) break;
    end = at;
    newer_length = trailer.length;
  }
  if (trailer.index != index) return 0;

  *tick = trailer.tick;
  *tv_sec = static_cast<uint32_t>(trailer.seconds);
  *tv_nsec = static_cast<uint32_t>(trailer.nanoseconds);
  const std::uint32_t copied = capacity < trailer.length ? capacity : trailer.length;
  get_wrapped(ring, (at - trailer.length) & kRingMask, reinterpret_cast<unsigned char*>(buffer), copied);
  return trailer.length;
}

void ResetLogCount(void) {
  for (std::int64_t& cursor : LogCursor) {
    std::atomic_ref<std::int64_t>(cursor).store(0, std::memory_order_release);
  }
}

}  // extern "C"
