/*
 * Both print functions format through print_to into a stack buffer and pass the text to the sink
 * or a C stream, while both log functions end in LogMessage and bypass the sink.
 */
#include "runtime/report.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "include/plcapp.h"

namespace plc {
namespace {

std::atomic<OutputSink> output_sink{nullptr};

int print_to(Stream stream, const char* format, std::va_list args) {
  char text[512];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) return n;
  // vsnprintf returns the uncut length: a 600-character message gives n = 600 with 511 characters
  // stored, so length becomes 511 while the caller still gets 600.
  const std::size_t length = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
  // Loaded once, so the pointer tested is the one called even if another thread swaps it
  // meanwhile.
  if (const OutputSink sink = output_sink.load(std::memory_order_acquire); sink != nullptr) {
    sink(stream, text, length);
  } else {
    std::FILE* file = stream == Stream::kOutput ? stdout : stderr;
    std::fwrite(text, 1, length, file);
    std::fflush(file);
  }
  return n;
}

}  // namespace

int print_message(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int n = print_to(Stream::kOutput, format, args);
  va_end(args);
  return n;
}

int print_error(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int n = print_to(Stream::kError, format, args);
  va_end(args);
  return n;
}

std::int32_t log_text(std::uint8_t level, const char* text, Terminator terminator) {
  // "ab" is logged as 3 bytes with kStored, 2 with kLeftOut.
  const std::size_t length = std::strlen(text) + (terminator == Terminator::kStored ? 1 : 0);
  return LogMessage(level, text, static_cast<std::uint32_t>(length));
}

std::int32_t log_failure(const char* what, std::uint32_t code) {
  char text[160];
  // The code comes last, so an overlong `what` cuts it off first.
  if (std::snprintf(text, sizeof text, "%s, error: %u", what, static_cast<unsigned>(code)) < 0) return 0;
  return log_text(PLC_LOG_LEVEL_CRITICAL, text, Terminator::kStored);  // snprintf cut it to fit
}

void set_output_sink(OutputSink sink) { output_sink.store(sink, std::memory_order_release); }

}  // namespace plc
