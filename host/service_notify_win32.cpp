// Windows has no notify socket: the notifier sends nothing.
#include "host/service_notify.h"

namespace host {

NotifySend notify_socket(const std::string&, std::string*) { return {}; }

NotifyEnvironment notify_environment() { return {}; }

}  // namespace host
