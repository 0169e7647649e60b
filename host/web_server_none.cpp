// plcctl built without the web monitor (not Linux, or no nlohmann-json): --web is refused.
#include "host/web_server.h"

namespace host {

bool web_monitor_built_in() { return false; }
std::unique_ptr<Service> make_web_monitor(const WebOptions&) { return nullptr; }

}  // namespace host
