// Follows the library's four log rings from a host thread: hands each new
// message to a callback once, in index order per level, and counts the
// messages that newer ones overwrote before they could be read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "include/plcapp.h"

namespace host {

struct LogRecord {
  uint8_t level;
  uint32_t index;
  uint32_t tick;
  uint32_t tv_sec;
  uint32_t tv_nsec;
  std::string text;  // trailing zero bytes dropped
};

class LogReader {
 public:
  using CountFn = decltype(&::GetLogCount);
  using MessageFn = decltype(&::GetLogMessage);
  LogReader(CountFn count, MessageFn message);

  // Reads what arrived since the last call. A message not found is asked for
  // once more at the next call (it may still be being written); if it is
  // still missing then, it was overwritten and counts as lost.
  void poll(const std::function<void(const LogRecord&)>& deliver);
  uint64_t lost() const { return lost_; }

 private:
  CountFn count_;
  MessageFn message_;
  std::array<uint32_t, 4> next_{};     // next index to read, per level
  std::array<bool, 4> retrying_{};     // next_ was not found at the last poll
  uint64_t lost_ = 0;
  std::vector<char> buffer_;
};

// "2026-12-22T05:40:00.123Z" from a log record's time.
std::string format_utc(uint32_t tv_sec, uint32_t tv_nsec);

}  // namespace host
