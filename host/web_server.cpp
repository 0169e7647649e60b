// The web monitor over cpp-httplib: the page's files from the build, the
// API from WebApi, the event streams, and the limits that keep one bad
// client from hurting the others.
//
//   threads   one listener (listen_after_bind) and a pool of kWorkers;
//             each connection, an event stream included, holds a worker
//             while it lasts, so the pool has room for every stream
//             allowed and kWorkers - kMaxEventStreams requests beside them
//   stop      server.stop() closes the listening socket; every stream's
//             provider sees it within kStreamPoll and ends, keep-alive
//             connections within kKeepAlive, then the pool is joined
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "host/errors.h"
#include "host/web_api.h"
#include "host/web_assets.h"
#include "host/web_server.h"

namespace host {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxEventStreams = 24;
constexpr std::size_t kWorkers = kMaxEventStreams + 8;
constexpr std::size_t kMaxBodyBytes = 4096;
constexpr auto kClientTimeout = 3s;
constexpr time_t kKeepAliveSeconds = 1;
constexpr auto kStreamPoll = 250ms;
constexpr auto kStreamKeepAlive = 10s;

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

std::string reason_of(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "no such path";
    case 408: return "the request took too long";
    case 413: return "the body is too large (at most " + std::to_string(kMaxBodyBytes) + " bytes)";
    case 414: return "the address is too long";
    default: return "HTTP status " + std::to_string(status);
  }
}

