// The web monitor: the page's files from the build, the API from WebApi and
// the event streams, served by the event-loop server of web_server_http.h.
//
//   routing   on the loop thread: the Host check, the page's files and
//             refusals are answered there; API reads go to the `reads`
//             workers, writes (which wait for the cycle that shows them)
//             to the `writes` workers; /api/events opens a stream the loop
//             feeds from one snapshot per round
//   threads   the loop and four workers, each with a 512 KiB stack
//   stop      HttpServer::stop closes every connection at once and joins
//             the threads; a worker waiting on the run loop is woken by
//             the monitor's close_requests, which comes first
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "host/errors.h"
#include "host/web_api.h"
#include "host/web_assets.h"
#include "host/web_server.h"
#include "host/web_server_http.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the web monitor as a service: start() settles the write token, builds the API object and
// the HTTP server, and prints the URL to open. For a request, route() picks the thread that will
// work on it, and answer() builds the reply from a built-in page file or from WebApi. Event
// streams take the other path: open_stream() hands the server a WebStream, whose poll() turns the
// shared round snapshot into events for that stream's own cursor. The server's counts are copied
// when it stops, so the closing figures are complete only after stop().
constexpr std::size_t kMaxEventStreams = 24;
// How long a stream may stay silent before poll() writes a comment line to it.
constexpr auto kStreamKeepAlive = 10s;

// Builds 64 hex digits from eight 32-bit words, 256 bits in all. Each word gives its lowest nibble
// first, so 0x0000001F becomes "f1000000". std::random_device may throw when it has no source;
// that becomes an ordinary start error, and the token is left untouched.
bool random_token(std::string* token, std::string* error) {
  try {
    std::random_device source;  // the system's generator, not a seeded sequence
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 8; ++i) {
      uint32_t word = source();
      for (int nibble = 0; nibble < 8; ++nibble, word >>= 4) text += kHex[word & 0xF];
    }
    *token = text;
    return true;
  } catch (const std::exception& e) {
    return fail(error, std::string("no random source for the web token: ") + e.what());
  }
}

// Only the first line counts. Trailing white space is stripped, so a file with CRLF line ends
// works, but a space inside the token fails the printable check. An empty file fails already at
// getline and is reported as unreadable.
bool token_from_file(const std::string& path, std::string* token, std::string* error) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return fail(error, "cannot read the web token file '" + path + "'");
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  const bool printable = std::all_of(line.begin(), line.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
  if (line.empty() || !printable) {
    return fail(error, "the web token file '" + path + "' must hold the token on its first line (printable, no spaces)");
  }
  *token = line;
  return true;
}

