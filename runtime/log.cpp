// Log rings: four 16 KiB rings, one per level 0..3, their cursor words and,
// beside the rings, one seal and one place per recent record.
//
// A record is the message text followed by a 20-byte trailer (index, length,
// tick, seconds, nanoseconds; native byte order). Writers reserve a record by
// a compare-exchange of the level's cursor word and then fill it without any
// lock; readers walk backwards from the write offset over the records
// whose writers have finished and trust a trailer only when it carries the
// index the walk expects.
//
// Why a reader never hands out a wrong record
//
// The ring alone cannot tell a reader that the bytes it copied are the ones
// their writer meant: a writer preempted between reservation and copy may
// write its text over newer records once the ring has wrapped past it; a
// wrap during the reader's own copy changes bytes it already checked; and
// after a reset the old trailers carry the new indexes again. So each writer,
// once its copy is done, stores a seal: a 64-bit hash of its trailer, its
// text and the reset generation, computed from the caller's bytes, never from
// the ring. The seal lives outside the rings (LogSeal, slot index mod 1024)
// where no other record's bytes can land. A reader copies the trailer and the
// whole text into a buffer of its own, hashes exactly those bytes with the
// generation it started under, and answers only when the seal matches and
// no reset came in between; then, and only then, it writes to the caller.
//   - late writer: the newer records it overran no longer hash to their
//     seals, so they read as not found;
//   - torn read: bytes that changed under the copy do not hash to the seal;
//   - stale record after a reset: the reset moves the generation, which is
//     part of every seal, so an old record never matches a new one's seal;
//     nor a record still being written, whose slot still holds an older seal.
// Equal hashes for different bytes come with odds of about 2^-64 per damaged
// read.
//
// Why a record being written hides no other
//
// A writer stopped between its reservation and its copy (a host thread
// preempted while logging) leaves no trailer yet, and a trailer caught
// half-written can carry its new index with a stale length: a walk that
// found each older trailer from the newer one's text would stop there, or
// go astray, and every older record would read as not found until that
// writer went on. So each finished writer also stores its record's place
// (LogPlace, beside its seal): its index, its generation and the ring
// offset just past its trailer. The reader walks back from the newest
// record from place to place, checks that each trailer carries its index,
// and passes over a record with no place yet: only that one reads as not
// found. The records passed over still count towards the ring's worth of
// bytes behind which every record is lost.
//
// The cursor word: high half the message count; low half the write offset
// (bits 0..13) and the reset generation (bits 14..31). Keeping the
// generation in the word that writers already exchange ties every
// reservation to exactly one generation at no cost; ResetLogCount moves it
// with the same exchange, so a reset can never be lost to a writer.
#include <atomic>
#include <cstdint>
#include <cstring>

#include <cstdio>

#include "include/plcapp.h"
#include "runtime/log_seams.h"
#include "runtime/plc_runtime.h"
#include "common/relaxed.h"

namespace {

constexpr std::uint32_t kLevels = PLC_LOG_LEVEL_COUNT;
constexpr std::uint32_t kRingSize = PLC_LOG_RING_BYTES;
constexpr std::uint32_t kRingMask = kRingSize - 1;
constexpr std::uint32_t kTrailerSize = 20;
// A record is then at most one byte shorter than the ring.
constexpr std::uint32_t kLongestMessage = kRingSize - 1 - kTrailerSize;
static_assert(kLongestMessage == PLC_LOG_MESSAGE_MAX);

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

// Ring copies move whole words where they can (see put/get).
using Word = std::uintptr_t;  // lock-free on both targets
static_assert(std::atomic_ref<Word>::is_always_lock_free);
static_assert(kRingSize % sizeof(Word) == 0, "every ring starts on a word boundary");

alignas(Word) unsigned char LogBuff[kLevels][kRingSize];
alignas(8) std::int64_t LogCursor[kLevels];

// One seal per record, in the slot of its index mod kSeals. A slot is
// reused only 1,024 records later, by when the record (at least 20 bytes
// each) is long overrun; its seal then simply stops matching.
constexpr std::uint32_t kSeals = 1024;
static_assert(kSeals * kTrailerSize > kRingSize, "a slot outlives its record");
alignas(8) std::uint64_t LogSeal[kLevels][kSeals];
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
// And one place per finished record, in the same slot: a cursor word made
// of its index, its generation and the ring offset just past its trailer.
alignas(8) std::int64_t LogPlace[kLevels][kSeals];

plc::LogSeams seams{};

constexpr std::uint32_t kOffsetBits = 14;
static_assert(kRingSize == 1u << kOffsetBits);

std::uint32_t write_offset(std::int64_t cursor) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(cursor)) & kRingMask;
}
std::uint32_t generation(std::int64_t cursor) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(cursor)) >> kOffsetBits;
}
std::uint32_t message_count(std::int64_t cursor) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(cursor) >> 32);
}
std::int64_t make_cursor(std::uint32_t offset, std::uint32_t gen, std::uint32_t count) {
  const std::uint32_t low = (gen << kOffsetBits) | (offset & kRingMask);  // gen wraps in 18 bits
  return static_cast<std::int64_t>((std::uint64_t{count} << 32) | low);
}