std::string url_host(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

class WebMonitor final : public Service {
 public:
  explicit WebMonitor(WebOptions options) : o_(std::move(options)) {}
  ~WebMonitor() override { stop(); }

  std::string name() const override { return "web"; }

  bool start(const ServiceContext& context, std::string* error) override {
    std::string address;
    int port = 0;
    if (!parse_listen_address(o_.listen, &address, &port, error)) return false;
    WebAccess access;
    access.read_only = o_.read_only;
    if (!o_.read_only) {
      const bool ok = o_.token_file.empty() ? random_token(&access.token, error)
                                            : token_from_file(o_.token_file, &access.token, error);
      if (!ok) return false;
    }
    api_ = std::make_unique<WebApi>(context.variables, context.monitor, access);
    monitor_ = &context.monitor;
    configure();
    if (port == 0) {
      port = server_.bind_to_any_port(address);
      if (port <= 0) return fail(error, "cannot listen on " + address + " (not an address of this machine?)");
    } else if (!server_.bind_to_port(address, port)) {
      return fail(error, "cannot listen on " + url_host(address) + ":" + std::to_string(port) +
                             " (in use, or not an address of this machine)");
    }
    listener_ = std::thread([this] { server_.listen_after_bind(); });

    const std::string url = "http://" + url_host(address) + ":" + std::to_string(port) + "/";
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
      std::fprintf(stderr, "plcctl: web monitor: %s#token=%s\n", url.c_str(), access.token.c_str());
    } else {
      std::fprintf(stderr, "plcctl: web monitor: %s (open it with #token=TOKEN from %s to force)\n", url.c_str(),
                   o_.token_file.c_str());
    }
    std::fflush(stderr);
    reach_ = ServiceReach{o_.read_only ? "web monitor (read-only)" : "web monitor", url,
                          !o_.read_only && o_.token_file.empty() ? url + "#token=" + access.token : ""};
    return true;
  }

  std::optional<ServiceReach> reach() const override { return reach_; }
  std::vector<std::pair<std::string, uint64_t>> figures() const override {
    if (!api_) return {};
    return {{"requests", requests_.load()},           {"event_streams", streams_served_.load()},
            {"peak_streams", peak_streams_.load()},   {"streams_refused", streams_refused_.load()},
            {"writes_applied", api_->forces_applied()}, {"writes_refused", api_->writes_refused()}};
  }

  void stop() override {
    if (!listener_.joinable()) return;
    server_.stop();
    listener_.join();
  }

  std::vector<std::string> summary() const override {
    if (!api_) return {};
    return {std::to_string(requests_.load()) + " requests, " + std::to_string(streams_served_.load()) +
                " event streams (at most " + std::to_string(peak_streams_.load()) + " at once, " +
                std::to_string(streams_refused_.load()) + " refused), " + std::to_string(api_->forces_applied()) +
                " writes applied, " + std::to_string(api_->writes_refused()) + " refused"};
  }

 private:
  static ApiRequest request_of(const httplib::Request& req) {
    ApiRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [key, value] : req.params) r.query.emplace(key, value);
    r.authorization = req.get_header_value("Authorization");
    r.origin = req.get_header_value("Origin");
    r.host = req.get_header_value("Host");
    r.body = req.body;
    return r;
  }

  static void send(httplib::Response& res, const ApiResponse& a) {
    res.status = a.status;
    res.set_content(a.body, a.content_type.c_str());
  }

  void configure() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server_.set_payload_max_length(kMaxBodyBytes);
    server_.set_read_timeout(kClientTimeout);
    server_.set_write_timeout(kClientTimeout);
    server_.set_keep_alive_timeout(kKeepAliveSeconds);
    server_.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'none'"},
    });
    server_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      send(res, {500, "application/json", "{\"error\":\"the request could not be served\"}"});
    });
    // What httplib answers itself (413, a malformed request) gets a body too.
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        send(res, {res.status, "application/json",
                   "{\"error\":\"" + reason_of(res.status) + "\"}"});
      }
    });

    server_.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { events(res); });
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "GET" && req.path.rfind("/api/", 0) != 0) {
        const WebAsset* asset = find_web_asset(req.path == "/" ? "/index.html" : req.path);
        if (asset != nullptr) {
          res.set_content(asset->body.data(), asset->body.size(), asset->content_type);
        } else {
          send(res, {404, "application/json", "{\"error\":\"no such page\"}"});
        }
        return;
      }
      send(res, api_->handle(request_of(req)));
    };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    server_.Delete(".*", route);
    server_.Patch(".*", route);
    server_.Options(".*", route);
  }

  void events(httplib::Response& res) {
    const std::size_t now = ++streams_;
    if (now > kMaxEventStreams) {
      --streams_;
      ++streams_refused_;
      send(res, {503, "application/json",
                 "{\"error\":\"too many event streams (at most " + std::to_string(kMaxEventStreams) + ")\"}"});
      return;
    }
    ++streams_served_;
    for (std::size_t peak = peak_streams_.load(); now > peak && !peak_streams_.compare_exchange_weak(peak, now);) {
    }
    auto cursor = std::make_shared<WebApi::EventCursor>();
    auto last_write = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor, last_write](size_t, httplib::DataSink& sink) {
          if (monitor_->stopping()) return false;
          std::string events = api_->next_events(*cursor, kStreamPoll);
          const auto now = std::chrono::steady_clock::now();
          if (events.empty() && now - *last_write >= kStreamKeepAlive) events = ": still here\n\n";
          if (events.empty()) return true;
          *last_write = now;
          return sink.write(events.data(), events.size());
        },
        [this](bool) { --streams_; });
  }

  WebOptions o_;
  httplib::Server server_;
  std::thread listener_;
  std::unique_ptr<WebApi> api_;
  std::optional<ServiceReach> reach_;
  RunMonitor* monitor_ = nullptr;
  std::atomic<std::size_t> streams_{0};
  std::atomic<std::size_t> peak_streams_{0};
  std::atomic<uint64_t> streams_served_{0};
  std::atomic<uint64_t> streams_refused_{0};
  std::atomic<uint64_t> requests_{0};
};

}  // namespace

bool web_monitor_built_in() { return true; }

std::unique_ptr<Service> make_web_monitor(const WebOptions& options) {
  return std::make_unique<WebMonitor>(options);
}

}  // namespace host
