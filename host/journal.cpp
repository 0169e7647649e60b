// plcctl's lines on standard error, with the journal's priority prefixes
// where standard error goes to the journal.
#include "host/journal.h"

#include <atomic>
#include <cstdlib>

namespace host {
namespace {
// Turns messages into lines for a stream, with a "<N>" priority on each when standard error is the
// journal. say adds the program's name and calls write_lines, which has stream_lines split and
// prefix the text, then writes and flushes it. The journal check runs on first need and its answer
// is shared through this atomic.
std::atomic<int> g_stderr_journal{-1};  // -1 not decided yet
}  // namespace

Priority log_level_priority(uint8_t level) {
  switch (level) {
    case 0: return Priority::err;
    case 1: return Priority::warning;
    case 2: return Priority::info;
    default: return Priority::debug;
  }
}

std::string log_level_name(uint8_t level) {
  static const char* const kNames[] = {"CRITICAL", "WARNING", "INFO", "DEBUG"};
  if (level < 4) return kNames[level];
  return "LEVEL" + std::to_string(level);
}

bool stderr_is_journal() {
  int state = g_stderr_journal.load();
  if (state < 0) {
    state = fd_is_journal_stream(2, std::getenv("JOURNAL_STREAM")) ? 1 : 0;
    g_stderr_journal.store(state);
  }
  return state == 1;
}

// Folds every input to -1, 0 or 1, since stderr_is_journal takes only 1 as yes.
void set_stderr_journal_for_test(int state) { g_stderr_journal.store(state < 0 ? -1 : state != 0 ? 1 : 0); }

std::string stream_lines(Priority priority, const std::string& text, bool journal) {
  const std::string prefix = journal ? "<" + std::to_string(static_cast<int>(priority)) + ">" : "";
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // A text that ends with a line end has no line after it.
      if (start < text.size() || start == 0) out += prefix + text.substr(start) + "\n";
      break;
    }
    out += prefix + text.substr(start, end - start) + "\n";
    start = end + 1;
    // A final line end stops here: "a\nb\n" gives two lines, not a third empty one. An empty text
    // still gives one line, through start == 0 above.
    if (start == text.size()) break;
  }
  return out;
}

void write_lines(std::FILE* stream, Priority priority, const std::string& text) {
  const bool journal = stream == stderr && stderr_is_journal();
  const std::string lines = stream_lines(priority, text, journal);
  std::fwrite(lines.data(), 1, lines.size(), stream);
  std::fflush(stream);
}

void say(Priority priority, const std::string& text) { write_lines(stderr, priority, "plcctl: " + text); }

}  // namespace host
