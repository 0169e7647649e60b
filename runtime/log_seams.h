// Test seams of the log rings: points inside LogMessage and GetLogMessage
// where a test may run other log calls, so that the interleavings a
// preempted thread would meet can be built without threads. Null (and so
// never called) unless a test sets them.
#pragma once

#include <cstdint>

namespace plc {

struct LogSeams {
  // A writer has read the cursor word (count `index`) and not yet tried to
  // exchange it; called before every attempt.
  void (*before_exchange)(std::uint8_t level, std::uint32_t index);
  // A writer has reserved record `index` of `level` and copied nothing yet.
  void (*after_reserve)(std::uint8_t level, std::uint32_t index);
  // A writer of record `index` has looked at the cursor, found itself not
  // overtaken, and is about to store the piece of its text from byte `at`.
  void (*before_piece)(std::uint8_t level, std::uint32_t index, std::uint32_t at);
  // A reader has found record `index`'s trailer and copied no text yet.
  void (*before_copy)(std::uint8_t level, std::uint32_t index);
};

LogSeams& log_seams();

}  // namespace plc
