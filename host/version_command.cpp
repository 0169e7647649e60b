/*
 * Prints plcctl's own version before opening the library, so that line does not depend on the
 * load, then the library's path and version.
 */
#include "host/version_command.h"

#include <cstdio>

#include "host/journal.h"
#include "host/plc_binding.h"
#include "include/plcapp.h"

namespace host {

int version_command(const std::string& library) {
  std::printf("plcctl %s\n", PLCAPP_VERSION_STRING);
  PlcBinding plc;
  std::string why;
  if (!plc.open(library, &why)) {
    say(Priority::err, "cannot load the PLC library '" + library + "': " + why);
    return 1;
  }
  if (plc.PLC_GetVersion == nullptr) {
    say(Priority::err, plc.no_symbol("PLC_GetVersion"));
    return 1;
  }
  std::printf("library %s %s\n", plc.path().c_str(), plc.PLC_GetVersion());
  // printf may only fill a buffer, so a failed write can first show at this flush.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace host
