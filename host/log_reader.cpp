// Reading the log rings: a backward-walking reader in the library finds a
// message by index; this side only keeps, per level, the next index it wants.
#include "host/log_reader.h"

#include <cstdio>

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
  // The civil date of a day count since 1970-01-01, worked out here rather
  // than with std::gmtime, whose one static result the web monitor's threads
  // would share.
  const uint32_t seconds_of_day = tv_sec % 86400;
  const int64_t z = tv_sec / 86400 + 719468;  // days since 0000-03-01
  const int64_t era = z / 146097;
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const int month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  const int year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02u:%02u:%02u.%03uZ", year, month, day, seconds_of_day / 3600,
                seconds_of_day / 60 % 60, seconds_of_day % 60, static_cast<unsigned>(tv_nsec / 1000000u));
  return text;
}

}  // namespace host
