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
// text and the reset epoch, computed from the caller's bytes, never from
// the ring. The seal lives outside the rings (LogSeal, slot index mod 1024)
// where no other record's bytes can land. A reader copies the trailer and the
// whole text into a buffer of its own, hashes exactly those bytes with the
// epoch it started under, and answers only when the seal matches and
// no reset came in between; then, and only then, it writes to the caller.
//   - late writer: the newer records it overran no longer hash to their
//     seals, so they read as not found;
//   - torn read: bytes that changed under the copy do not hash to the seal;
//   - stale record after a reset: the reset moves the epoch, which is part
//     of every seal, so an old record never matches a new one's seal; nor a
//     record still being written, whose slot still holds an older seal.
// Equal hashes for different bytes come with odds of about 2^-64 per damaged
// read.
//
// The reset epoch
//
// LogEpoch counts the resets begun, in 64 bits: it never wraps (at one
// reset a nanosecond, 584 years). The cursor word carries its low 8 bits,
// the generation, so that every reservation is tied to one generation by
// the very exchange that makes it. Resets take turns; each stores the new
// epoch before it exchanges the cursors, so a cursor's generation is that
// of the epoch or of the one before. A writer reads the epoch before its
// reservation (E1) and after it (E2): its reservation belongs to an epoch
// in [E1 - 1, E2], and the one of those with the generation's low bits is
// its own, unless 255 or more resets began during its reservation, when it
// cannot tell and leaves its record unsealed (not found). A reader takes its
// epoch the same way from one reading before the cursor's. The check holds
// whatever the number of resets so far.
//
// Why a writer overtaken in the ring stops
//
// A writer preempted between its reservation and its copy, while a ring's
// worth of newer records is written at its level, would copy its bytes
// over finished records. So the writer copies its record in pieces of at
// most kPiece bytes and, before each piece and before its trailer, looks
// at the cursor: the position in the cursor counts bytes (mod 2^24), so it
// sees exactly whether a newer reservation has reached the place of the
// byte it is about to store one lap on, and whether a reset has come. Then
// it stores nothing more and leaves its record unsealed. What is left: a
// writer preempted between such a look and the stores after it, and
// overtaken meanwhile, still makes those stores: one piece of at most
// kPiece bytes over newer records (at most five of them, a record being 20
// bytes at least), or its 20-byte trailer (at most two) and then its seal
// and place over those of the record 1,024 indexes newer. Those records
// then read as not found; no record is ever read wrong.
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
// position just past its trailer. The reader walks back from the newest
// record from place to place, checks that each trailer carries its index,
// and passes over a record with no place yet: only that one reads as not
// found. The records passed over still count towards the ring's worth of
// bytes behind which every record is lost.
//
// The cursor word: high half the message count; low half the byte position
// (bits 0..23, mod 2^24; the write offset is its low 14 bits) and the
// generation (bits 24..31).
#include <atomic>
#include <cstdint>
#include <cstring>

#include <cstdio>

#include "include/plcapp.h"
#include "platform/platform.h"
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
  std::uint32_t seconds;  // the clock's signed field, kept as unsigned: no jump in 2038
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

// The cursor's low half: the byte position, mod 2^24, and the generation.
constexpr std::uint32_t kPositionBits = 24;
constexpr std::uint32_t kPositionMask = (1u << kPositionBits) - 1;
constexpr std::uint32_t kGenerationMask = 0xFFu;
static_assert(kRingSize <= kPositionMask);

std::uint32_t position(std::int64_t cursor) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(cursor)) & kPositionMask;
}
std::uint32_t write_offset(std::int64_t cursor) { return position(cursor) & kRingMask; }
std::uint32_t generation(std::int64_t cursor) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(cursor)) >> kPositionBits;
}
std::uint32_t message_count(std::int64_t cursor) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(cursor) >> 32);
}
std::int64_t make_cursor(std::uint32_t pos, std::uint64_t epoch, std::uint32_t count) {
  const std::uint32_t gen = static_cast<std::uint32_t>(epoch) & kGenerationMask;
  const std::uint32_t low = (gen << kPositionBits) | (pos & kPositionMask);
  return static_cast<std::int64_t>((std::uint64_t{count} << 32) | low);
}

