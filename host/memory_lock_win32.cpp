// Windows has no process-wide lock of all memory, present and future; the
// working-set calls lock ranges one by one, which plcctl does not do.
#include "host/memory_lock.h"

namespace host {

bool lock_process_memory(std::string* error) {
  *error = "locking the process's memory is not available on Windows";
  return false;
}

}  // namespace host
