// The web monitor's HTTP/1.1 server: one event-loop thread (epoll) that owns
// every socket, and two small pools of workers that only ever see complete
// requests. No client, however slow, many or malformed, holds a thread.
//
//   loop      accepts, reads, parses, writes, keeps every deadline and
//             feeds the event streams; it never blocks on a client
//   workers   `reads` and `writes` pools run the handler for the requests
//             routed to them and hand the answer back to the loop
//   bounds    (HttpLimits) connections in total and per peer address,
//             refused at accept; one deadline for a request's head and
//             body together; header bytes and lines; the body, chunked
//             or not; what may wait unsent on a connection; a deadline
//             for an answer to leave
//   stop      stop() wakes the loop, which closes every connection at
//             once, then the pools are joined
//
// The parser is a pure function (parse_request) so it is tested on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

struct HttpLimits {
  std::size_t max_connections = 128;       // in total; beyond: the busiest peer's idle one goes, or the newcomer
  std::size_t max_per_peer = 32;           // per peer address: room for every event stream allowed and more
  std::chrono::milliseconds request_deadline{3000};  // head and body, from the connection's last answer
  std::chrono::milliseconds send_deadline{3000};     // an answer wholly sent, or a stream making progress
  std::size_t max_head_bytes = 8192;       // request line and headers
  std::size_t max_header_lines = 64;
  std::size_t max_target_bytes = 2048;
  std::size_t max_body_bytes = 4096;       // after removing the chunked framing
  std::size_t stream_backlog = 16384;      // a stream gets no new events while more than this waits unsent
  std::size_t socket_send_buffer = 65536;  // SO_SNDBUF of every connection
  std::size_t reads_workers = 2;
  std::size_t writes_workers = 2;
  std::size_t queued_per_pool = 128;       // requests waiting for a worker; beyond: 503
  std::size_t thread_stack_bytes = 512 * 1024;
  int listen_backlog = 256;
};

struct HttpRequest {
  std::string method;  // "GET"
  std::string target;  // as sent: "/api/log?since=3"
  std::string path;    // "/api/log"
  std::map<std::string, std::string> query;  // percent-decoded
  int minor_version = 1;                     // HTTP/1.x
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  bool keep_alive = true;
  bool expects_continue = false;
  std::string peer_address;   // the client's address
  std::string local_address;  // the address the client reached, as text ("127.0.0.1", "::1")

  // The first header of that (lower-case) name, or empty.
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What one request needs.
enum class HttpRoute {
  answer_here,  // cheap: answered on the loop thread (a page, a refusal)
  reads,        // answered by a `reads` worker
  writes,       // answered by a `writes` worker
  stream,       // an event stream fed by the loop
};

// An open event stream: the loop asks it for what is due, never blocking.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // The bytes due now (possibly none).
  virtual std::string poll(std::chrono::steady_clock::time_point now) = 0;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // On the loop thread, for each complete request.
  virtual HttpRoute route(const HttpRequest& request) = 0;
  // On the loop thread (answer_here) or a worker (reads, writes).
  virtual HttpResponse answer(const HttpRequest& request) = 0;
  // On the loop thread (stream): the stream, or null with the refusal in *refusal.
  virtual std::unique_ptr<HttpStream> open_stream(const HttpRequest& request, HttpResponse* refusal) = 0;
  // On the loop thread, about every `housekeeping` interval.
  virtual void housekeeping() {}
  // On the loop thread, when a stream's connection closes.
  virtual void stream_closed() {}
};

// ---- the parser -------------------------------------------------------------

struct HttpParse {
  enum class State { incomplete, complete, failed };
  State state = State::incomplete;
  int status = 0;            // failed: the status to answer (400, 413, 431, ...)
  std::string why;           // failed: in words
  std::size_t consumed = 0;  // complete: the request's bytes in the buffer
  bool head_done = false;    // the head is complete (incomplete: the body is awaited)
};

// Parses the request at the start of `buffer` (more bytes may follow it)
// within `limits`; a complete request is put into *request.
HttpParse parse_request(std::string_view buffer, const HttpLimits& limits, HttpRequest* request);

// "Not Found" for 404, ...
const char* http_reason(int status);

// ---- the server ---------------------------------------------------------------

class HttpServer {
 public:
  struct Counts {
    uint64_t requests = 0;         // answered
    uint64_t connections = 0;      // accepted
    uint64_t refused = 0;          // closed at accept (caps)
    uint64_t evicted = 0;          // idle connections closed to make room
    uint64_t timed_out = 0;        // closed at a deadline
    uint64_t malformed = 0;        // answered 4xx by the parser
    std::size_t peak_connections = 0;
  };

  HttpServer(HttpHandler& handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds (no SO_REUSEPORT: a port another process serves is refused) and
  // listens; port 0 takes a free one. False with the reason in *error.
  bool listen(const std::string& address, int port, std::string* error);
  int port() const;
  // Starts the loop and the pools.
  bool start(std::string* error);
  // Closes every connection, ends every thread; bounded in time.
  void stop();
  Counts counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
