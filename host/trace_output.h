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
  // `data` receives the cycles, and in JSON lines the log messages too, as
  // objects with a "message" key; `notes` receives the log messages of the
  // table (as log lines) and of CSV (as CSV records), so they never break
  // the data's rows. The columns are the traced variables, each once.
  TraceOutput(std::FILE* data, std::FILE* notes, Format format,
              std::vector<const Variable*> columns);

  // False once the output can no longer be written (its reader went away).
  bool header();
  bool sample(const Sample& s);
  bool log(const LogRecord& r);
  // The errno of the first failed write of the data, 0 while none failed.
  int data_error() const { return data_error_; }

 private:
  bool finish_data_line();

  std::FILE* data_;
  std::FILE* notes_;
  Format format_;
  std::vector<const Variable*> columns_;
  std::vector<std::size_t> widths_;
  std::mutex mutex_;  // lines come from the debugger's thread and the main thread
  bool notes_header_ = false;
  int data_error_ = 0;  // guarded by mutex_
};

// A JSON string of `text`; bytes that are not UTF-8 become U+FFFD.
std::string json_string(const std::string& text);
// A CSV field: quoted when it holds a comma, a quote or a line end.
std::string csv_field(const std::string& text);
// One log line as plcctl shows it on a terminal or in the table format.
std::string log_line(const LogRecord& r);

}  // namespace host
