// Reading the log rings: a backward-walking reader in the library finds a
// message by index; this side only keeps, per level, the next index it wants.
#include "host/log_reader.h"

#include <cstdio>
#include <ctime>

namespace host {
namespace {
constexpr uint32_t kNotWritten = 0xFFFFFFFFu;  // no valid nanosecond count
}  // namespace

LogReader::LogReader(CountFn count, MessageFn message)
    : count_(count), message_(message), buffer_(16384) {}

void LogReader::poll(const std::function<void(const LogRecord&)>& deliver) {
  for (uint8_t level = 0; level < 4; ++level) {
    const uint32_t count = count_(level);
    if (count < next_[level]) {  // someone reset the log: start over
      next_[level] = 0;
      retrying_[level] = false;
    }
    bool skipping = false;
    while (next_[level] < count) {
      // The out-pointers are written only when the record is found, which
      // tells a zero-length message from a missing one.
      LogRecord r{level, next_[level], 0, 0, kNotWritten, {}};
      const uint32_t length =
          message_(level, r.index, buffer_.data(), static_cast<uint32_t>(buffer_.size()), &r.tick,
                   &r.tv_sec, &r.tv_nsec);
      if (length == 0 && r.tv_nsec == kNotWritten) {
        // Still being written, or overwritten. Look again at the next poll;
        // missing then, it was overwritten, and so was every missing one
        // after it up to the oldest record that survives.
        if (!retrying_[level] && !skipping) {
          retrying_[level] = true;
          break;
        }
        retrying_[level] = false;
        skipping = true;
        ++next_[level];
        ++lost_;
        continue;
      }
      skipping = false;
      retrying_[level] = false;
      const uint32_t copied = length < buffer_.size() ? length : static_cast<uint32_t>(buffer_.size());
      r.text.assign(buffer_.data(), copied);
      while (!r.text.empty() && r.text.back() == '\0') r.text.pop_back();
      ++next_[level];
      deliver(r);
    }
  }
}

std::string format_utc(uint32_t tv_sec, uint32_t tv_nsec) {
  const std::time_t t = static_cast<std::time_t>(tv_sec);
  std::tm tm{};
  if (const std::tm* p = std::gmtime(&t)) tm = *p;  // host side: not called concurrently
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(tv_nsec / 1000000u));
  return text;
}

}  // namespace host
