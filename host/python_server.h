// Serves the library's Python requests: one host thread loops in
// PythonIterator and evaluates each text with an embedded interpreter, one
// global namespace per requesting block. A text that is an expression is
// answered with str() of its value; other text runs as statements and is
// answered with the empty string; an exception is answered with its
// one-line message ("ZeroDivisionError: division by zero"). An evaluation
// that runs past its time limit is interrupted and answered with
// "TimeoutError: the evaluation ran longer than 5 s".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace host {

using PythonIteratorFn = const char* (*)(const char* answer, void** block);

class PythonServer {
 public:
  // False when plcctl was built without an embeddable Python.
  static bool built_in();

  explicit PythonServer(PythonIteratorFn iterator);
  ~PythonServer();
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  // Before start: how long one evaluation may run (default 5 s).
  void set_time_limit(std::chrono::milliseconds limit);
  bool start(std::string* error);
  // Makes the running evaluation, and any later one, raise
  // KeyboardInterrupt at its next line; the library's stop then ends the
  // loop. What an interrupted evaluation returns is not handed to the
  // library. Any thread.
  void interrupt();
  // Waits for the thread; false if it is still running after `limit` (an
  // evaluation blocked outside the interpreter), and then it is left alone.
  bool join_for(std::chrono::milliseconds limit);
  uint64_t answered() const;
  uint64_t timed_out() const;  // evaluations cut off at the time limit

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
