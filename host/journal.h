// plcctl's lines on standard error, and the systemd journal. Under a
// service manager whose journal holds standard error (JOURNAL_STREAM names
// the stream's device and inode), every line starts with its syslog
// priority in angle brackets ("<4>plcctl: ..."), which the journal takes as
// the entry's priority and strips. Elsewhere the lines are written as they
// are. The prefix on the stream the journal already reads keeps the
// library's own printouts and plcctl's lines in one order and needs neither
// a socket nor a library.
//
// The library's log levels map to priorities: 0 (CRITICAL) err, 1
// (WARNING) warning, 2 (INFO) info, 3 (DEBUG) debug.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace host {

// Syslog priorities, as the journal numbers them.
enum class Priority : int { err = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// The priority of a log level; levels beyond 3 (none are stored) debug.
Priority log_level_priority(uint8_t level);
// "CRITICAL", "WARNING", "INFO", "DEBUG"; "LEVEL<n>" beyond them.
std::string log_level_name(uint8_t level);

// True when `journal_stream` (the value of JOURNAL_STREAM, "DEVICE:INODE"
// in decimal; null when unset) names the file `fd` is open on.
bool fd_is_journal_stream(int fd, const char* journal_stream);

// Whether standard error goes to the journal: decided from the environment
// at the first call and kept. A test may set it (true, false), or reset it
// (nullptr-like: decide again) through set_stderr_journal_for_test.
bool stderr_is_journal();
void set_stderr_journal_for_test(int state);  // 1 journal, 0 not, -1 decide again

// `text` as lines for a stream: each line (split at '\n') ended with '\n'
// and, for the journal, prefixed with "<N>".
std::string stream_lines(Priority priority, const std::string& text, bool journal);

// Writes `text` on `stream` as stream_lines do, with the journal's prefixes
// when the stream is standard error and that goes to the journal; flushes.
void write_lines(std::FILE* stream, Priority priority, const std::string& text);

// plcctl's own message, "plcctl: " + text, on standard error.
void say(Priority priority, const std::string& text);

}  // namespace host
