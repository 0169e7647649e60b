// The web monitor's listening address, parsed where the command line is.
#include <algorithm>
#include <cctype>

#include "host/errors.h"
#include "host/web_server.h"

namespace host {

bool parse_listen_address(const std::string& text, std::string* address, int* port, std::string* error) {
  const std::string usage = "--web takes [ADDR:]PORT (8080, 0.0.0.0:8080, [::1]:8080), not '" + text + "'";
  std::string host = "127.0.0.1", port_text = text;
  // The last colon splits host from port, so [::1]:8080 gives [::1] and 8080. A port alone keeps
  // the loopback address.
  if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // A bracket left after the pair is stripped means an unmatched one, as in [::1.
    if (host.empty() || host.find_first_of("[]") != std::string::npos) return fail(error, usage);
  }
  // At most five digits keep stoi in range; 99999 gets through here and is refused below. Port 0
  // is accepted and lets the server pick a free one.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return fail(error, usage);
  }
  const int number = std::stoi(port_text);
  if (number > 65535) return fail(error, usage);
  *address = host;
  *port = number;
  return true;
}

// Compares text and resolves no name. WebMonitor::start uses it to decide on its warning.
bool is_loopback_address(const std::string& address) {
  return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

}  // namespace host
