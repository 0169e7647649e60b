// plcctl built without an embeddable Python: --python is refused.
#include "host/python_server.h"

#ifndef PLC_PYTHON_MISSING
#define PLC_PYTHON_MISSING "this plcctl was built without Python (install python3-dev and rebuild)"
#endif

namespace host {

struct PythonServer::Impl {};

// With --python, check_features() asks this while preparing, so the refusal comes before the PLC
// starts.
bool PythonServer::built_in() { return false; }
PythonServer::PythonServer(PythonIteratorFn) {}
void PythonServer::set_time_limit(std::chrono::milliseconds) {}
PythonServer::~PythonServer() = default;
// Writes through `error` unchecked, so it must not be null. check_features() calls this just to
// get the text.
bool PythonServer::start(std::string* error) {
  *error = PLC_PYTHON_MISSING;
  return false;
}
void PythonServer::interrupt() {}
// There is no thread to wait for.
bool PythonServer::join_for(std::chrono::milliseconds) { return true; }
uint64_t PythonServer::answered() const { return 0; }
uint64_t PythonServer::timed_out() const { return 0; }

}  // namespace host
