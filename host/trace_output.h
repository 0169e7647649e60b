// Writes traced cycles and log messages as text lines: an aligned table,
// CSV, or one JSON object per line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host/log_reader.h"
#include "host/variables_file.h"

namespace host {

enum class Format { table, csv, jsonl };

// A traced cycle: one value per debug index, nullopt where nothing was traced.
struct Sample {
  uint32_t tick = 0;
  std::vector<RawValue> values;
};

class TraceOutput {
 public:
  // `data` receives the cycles (and, in the table and JSON formats, the log
  // messages); `notes` receives the log messages in CSV, where they would
  // break the columns. The columns are the traced variables, each once.
  TraceOutput(std::FILE* data, std::FILE* notes, Format format,
              std::vector<const Variable*> columns);

  // False once the output can no longer be written (its reader went away).
  bool header();
  bool sample(const Sample& s);
  bool log(const LogRecord& r);

 private:
  std::FILE* data_;
  std::FILE* notes_;
  Format format_;
  std::vector<const Variable*> columns_;
  std::vector<std::size_t> widths_;
  std::mutex mutex_;  // lines come from the debugger's thread and the main thread
};

std::string json_string(const std::string& text);
// One log line as plcctl shows it on a terminal or in the table format.
std::string log_line(const LogRecord& r);

}  // namespace host
