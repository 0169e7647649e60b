// The three output formats of plcctl run.
#include "host/trace_output.h"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "host/journal.h"

namespace host {
// Formats samples and log records as table, CSV or JSON lines and writes them to a data stream and
// a notes stream. The constructor fixes the columns and their widths, which header() and sample()
// both use to line up the table. Each public writer holds mutex_ for its whole line, so lines from
// different threads do not mix. Data lines end in finish_data_line, which flushes them and
// remembers the first failure, while failed notes are not reported.
std::string json_string(const std::string& text) {
  // Log texts are bytes, not necessarily UTF-8: keep the JSON valid.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    // A quote inside the field is doubled, so a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string log_line(const LogRecord& r) {
  std::string text;
  // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative, count as
  // below 0x20 and turn UTF-8 text into spaces.
  for (unsigned char c : r.text) text += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  return "log level " + log_level_name(r.level) + "  tick " + std::to_string(r.tick) + "  " +
         format_utc(r.tv_sec, r.tv_nsec) + "  " + text;
}

TraceOutput::TraceOutput(std::FILE* data, std::FILE* notes, Format format,
                         std::vector<const Variable*> columns)
    : data_(data), notes_(notes), format_(format), columns_(std::move(columns)) {
  // Reads columns_, not the parameter, which has already been moved from. The minimum of 5 leaves
  // room for short values such as FALSE under a one-letter name.
  for (const Variable* v : columns_) widths_.push_back(std::max<std::size_t>(5, v->short_name().size()));
}

bool TraceOutput::header() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (format_ == Format::table) {
    std::fprintf(data_, "%10s", "tick");
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      std::fprintf(data_, " %*s", static_cast<int>(widths_[i]), columns_[i]->short_name().c_str());
    }
    std::fputc('\n', data_);
  } else if (format_ == Format::csv) {
    std::fputs("tick", data_);
    for (const Variable* v : columns_) std::fprintf(data_, ",%s", v->name.c_str());
    std::fputc('\n', data_);
  }
  // JSON lines have no header, yet the flush still runs and can report an output that is already
  // broken.
  return finish_data_line();
}

// The caller must hold mutex_. Once an error is stored, every later call returns false without
// flushing, so data_error_ keeps the first cause.
bool TraceOutput::finish_data_line() {
  if (data_error_ != 0) return false;
  // Cleared so that a stale errno is not taken for the cause; if the stream's error flag was set
  // earlier and the flush itself succeeds, errno stays 0 and EIO is stored.
  errno = 0;
  if (std::fflush(data_) == 0 && std::ferror(data_) == 0) return true;
  data_error_ = errno != 0 ? errno : EIO;
  return false;
}

bool TraceOutput::sample(const Sample& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (format_) {
    case Format::table:
      std::fprintf(data_, "%10u", s.tick);
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        // Values are looked up by debug index, not by column position, so `values` must reach the
        // highest index among the columns.
        std::fprintf(data_, " %*s", static_cast<int>(widths_[i]),
                     value_text(columns_[i]->type, s.values[columns_[i]->index]).c_str());
      }
      break;
    case Format::csv:
      std::fprintf(data_, "%u", s.tick);
      for (const Variable* v : columns_) {
        std::fprintf(data_, ",%s", value_csv(v->type, s.values[v->index]).c_str());
      }
      break;
    case Format::jsonl: {
      std::fprintf(data_, "{\"tick\":%u", s.tick);
      // Collected during the loop and written after it as one nested object, under the same names
      // as the values; without any literal the key is left out.
      std::string literals;  // the IEC literals beside the time types' nanoseconds
      for (const Variable* v : columns_) {
        const std::string name = json_string(v->name);
        std::fprintf(data_, ",%s:%s", name.c_str(), value_json(v->type, s.values[v->index]).c_str());
        const std::string literal = value_literal(v->type, s.values[v->index]);
        if (!literal.empty()) literals += (literals.empty() ? "" : ",") + name + ":" + json_string(literal);
      }
      if (!literals.empty()) std::fprintf(data_, ",\"literals\":{%s}", literals.c_str());
      std::fputc('}', data_);
      break;
    }
  }
  std::fputc('\n', data_);
  return finish_data_line();
}

bool TraceOutput::log(const LogRecord& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string time = format_utc(r.tv_sec, r.tv_nsec);
  switch (format_) {
    case Format::jsonl:
      std::fprintf(data_, "{\"level\":%u,\"level_name\":\"%s\",\"tick\":%u,\"time\":\"%s\",\"message\":%s}\n",
                   static_cast<unsigned>(r.level), log_level_name(r.level).c_str(), r.tick, time.c_str(),
                   json_string(r.text).c_str());
      return finish_data_line();
    case Format::csv:
      // The CSV heading of the notes waits for the first log message, so a run without messages
      // leaves the notes stream empty.
      if (!notes_header_) write_lines(notes_, Priority::info, "level,tick,time,message");
      notes_header_ = true;
      write_lines(notes_, log_level_priority(r.level),
                  log_level_name(r.level) + "," + std::to_string(r.tick) + "," + time + "," +
                      csv_field(r.text));
      break;
    case Format::table:
      write_lines(notes_, log_level_priority(r.level), log_line(r));
      break;
  }
  return true;  // notes that cannot be written are no reason to stop the data
}

}  // namespace host