// A colon marks an IPv6 address, which a URL needs in brackets: "::1" becomes "[::1]", so that the
// port after it stays distinct.
std::string url_host(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

HttpResponse response_of(const ApiResponse& a) {
  HttpResponse r;
  r.status = a.status;
  r.content_type = a.content_type;
  r.body = a.body;
  return r;
}

// The text may quote a header as the client sent it, with bytes that are not valid UTF-8. The
// replace handler substitutes those; the default one would throw from dump().
HttpResponse error_response(int status, const std::string& why) {
  nlohmann::ordered_json body = {{"error", why}};
  return response_of({status, "application/json", body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
}

bool is_api(const std::string& path) { return path.rfind("/api/", 0) == 0; }
// Used both to route a POST to the write workers and to choose the Allow header of a 405, so a new
// write path has to be added here.
bool is_write_path(const std::string& path) { return path == "/api/force" || path == "/api/release-all"; }

class WebMonitor;

// One /api/events stream.
class WebStream final : public HttpStream {
 public:
  WebStream(WebMonitor& monitor, bool changes_only) : monitor_(monitor) { cursor_.changes_only = changes_only; }
  std::string poll(Clock::time_point now) override;

 private:
  WebMonitor& monitor_;
  WebApi::EventCursor cursor_;
  // Starts at the opening time, so the first keep-alive comes ten seconds after the stream opened,
  // not at the first poll.
  Clock::time_point last_write_ = Clock::now();
};

class WebMonitor final : public Service, public HttpHandler {
 public:
  explicit WebMonitor(WebOptions options) : o_(std::move(options)) {}
  // The server calls back into this object, so it has to be stopped before the members go.
  ~WebMonitor() override { stop(); }

  std::string name() const override { return "web"; }

  // The order matters: api_, monitor_ and port_ are set before server_->start(), because requests
  // use them as soon as the server runs. started_ is set only after that succeeded, so stop() does
  // nothing after a failed start.
  bool start(const ServiceContext& context, std::string* error) override {
    std::string address;
    int port = 0;
    if (!parse_listen_address(o_.listen, &address, &port, error)) return false;
    for (const std::string& name : o_.allow_hosts) {
      if (!web_allow_host_name(name)) return fail(error, "--web-allow-host takes a host name, not '" + name + "'");
    }
    WebAccess access;
    access.read_only = o_.read_only;
    // A read-only monitor gets no token at all, and the token file is not opened.
    if (!o_.read_only) {
      const bool ok = o_.token_file.empty() ? random_token(&access.token, error)
                                            : token_from_file(o_.token_file, &access.token, error);
      if (!ok) return false;
    }
    api_ = std::make_unique<WebApi>(context.variables, context.monitor, access);
    monitor_ = &context.monitor;
    server_ = std::make_unique<HttpServer>(*this);
    if (!server_->listen(address, port, error)) return false;
    // Port 0 is a valid option, so the port for the URL and the Host check is read back from the
    // server.
    port_ = server_->port();
    api_->observe_rate();
    if (!server_->start(error)) return false;
    started_ = true;

    const std::string url = "http://" + url_host(address) + ":" + std::to_string(port_) + "/";
    if (!is_loopback_address(address)) {
      std::fprintf(stderr,
                   "plcctl: warning: the web monitor listens on %s, where other machines can reach it "
                   "(plain HTTP, no encryption)\n",
                   address.c_str());
    }
    if (o_.read_only) {
      std::fprintf(stderr, "plcctl: web monitor (read-only): %s\n", url.c_str());
    } else if (o_.token_file.empty()) {
      std::fprintf(stderr, "web token: %s\n", access.token.c_str());
      // The token travels in the URL fragment, which a browser keeps to itself and does not send
      // with the request. A token from a file is not printed; only the file's path is.
      std::fprintf(stderr, "plcctl: web monitor: %s#token=%s\n", url.c_str(), access.token.c_str());
    } else {
      std::fprintf(stderr, "plcctl: web monitor: %s (open it with #token=TOKEN from %s to force)\n", url.c_str(),
                   o_.token_file.c_str());
    }
    std::fflush(stderr);
    // The last field is the URL with the token, filled only for a generated token; otherwise it
    // stays empty.
    reach_ = ServiceReach{o_.read_only ? "web monitor (read-only)" : "web monitor", url,
                          !o_.read_only && o_.token_file.empty() ? url + "#token=" + access.token : ""};
    return true;
  }

  std::optional<ServiceReach> reach() const override { return reach_; }
  // After stop(), as summary().
  std::vector<std::pair<std::string, uint64_t>> figures() const override {
    // api_ is null until start() has accepted the options and the token, so an earlier failure
    // yields no figures.
    if (!api_) return {};
    return {{"requests", counts_.requests},
            {"event_streams", streams_served_.load()},
            {"peak_streams", peak_streams_},
            {"streams_refused", streams_refused_.load()},
            {"writes_applied", api_->forces_applied()},
            {"writes_refused", api_->writes_refused()},
            {"connections", counts_.connections},
            {"peak_connections", counts_.peak_connections},
            {"refused_at_accept", counts_.refused},
            {"evicted", counts_.evicted},
            {"timed_out", counts_.timed_out},
            {"malformed", counts_.malformed}};
  }

  // A second call returns at once, which the destructor relies on after an explicit stop(). The
  // counts are read after the server has stopped, so they no longer change.
  void stop() override {
    if (!started_) return;
    started_ = false;
    server_->stop();
    counts_ = server_->counts();
  }

  std::vector<std::string> summary() const override {
    if (!api_) return {};
    return {std::to_string(counts_.requests) + " requests, " + std::to_string(streams_served_.load()) +
                " event streams (at most " + std::to_string(peak_streams_) + " at once, " +
                std::to_string(streams_refused_.load()) + " refused), " + std::to_string(api_->forces_applied()) +
                " writes applied, " + std::to_string(api_->writes_refused()) + " refused; " +
                std::to_string(counts_.connections) + " connections (at most " +
                std::to_string(counts_.peak_connections) + " at once), " + std::to_string(counts_.refused) +
                " refused at accept, " + std::to_string(counts_.evicted) + " idle ones closed for room, " +
                std::to_string(counts_.timed_out) + " timed out, " + std::to_string(counts_.malformed) + " malformed"};
  }

  // ---- HttpHandler, on the loop thread unless said ----

  HttpRoute route(const HttpRequest& r) override {
    // The Host check comes first, so a request with a refused Host reaches neither a worker nor a
    // stream; answer_of() repeats the check and words the 403.
    if (!host_accepted(r) || !is_api(r.path)) return HttpRoute::answer_here;
    // This has to precede the general GET rule, which would send the request to a read worker.
    // HEAD on the same path does go there and is answered without opening a stream.
    if (r.path == "/api/events" && r.method == "GET") return HttpRoute::stream;
    if (r.method == "POST" && is_write_path(r.path)) return HttpRoute::writes;
    if (r.method == "GET" || r.method == "HEAD") return HttpRoute::reads;
    return HttpRoute::answer_here;  // a wrong method: answered at once
  }

  // On the loop thread or a worker.
  HttpResponse answer(const HttpRequest& r) override {
    HttpResponse out = answer_of(r);
    if (out.status == 405) out.headers.emplace_back("Allow", is_write_path(r.path) ? "POST" : "GET, HEAD");
    for (const auto& header : kDefaultHeaders) out.headers.emplace_back(header.first, header.second);
    return out;
  }

  // With 24 streams open, the next one gets a 503 and is not counted as open. The refusal does not
  // pass through answer(), so it gets the default headers here.
  std::unique_ptr<HttpStream> open_stream(const HttpRequest& r, HttpResponse* refusal) override {
    if (streams_open_ >= kMaxEventStreams) {
      ++streams_refused_;
      *refusal = answer_with_headers(error_response(
          503, "too many event streams (at most " + std::to_string(kMaxEventStreams) + ")"));
      return nullptr;
    }
    ++streams_open_;
    ++streams_served_;
    peak_streams_ = std::max(peak_streams_, streams_open_);
    const auto mode = r.query.find("values");
    return std::make_unique<WebStream>(*this, mode != r.query.end() && mode->second == "changes");
  }

  // Has to be called exactly once for each stream that open_stream() returned: the count is
  // unsigned, so one call too many would wrap it and refuse every later stream.
  void stream_closed() override { --streams_open_; }

  void housekeeping() override { api_->observe_rate(); }

  // The snapshot every stream of one round reads.
  const Snapshot& round_snapshot(Clock::time_point now) {
    // Polls less than 2 ms after the last snapshot share it: streams polled at 0, 0.5 and 1.2 ms
    // see the same data, and one at 2 ms takes a new snapshot. The returned reference is to the
    // member, which the next refresh overwrites.
    if (now - snapshot_at_ >= 2ms) {
      snapshot_ = monitor_->snapshot();
      snapshot_at_ = now;
    }
    return snapshot_;
  }
  WebApi& api() { return *api_; }
  bool stopping() const { return monitor_->stopping(); }

 private:
  // The content policy allows scripts and styles only from the monitor's own origin, so inline
  // ones in the page would not run.
  static inline const std::pair<const char*, const char*> kDefaultHeaders[] = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'none'"},
  };

  static HttpResponse answer_with_headers(HttpResponse out) {
    for (const auto& header : kDefaultHeaders) out.headers.emplace_back(header.first, header.second);
    return out;
  }

  bool host_accepted(const HttpRequest& r) const {
    const std::string host = r.header("host");
    // An HTTP/1.1 request without a Host header is refused.
    if (host.empty()) return r.minor_version == 0;  // HTTP/1.0 may omit it; no browser does
    return web_host_accepted(host, {r.local_address, port_, o_.allow_hosts});
  }

  HttpResponse answer_of(const HttpRequest& r) {
    if (!host_accepted(r)) {
      return error_response(403, "this monitor answers only to the address it listens on, localhost and the names "
                                 "given with --web-allow-host, not to '" + r.header("host") + "'");
    }
    const bool reads = r.method == "GET" || r.method == "HEAD";
    if (!is_api(r.path)) {
      // The lookup precedes the method check, so a POST to an unknown page gives 404 and one to an
      // existing page gives 405.
      const WebAsset* asset = find_web_asset(r.path == "/" ? "/index.html" : r.path);
      if (asset == nullptr) return error_response(404, "no such page");
      if (!reads) return error_response(405, r.path + " takes GET, not " + r.method);
      HttpResponse out;
      out.content_type = asset->content_type;
      out.body.assign(asset->body.data(), asset->body.size());
      return out;
    }
    const std::string origin = r.header("origin");
    // A POST without an Origin passes on to WebApi, which receives the authorization header with
    // it.
    if (r.method == "POST" && !origin.empty() && !web_origin_accepted(origin, {r.local_address, port_, o_.allow_hosts})) {
      return error_response(403, "a write from another origin (" + origin + ") is refused");
    }
    // WebApi::handle() does not take /api/events, so HEAD is answered here with the stream's
    // content type alone.
    if (r.path == "/api/events" && r.method == "HEAD") {
      HttpResponse out;
      out.content_type = "text/event-stream";
      return out;
    }
    ApiRequest a;
    a.method = r.method == "HEAD" ? "GET" : r.method;  // HEAD answers as GET, without the body
    a.path = r.path;
    a.query = r.query;
    a.authorization = r.header("authorization");
    a.origin = origin;
    a.host = r.header("host");
    a.body = r.body;
    return response_of(api_->handle(a));
  }

  WebOptions o_;
  std::unique_ptr<WebApi> api_;
  // Declared after api_ and so destroyed before it, since the server's requests use the API.
  std::unique_ptr<HttpServer> server_;
  std::optional<ServiceReach> reach_;
  RunMonitor* monitor_ = nullptr;
  int port_ = 0;
  bool started_ = false;
  // Holds its initial values until stop() copies the server's counts.
  HttpServer::Counts counts_;
  // The loop thread's own.
  std::size_t streams_open_ = 0;
  std::size_t peak_streams_ = 0;
  Snapshot snapshot_;
  Clock::time_point snapshot_at_{};
  // Read by summary() after stop().
  std::atomic<uint64_t> streams_served_{0};
  std::atomic<uint64_t> streams_refused_{0};
};

// Defined after WebMonitor because it needs the complete class. An empty result means there is
// nothing to send this round.
std::string WebStream::poll(Clock::time_point now) {
  if (monitor_.stopping()) return {};
  std::string events = monitor_.api().events_for(cursor_, monitor_.round_snapshot(now), now);
  // A line that starts with a colon is a comment in Server-Sent Events, which the browser ignores.
  // Real events restart the ten seconds too, so a busy stream gets no keep-alives.
  if (events.empty() && now - last_write_ >= kStreamKeepAlive) events = ": still here\n\n";
  if (!events.empty()) last_write_ = now;
  return events;
}

}  // namespace

bool web_monitor_built_in() { return true; }

// Nothing is opened or checked here; bad options show up as errors from start().
std::unique_ptr<Service> make_web_monitor(const WebOptions& options) {
  return std::make_unique<WebMonitor>(options);
}

}  // namespace host