// One whole-word read: the two halves always belong together.
std::int64_t read_cursor(std::uint32_t level) {
  return std::atomic_ref<std::int64_t>(LogCursor[level]).load(std::memory_order_acquire);
}

std::atomic_ref<std::uint64_t> seal_of(std::uint32_t level, std::uint32_t index) {
  return std::atomic_ref<std::uint64_t>(LogSeal[level][index % kSeals]);
}
std::atomic_ref<std::int64_t> place_of(std::uint32_t level, std::uint32_t index) {
  return std::atomic_ref<std::int64_t>(LogPlace[level][index % kSeals]);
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

void put_trailer(unsigned char* ring, std::uint32_t at, const Trailer& trailer) {
  unsigned char bytes[kTrailerSize];
  std::memcpy(bytes, &trailer, kTrailerSize);
  put_wrapped(ring, at, bytes, kTrailerSize);
}
Trailer get_trailer(unsigned char* ring, std::uint32_t at) {
  unsigned char bytes[kTrailerSize];
  get_wrapped(ring, at, bytes, kTrailerSize);
  Trailer trailer;
  std::memcpy(&trailer, bytes, kTrailerSize);
  return trailer;
}

// The seal: a word-at-a-time 64-bit hash of the text, then of the trailer's
// fields and the generation. Each step is a bijection of the state for a
// fixed input word and of the input word for a fixed state, and the length
// is among the fields, so any change to the record scrambles the result.
std::uint64_t seal(std::uint32_t gen, const Trailer& trailer, const unsigned char* text) {
  std::uint64_t state = 0x243F6A8885A308D3ull;
  auto mix = [&state](std::uint64_t word) {
    state = (state ^ word) * 0x9E3779B97F4A7C15ull;
    state ^= state >> 29;
  };
  const std::uint32_t n = trailer.length;
  std::uint32_t i = 0;
  for (; n - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text + i, 8);
    mix(word);
  }
  std::uint64_t tail = 0;
  if (n > i) std::memcpy(&tail, text + i, n - i);
  mix(tail);
  mix(std::uint64_t{trailer.index} | std::uint64_t{trailer.length} << 32);
  mix(std::uint64_t{trailer.tick} | std::uint64_t{static_cast<std::uint32_t>(trailer.seconds)} << 32);
  mix(std::uint64_t{static_cast<std::uint32_t>(trailer.nanoseconds)} | std::uint64_t{gen} << 32);
  state ^= state >> 33;
  state *= 0xFF51AFD7ED558CCDull;
  state ^= state >> 33;
  state *= 0xC4CEB9FE1A85EC53ull;
  state ^= state >> 33;
  return state;
}

}  // namespace

namespace plc {

LogSeams& log_seams() { return seams; }

}  // namespace plc

