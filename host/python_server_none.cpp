// plcctl built without an embeddable Python: --python is refused.
#include "host/python_server.h"

namespace host {

struct PythonServer::Impl {};

bool PythonServer::built_in() { return false; }
PythonServer::PythonServer(PythonIteratorFn) {}
PythonServer::~PythonServer() = default;
bool PythonServer::start(std::string* error) {
  *error = "this plcctl was built without Python (install python3-dev and rebuild)";
  return false;
}
void PythonServer::interrupt() {}
bool PythonServer::join_for(std::chrono::milliseconds) { return true; }
uint64_t PythonServer::answered() const { return 0; }

}  // namespace host
