// The three output formats of plcctl run.
#include "host/trace_output.h"

#include <algorithm>

namespace host {
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Log texts are bytes, not necessarily UTF-8: keep the JSON valid.
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string log_line(const LogRecord& r) {
  std::string text;
  for (unsigned char c : r.text) text += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  return "log level " + std::to_string(r.level) + "  tick " + std::to_string(r.tick) + "  " +
         format_utc(r.tv_sec, r.tv_nsec) + "  " + text;
}

TraceOutput::TraceOutput(std::FILE* data, std::FILE* notes, Format format,
                         std::vector<const Variable*> columns)
    : data_(data), notes_(notes), format_(format), columns_(std::move(columns)) {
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
  std::fflush(data_);
  return std::ferror(data_) == 0;
}

bool TraceOutput::sample(const Sample& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (format_) {
    case Format::table:
      std::fprintf(data_, "%10u", s.tick);
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        std::fprintf(data_, " %*s", static_cast<int>(widths_[i]),
                     value_text(columns_[i]->type, s.values[columns_[i]->index]).c_str());
      }
      break;
    case Format::csv:
      std::fprintf(data_, "%u", s.tick);
      for (const Variable* v : columns_) {
        std::fprintf(data_, ",%s", value_text(v->type, s.values[v->index]).c_str());
      }
      break;
    case Format::jsonl:
      std::fprintf(data_, "{\"tick\":%u", s.tick);
      for (const Variable* v : columns_) {
        std::fprintf(data_, ",%s:%s", json_string(v->name).c_str(),
                     value_json(v->type, s.values[v->index]).c_str());
      }
      std::fputc('}', data_);
      break;
  }
  std::fputc('\n', data_);
  std::fflush(data_);
  return std::ferror(data_) == 0;
}

bool TraceOutput::log(const LogRecord& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (format_ == Format::jsonl) {
    std::fprintf(data_, "{\"level\":%u,\"tick\":%u,\"time\":\"%s\",\"message\":%s}\n",
                 static_cast<unsigned>(r.level), r.tick, format_utc(r.tv_sec, r.tv_nsec).c_str(),
                 json_string(r.text).c_str());
    std::fflush(data_);
    return std::ferror(data_) == 0;
  }
  std::FILE* out = format_ == Format::csv ? notes_ : data_;
  std::fprintf(out, "%s\n", log_line(r).c_str());
  std::fflush(out);
  return std::ferror(out) == 0;
}

}  // namespace host
