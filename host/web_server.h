// plcctl run --web [ADDR:]PORT: the web monitor, a Service that serves the
// page compiled into plcctl and the JSON API of host/web_api.h over HTTP,
// on threads of its own (a listener and a fixed pool of workers).
//
//   listening  127.0.0.1 unless an address is given; any other address is
//              warned about, since the page is then reachable from other
//              machines (writes still need the token). Port 0 takes a free
//              port; the URL printed at start names the one taken.
//   token      writes need "Authorization: Bearer TOKEN": a random token
//              printed at start ("web token: TOKEN" and a URL carrying it
//              in its fragment, #token=..., which the browser never sends),
//              or the first line of --web-token-file, then not printed.
//              --web-read-only refuses every write and needs no token.
//   hosts      a request answers only for the address the client reached,
//              localhost and the names --web-allow-host gives (a page that
//              rebinds its own name to this address is refused); a write's
//              Origin must be one of them too
//   bounds     see web_server_http.h: connections in total and per peer,
//              one deadline per request, bounded memory per connection;
//              kMaxEventStreams streams at once (503 beyond)
//
// Built on Linux (epoll) where nlohmann-json is found; elsewhere built_in()
// is false.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/service.h"

namespace host {

struct WebOptions {
  std::string listen;      // [ADDR:]PORT
  std::string token_file;  // empty: a random token, printed
  bool read_only = false;
  std::vector<std::string> allow_hosts;  // --web-allow-host: further names the Host header may give
};

// What a Host header may name: the address the client reached (as text,
// without brackets), localhost, and the names given; with our port (or
// none when it is 80).
struct WebHosts {
  std::string local_address;
  int port = 0;
  std::vector<std::string> allowed;
};
// "127.0.0.1:8080", "[::1]:8080", "LOCALHOST:8080", "name.example:8080" (if allowed).
bool web_host_accepted(const std::string& host_header, const WebHosts& hosts);
// "http://" and an accepted host: the monitor's own page.
bool web_origin_accepted(const std::string& origin, const WebHosts& hosts);
// A name --web-allow-host takes: letters, digits, '.' and '-'.
bool web_allow_host_name(const std::string& name);

// Whether this plcctl was built with the web monitor.
bool web_monitor_built_in();
// The service; null where it is not built in.
std::unique_ptr<Service> make_web_monitor(const WebOptions& options);

// "8080" -> 127.0.0.1, 8080; "0.0.0.0:8080"; "[::1]:8080". False with the
// reason in *error.
bool parse_listen_address(const std::string& text, std::string* address, int* port, std::string* error);
// 127.x.x.x, ::1 and localhost.
bool is_loopback_address(const std::string& address);

}  // namespace host
