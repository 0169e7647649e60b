// The retained rows: restore at start and the cycle's copy into its image.
//
// The cycle's copy is the cost of a due save on the cycle, so it copies
// each value straight into the image with the widest naturally aligned
// loads its address allows (machine words for a STRING's body), not byte
// by byte. A torn value cannot be saved: the copy runs on the cycle thread
// after the programs, the only writers of the values besides a host's
// force; and a host's force stores a value of 2, 4 or 8 bytes with one
// store, which the copy reads with one load. The copy runs inside the
// debug section when the cycle holds it (see __publish_debug), where no
// host's registration writes a forced value at all.
#include "runtime/retain_rows.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "debugger/debugger.h"
#include "include/plcapp.h"
#include "runtime/report.h"
#include "runtime/retain.h"

namespace plc {
namespace {

using Word = std::uintptr_t;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

template <class T>
T load_shared(const std::uint8_t* from) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<std::uint8_t*>(from))).load(std::memory_order_relaxed);
}
template <class T>
void store_shared(std::uint8_t* to, T value) {
  std::atomic_ref<T>(*reinterpret_cast<T*>(to)).store(value, std::memory_order_relaxed);
}

// One piece of a value of sizeof(T) bytes, `from` aligned for T.
template <class T>
void piece_out(std::uint8_t* to, const std::uint8_t* from) {
  const T word = load_shared<T>(from);
  std::memcpy(to, &word, sizeof word);
}
template <class T>
void piece_in(std::uint8_t* to, const std::uint8_t* from) {
  T word;
  std::memcpy(&word, from, sizeof word);
  store_shared<T>(to, word);
}

// Copies `width` bytes between memory the programs use (`shared`) and
// memory of our own, `out` from shared to own. A value of 2, 4 or 8 bytes
// on its natural alignment moves in one access; anything else in the
// widest aligned pieces, up to a machine word.
template <bool out>
void move_value(std::uint8_t* own, std::uint8_t* shared, std::size_t width) {
  auto piece = [&](auto tag, std::size_t at) {
    using T = decltype(tag);
    if constexpr (out) {
      piece_out<T>(own + at, shared + at);
    } else {
      piece_in<T>(shared + at, own + at);
    }
  };
  switch (width) {
    case 2:
      if (address(shared) % 2 == 0) return piece(std::uint16_t{}, 0);
      break;
    case 4:
      if (address(shared) % 4 == 0) return piece(std::uint32_t{}, 0);
      break;
    case 8:
      if (address(shared) % 8 == 0) return piece(std::uint64_t{}, 0);
      break;
    default:
      break;
  }
  // The head up to a word boundary, the words, then the tail; every
  // piece on its own natural alignment.
  std::size_t at = 0;
  auto take = [&](auto tag, bool wanted) {
    if (!wanted || width - at < sizeof tag || address(shared + at) % sizeof tag != 0) return;
    piece(tag, at);
    at += sizeof tag;
  };
  auto at_boundary = [&](std::size_t bytes) { return address(shared + at) % bytes == 0; };
  take(std::uint8_t{}, !at_boundary(2));
  take(std::uint16_t{}, !at_boundary(4));
  take(std::uint32_t{}, sizeof(Word) > 4 && !at_boundary(8));
  if (at_boundary(sizeof(Word))) {
    for (; width - at >= 4 * sizeof(Word); at += 4 * sizeof(Word)) {
      piece(Word{}, at);
      piece(Word{}, at + sizeof(Word));
      piece(Word{}, at + 2 * sizeof(Word));
      piece(Word{}, at + 3 * sizeof(Word));
    }
    for (; width - at >= sizeof(Word); at += sizeof(Word)) piece(Word{}, at);
  }
  take(std::uint32_t{}, sizeof(Word) > 4);
  take(std::uint16_t{}, true);
  while (at < width) {
    piece(std::uint8_t{}, at);
    ++at;
  }
}

// Where the row's value is: its cell, or where its pointer leads (null for
// a bound cell not bound yet).
std::uint8_t* value_of(const PLC_DEBUG_VARIABLE& row) {
  auto* cell = static_cast<std::uint8_t*>(row.cell);
  if (!is_bound(row.type)) return cell;
  return static_cast<std::uint8_t*>(std::atomic_ref<void*>(*reinterpret_cast<void**>(cell)).load(std::memory_order_relaxed));
}

// A retained value is taken from the file only when all of it is there; a
// shorter file (written with another data length) leaves the default.
void restore_rows(const std::uint8_t* data, std::uint32_t length, void*) {
  const DebugRows retained = retained_variables();
  std::uint32_t offset = 0;
  for (std::uint32_t i = 0; i < retained.count; ++i) {
    const PLC_DEBUG_VARIABLE& row = retained.rows[i];
    const auto width = static_cast<std::uint32_t>(type_width(row.type));
    std::uint8_t* to = value_of(row);
    if (to != nullptr && offset <= length && width <= length - offset) {
      move_value<false>(const_cast<std::uint8_t*>(data + offset), to, width);
    }
    offset += width;
  }
}

}  // namespace

void start_retain() {
  InitRetain();
  if (!retain::load_newest(restore_rows, nullptr)) {
    static const char kInvalid[] = "RETAIN memory invalid - defaults used";
    static_assert(sizeof kInvalid == 38);
    log_text(PLC_LOG_LEVEL_WARNING, kInvalid, Terminator::kStored);
  }
  start_cycle_saves();
}

bool begin_retain_save() { return begin_cycle_save(); }

void finish_retain_save() {
  std::uint8_t* image = retain::filling();
  if (image == nullptr) return;
  const std::uint32_t length = retain::fill_length();
  const DebugRows retained = retained_variables();
  std::uint32_t offset = 0;
  for (std::uint32_t i = 0; i < retained.count; ++i) {
    const PLC_DEBUG_VARIABLE& row = retained.rows[i];
    const auto width = static_cast<std::uint32_t>(type_width(row.type));
    if (offset > length || width > length - offset) break;  // rows changed since the start
    std::uint8_t* from = value_of(row);
    if (from != nullptr) {
      move_value<true>(image + offset, from, width);
    } else {
      std::memset(image + offset, 0, width);
    }
    offset += width;
  }
  retain::commit_fill();
}

void stop_retain() {
  stop_cycle_saves();  // the final cycle's save is on the disk
  CleanupRetain();
}

}  // namespace plc
