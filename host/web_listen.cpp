// The web monitor's listening address, parsed where the command line is.
#include <algorithm>
#include <cctype>

#include "host/errors.h"
#include "host/web_server.h"

namespace host {

// Turns the --web option into an address and a port, and decides which Host and Origin headers the
// web monitor accepts. parse_listen_address serves start-up, while web_host_accepted and
// web_origin_accepted judge single requests: an origin loses its scheme and is then judged as a
// host. Names are compared in lower case, and the port has to match as well.
bool parse_listen_address(const std::string& text, std::string* address, int* port, std::string* error) {
  const std::string usage = "--web takes [ADDR:]PORT (8080, 0.0.0.0:8080, [::1]:8080), not '" + text + "'";
  std::string host = "127.0.0.1", port_text = text;
  // The last colon splits, so "[::1]:8080" gives "[::1]" and "8080"; text without a colon is a
  // port alone and keeps 127.0.0.1.
  if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || host.find_first_of("[]") != std::string::npos) return fail(error, usage);
  }
  // At most five digits keep std::stoi within int: 99999 still parses and then fails the 65535
  // check. Port 0 passes.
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

namespace {

std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "[::1]:8080" -> "::1", "8080"; "Example.org." -> "example.org", "".
bool split_host(const std::string& text, std::string* host, std::string* port) {
  std::string rest = text;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    *host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    *port = rest.empty() ? "" : rest.substr(1);
  } else {
    // Without brackets the first colon splits, so a bare "::1" leaves the host empty and is
    // refused below.
    const std::size_t colon = rest.find(':');
    *host = rest.substr(0, colon);
    *port = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  if (!host->empty() && host->back() == '.') host->pop_back();
  *host = lower_case(*host);
  return !host->empty() && (port->empty() || (port->size() <= 5 && std::all_of(port->begin(), port->end(), [](unsigned char c) {
                                                 return std::isdigit(c) != 0;
                                               })));
}

}  // namespace

// With the monitor on 8080, "localhost:8080" passes and "localhost" does not. split_host has
// already limited the port to five digits, so std::stoi cannot throw here.
bool web_host_accepted(const std::string& host_header, const WebHosts& hosts) {
  std::string host, port;
  if (!split_host(host_header, &host, &port)) return false;
  // Without a port the browser means 80.
  if (port.empty() ? hosts.port != 80 : std::stoi(port) != hosts.port) return false;
  if (host == "localhost" || host == lower_case(hosts.local_address)) return true;
  return std::any_of(hosts.allowed.begin(), hosts.allowed.end(),
                     [&host](const std::string& name) { return lower_case(name) == host; });
}

bool web_origin_accepted(const std::string& origin, const WebHosts& hosts) {
  static const std::string kScheme = "http://";
  if (origin.compare(0, kScheme.size(), kScheme) != 0) return false;
  const std::string rest = origin.substr(kScheme.size());
  return rest.find('/') == std::string::npos && web_host_accepted(rest, hosts);
}

// A colon is not among the accepted characters, so "plant:8080" is refused: the port is compared
// separately.
bool web_allow_host_name(const std::string& name) {
  return !name.empty() && name.size() <= 253 && name.front() != '.' && name.front() != '-' &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) != 0 || c == '.' || c == '-'; });
}

bool is_loopback_address(const std::string& address) {
  return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

}  // namespace host
