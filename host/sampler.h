// Where traced cycles come from: a thread that follows the debugger's
// buffers, or, in a library without a debugger, reads the traced globals'
// exported cells at every new tick. Each fresh sample goes to `deliver` on
// that thread; a variables file the library's debugger disagrees with ends
// the thread through `fail`.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/debug_client.h"

namespace host {

class Sampler {
 public:
  using Deliver = std::function<void(const Sample&)>;
  using Fail = std::function<void(const std::string&)>;

  // Follows `client`'s buffers until the debugger has no more (the PLC stopped).
  static std::unique_ptr<Sampler> from_debugger(DebugClient& client, Deliver deliver, Fail fail);
  // Reads the traced BOOL globals from their cells about every millisecond.
  // Null, with *error, when a variable is not such a global.
  static std::unique_ptr<Sampler> from_cells(const PlcBinding& plc, const VariableTable& vars,
                                             const std::vector<const Variable*>& traces,
                                             Deliver deliver, std::string* error);
  // True for a variable from_cells() can read: a BOOL global.
  static bool readable_without_debugger(const Variable& v);

  ~Sampler() { join(); }
  // Asks the thread to end: at once for the cells, after the PLC's stop for
  // the debugger (whose fetch waits for the next buffer).
  void request_stop() { stopping_ = true; }
  void join();

 private:
  Sampler() = default;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace host
