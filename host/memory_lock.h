// Locking the host process's memory (plcctl --mlock): every page mapped now
// and later stays in RAM, so no page of the library, the host or a thread
// stack is faulted in, or paged out, while the PLC runs. Process-wide, so
// it is the host's choice, never the library's.
#pragma once

#include <string>

namespace host {

// True when locked; otherwise false with *error saying why and what to do.
bool lock_process_memory(std::string* error);

}  // namespace host
