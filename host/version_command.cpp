/*
 * Prints plcctl's own version before it touches the library, so that line appears even when the
 * load then fails.
 */
#include "host/version_command.h"

#include <cstdio>

#include "host/plc_binding.h"
#include "include/plcapp.h"

namespace host {

int version_command(const std::string& library) {
  std::printf("plcctl %s\n", PLCAPP_VERSION_STRING);
  PlcBinding plc;
  std::string why;
  if (!plc.open(library, &why)) {
    std::fprintf(stderr, "plcctl: cannot load the PLC library '%s': %s\n", library.c_str(), why.c_str());
    return 1;
  }
  if (plc.PLC_GetVersion == nullptr) {
    std::fprintf(stderr, "plcctl: %s\n", plc.no_symbol("PLC_GetVersion").c_str());
    return 1;
  }
  std::printf("library %s %s\n", plc.path().c_str(), plc.PLC_GetVersion());
  // The flush makes a failed write, such as to a full disk, show in the exit code.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace host
