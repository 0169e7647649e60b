// mlockall: what is mapped now and what is mapped later (new thread stacks
// too, which it also pre-faults).
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "host/memory_lock.h"

namespace host {

bool lock_process_memory(std::string* error) {
  if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) return true;
  const int code = errno;
  *error = std::string("cannot lock the process's memory: ") + std::strerror(code);
  if (code == EPERM || code == ENOMEM) {
    *error += " (raise the locked-memory limit, ulimit -l, or give plcctl CAP_IPC_LOCK)";
  }
  return false;
}

}  // namespace host
