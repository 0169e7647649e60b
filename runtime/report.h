// How the library reports, in one place. Two channels, by when a thing
// happens:
//   - messages of starting and setting up that the interface documents on
//     standard output (startPLC's refusals and failures, a timer arming that
//     failed, GetRetainSize's line): print_message, on host threads only;
//     and the one it documents on standard error (a retain file that cannot
//     be created): print_error;
//   - failures while running, from any thread, the cycle thread included:
//     a record in the log rings, through log_text or log_failure, whose
//     length and terminator are settled here and nowhere else.
// Each message names the function that reports it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plc {

// Formats like printf and prints the text on standard output (flushed, so a
// host reading a pipe sees it at once). Returns what printf would have: the
// length of the text, or a negative number if it could not be formatted.
// Messages are short: at most 511 characters are printed.
int print_message(const char* format, ...);
// The same on standard error.
int print_error(const char* format, ...);

// Whether a log record ends with the text's zero byte. The interface fixes
// it per message, so each caller says which it keeps.
enum class Terminator { kStored, kLeftOut };

// Logs a zero-terminated text at `level` (PLC_LOG_LEVEL_*): no allocation,
// no lock. Returns what LogMessage returned.
std::int32_t log_text(std::uint8_t level, const char* text, Terminator terminator);

// Logs a failure while running at the critical level, as "<what>, error:
// <code>" and a zero byte: from any thread, the cycle thread included (a
// fixed buffer, no allocation, no lock). Returns what LogMessage returned.
std::int32_t log_failure(const char* what, std::uint32_t code);

// Test seam: where printed messages go instead of the process's streams.
// Null (the default) is standard output and standard error. An atomic
// pointer: any thread may print while a test swaps it.
enum class Stream { kOutput, kError };
using OutputSink = void (*)(Stream stream, const char* text, std::size_t length);
void set_output_sink(OutputSink sink);

}  // namespace plc