// One whole-word read: the two halves always belong together.
std::int64_t read_cursor(std::uint32_t level) {
  return std::atomic_ref<std::int64_t>(LogCursor[level]).load(std::memory_order_acquire);
}

// Resets begun; see "The reset epoch". Resets take turns on reset_turn.
std::atomic<std::uint64_t> LogEpoch{0};
std::atomic<bool> reset_turn{false};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

std::uint64_t read_epoch() { return LogEpoch.load(std::memory_order_acquire); }

// The epoch with generation `gen` among [low, high]; false when there is
// none or more than one.
bool epoch_of(std::uint32_t gen, std::uint64_t low, std::uint64_t high, std::uint64_t* epoch) {
  if (high < low || high - low > kGenerationMask) return false;
  const std::uint64_t e = high - ((static_cast<std::uint32_t>(high) - gen) & kGenerationMask);
  if (e < low) return false;
  *epoch = e;
  return true;
}

// A record is stored in pieces of at most this many bytes, the cursor
// looked at before each (see "Why a writer overtaken in the ring stops").
constexpr std::uint32_t kPiece = 64;
// Newer records than this many, each 20 bytes at least, fill more than the
// ring; fewer than it keep the byte distance well inside 24 bits.
constexpr std::uint32_t kSurelyOvertaken = kRingSize / kTrailerSize + 1;
static_assert(std::uint64_t{kSurelyOvertaken} * kRingSize < kPositionMask);

