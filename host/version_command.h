// plcctl --version: plcctl's own version and the loaded library's.
#pragma once

#include <string>

namespace host {

// Prints both versions on standard output; exit 1 (the reason on standard
// error) when the library cannot be loaded or has no PLC_GetVersion.
int version_command(const std::string& library);

}  // namespace host