extern "C" {

int32_t LogMessage(uint8_t level, const char* text, uint32_t length) {
  if (level >= kLevels) return 0;
  if (text == nullptr && length > 0) return 0;  // nothing to read from
  if (length > kLongestMessage) {
    plc::log_text(PLC_LOG_LEVEL_CRITICAL, kTooBig, plc::Terminator::kStored);
    return 0;
  }

  IEC_TIMESPEC now;
  PLC_GetTime(&now);
  Trailer trailer{0, length, plc::load(__tick), now.tv_sec, now.tv_nsec};

  // Reserve: only the compare-exchange serialises writers, and a failed one
  // hands back the word as it is now, which is the next attempt's reading.
  std::int64_t seen = read_cursor(level);
  for (;;) {
    const std::int64_t next = make_cursor(write_offset(seen) + length + kTrailerSize, generation(seen),
                                          message_count(seen) + 1);
    if (seams.before_exchange != nullptr) seams.before_exchange(level, message_count(seen));
    const std::int64_t found = AtomicCompareExchange64(&LogCursor[level], seen, next);
    if (found == seen) break;
    seen = found;
  }
  const std::uint32_t offset = write_offset(seen);
  trailer.index = message_count(seen);
  if (seams.after_reserve != nullptr) seams.after_reserve(level, trailer.index);

  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  unsigned char* ring = LogBuff[level];
  put_wrapped(ring, offset, bytes, length);
  put_trailer(ring, (offset + length) & kRingMask, trailer);
  // Last: the record is complete. Made from the caller's bytes, so a ring
  // that another writer has meanwhile overrun never matches it.
  seal_of(level, trailer.index).store(seal(generation(seen), trailer, bytes), std::memory_order_release);
  place_of(level, trailer.index)
      .store(make_cursor(offset + length + kTrailerSize, generation(seen), trailer.index), std::memory_order_release);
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
  const std::uint32_t gen = generation(cursor);
  const std::uint32_t end = write_offset(cursor);
  std::uint32_t expected = message_count(cursor);
  if (end == 0 && expected == 0) return 0;

  if (index >= expected) return 0;  // never written

  // Backwards from the newest record, from place to place: each finished
  // record says where its trailer ends, and its trailer must be there with
  // its index.
  unsigned char* ring = LogBuff[level];
  std::uint32_t newer_start = end;  // where the oldest record found so far begins
  std::uint32_t passed = 0;         // records passed over, not found
  std::uint32_t at;
  Trailer trailer;
  // Bytes from the start of the record reached so far up to the write
  // offset. A trailer can survive while the newest records have already run
  // over the start of its text; a record further back than one ring's worth
  // is lost even when its trailer still reads right.
  std::uint64_t span = 0;
  for (;;) {
    const std::uint32_t current = --expected;
    const std::int64_t place = place_of(level, current).load(std::memory_order_acquire);
    if (message_count(place) == current && generation(place) == gen) {
      at = (write_offset(place) - kTrailerSize) & kRingMask;
      trailer = get_trailer(ring, at);
      if (trailer.index == current && trailer.length <= kLongestMessage) {
        // Records passed over lie between this one and the one found before.
        span += ((newer_start - write_offset(place)) & kRingMask) + kTrailerSize + trailer.length;
        if (span > kRingSize) return 0;
        if (current == index) break;
        newer_start = (at - trailer.length) & kRingMask;
        continue;
      }
    }
    // Still being written, or overwritten: passed over.
    if (current == index || ++passed > kSeals) return 0;
  }
  if (seams.before_copy != nullptr) seams.before_copy(level, index);

  // The whole text into a buffer of our own, then the check: only bytes
  // that match the writer's seal ever reach the caller.
  unsigned char text[kLongestMessage];
  get_wrapped(ring, (at - trailer.length) & kRingMask, text, trailer.length);
  if (seal(gen, trailer, text) != seal_of(level, index).load(std::memory_order_acquire)) return 0;
  if (generation(read_cursor(level)) != gen) return 0;  // reset meanwhile: the record is gone

  // Null out-pointers and a null buffer are skipped, not written through.
  if (tick != nullptr) *tick = trailer.tick;
  if (tv_sec != nullptr) *tv_sec = static_cast<uint32_t>(trailer.seconds);
  if (tv_nsec != nullptr) *tv_nsec = static_cast<uint32_t>(trailer.nanoseconds);
  const std::uint32_t copied = capacity < trailer.length ? capacity : trailer.length;
  if (buffer != nullptr && copied > 0) std::memcpy(buffer, text, copied);
  return trailer.length;
}

void ResetLogCount(void) {
  // Through the writers' own exchange: a reset never lands between another
  // writer's reading and its store. The new generation makes every record
  // of the old one unreadable, whatever its trailer says.
  for (std::int64_t& cursor : LogCursor) {
    std::int64_t seen = std::atomic_ref<std::int64_t>(cursor).load(std::memory_order_acquire);
    for (;;) {
      const std::int64_t found = AtomicCompareExchange64(&cursor, seen, make_cursor(0, generation(seen) + 1, 0));
      if (found == seen) break;
      seen = found;
    }
  }
}

}  // extern "C"