// Whether record `index` of `epoch`, reserved at position `start`, may no
// longer store its byte `at` (0 .. length + 20): a reset has begun since,
// or a newer reservation has reached that byte's place one lap on.
bool overtaken(std::uint32_t level, std::uint64_t epoch, std::uint32_t start, std::uint32_t index, std::uint32_t at) {
  if (read_epoch() != epoch) return true;
  const std::int64_t now = read_cursor(level);
  if (generation(now) != (static_cast<std::uint32_t>(epoch) & kGenerationMask)) return true;
  if (message_count(now) - index - 1 >= kSurelyOvertaken) return true;
  const std::uint32_t reserved_since_start = (position(now) - start) & kPositionMask;
  return reserved_since_start > at + kRingSize;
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
std::uint64_t seal(std::uint64_t epoch, const Trailer& trailer, const unsigned char* text) {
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
  mix(std::uint64_t{trailer.tick} | std::uint64_t{trailer.seconds} << 32);
  mix(std::uint64_t{static_cast<std::uint32_t>(trailer.nanoseconds)});
  mix(epoch);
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
  Trailer trailer{0, length, plc::load(__tick), static_cast<std::uint32_t>(now.tv_sec), now.tv_nsec};

  // Reserve: only the compare-exchange serialises writers, and a failed one
  // hands back the word as it is now, which is the next attempt's reading.
  // The epoch read before and after tells whose generation it was.
  const std::uint64_t epoch_before = read_epoch();
  std::int64_t seen = read_cursor(level);
  for (;;) {
    const std::int64_t next = make_cursor(position(seen) + length + kTrailerSize, generation(seen),
                                          message_count(seen) + 1);
    if (seams.before_exchange != nullptr) seams.before_exchange(level, message_count(seen));
    const std::int64_t found = AtomicCompareExchange64(&LogCursor[level], seen, next);
    if (found == seen) break;
    seen = found;
  }
  const std::uint64_t epoch_after = read_epoch();
  const std::uint32_t start = position(seen);
  const std::uint32_t offset = write_offset(seen);
  trailer.index = message_count(seen);
  if (seams.after_reserve != nullptr) seams.after_reserve(level, trailer.index);

  // Overtaken, or of an epoch it cannot name: the record is left unsealed
  // (not found) and nothing more is stored, so no newer record is damaged.
  std::uint64_t epoch = 0;
  if (!epoch_of(generation(seen), epoch_before == 0 ? 0 : epoch_before - 1, epoch_after, &epoch)) return 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  unsigned char* ring = LogBuff[level];
  for (std::uint32_t at = 0; at < length; at += kPiece) {
    if (overtaken(level, epoch, start, trailer.index, at)) return 1;
    if (seams.before_piece != nullptr) seams.before_piece(level, trailer.index, at);
    const std::uint32_t n = length - at < kPiece ? length - at : kPiece;
    put_wrapped(ring, (offset + at) & kRingMask, bytes + at, n);
  }
  if (overtaken(level, epoch, start, trailer.index, length)) return 1;
  put_trailer(ring, (offset + length) & kRingMask, trailer);
  // Last: the record is complete. Made from the caller's bytes, so a ring
  // that another writer has meanwhile overrun never matches it.
  seal_of(level, trailer.index).store(seal(epoch, trailer, bytes), std::memory_order_release);
  place_of(level, trailer.index)
      .store(make_cursor(start + length + kTrailerSize, epoch, trailer.index), std::memory_order_release);
  return 1;
}

uint32_t GetLogCount(uint8_t level) {
  if (level >= kLevels) return 0;
  return message_count(read_cursor(level));
}

uint32_t GetLogMessage(uint8_t level, uint32_t index, char* buffer, uint32_t capacity, uint32_t* tick,
                       uint32_t* tv_sec, uint32_t* tv_nsec) {
  if (level >= kLevels) return 0;
  // The epoch first: the cursor's generation is then that epoch's or the
  // one's before (a reset between the two readings: not found).
  const std::uint64_t epoch_seen = read_epoch();
  const std::int64_t cursor = read_cursor(level);
  const std::uint32_t gen = generation(cursor);
  std::uint64_t epoch = 0;
  if (!epoch_of(gen, epoch_seen == 0 ? 0 : epoch_seen - 1, epoch_seen, &epoch)) return 0;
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
  if (seal(epoch, trailer, text) != seal_of(level, index).load(std::memory_order_acquire)) return 0;
  // A reset meanwhile: the record is gone.
  if (read_epoch() != epoch_seen || generation(read_cursor(level)) != gen) return 0;

  // Null out-pointers and a null buffer are skipped, not written through.
  if (tick != nullptr) *tick = trailer.tick;
  if (tv_sec != nullptr) *tv_sec = trailer.seconds;
  if (tv_nsec != nullptr) *tv_nsec = static_cast<uint32_t>(trailer.nanoseconds);
  const std::uint32_t copied = capacity < trailer.length ? capacity : trailer.length;
  if (buffer != nullptr && copied > 0) std::memcpy(buffer, text, copied);
  return trailer.length;
}

void ResetLogCount(void) {
  // Resets take turns (host threads only; writers never wait for one). The
  // new epoch is stored before any cursor moves to it, and each cursor moves
  // through the writers' own exchange, so a reset never lands between
  // another writer's reading and its store. The new generation makes every
  // record of the old one unreadable, whatever its trailer says.
  while (reset_turn.exchange(true, std::memory_order_acquire)) plat::yield();
  const std::uint64_t epoch = LogEpoch.load(std::memory_order_relaxed) + 1;
  LogEpoch.store(epoch, std::memory_order_release);
  for (std::int64_t& cursor : LogCursor) {
    std::int64_t seen = std::atomic_ref<std::int64_t>(cursor).load(std::memory_order_acquire);
    for (;;) {
      const std::int64_t found = AtomicCompareExchange64(&cursor, seen, make_cursor(0, epoch, 0));
      if (found == seen) break;
      seen = found;
    }
  }
  reset_turn.store(false, std::memory_order_release);
}

}  // extern "C"
