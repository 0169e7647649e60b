// The web monitor's HTTP/1.1 server on epoll (see web_server_http.h).
//
//   parser    parse_request: head, then a body by Content-Length or
//             chunked, every part within HttpLimits
//   threads   start_thread (small stacks, so --mlock locks little), Pool
//   loop      Impl: accept (caps, eviction), read, dispatch, write,
//             deadlines, streams, results from the pools, stop
//
// Connection states: reading (a request is awaited; one deadline for all of
// it), working (a worker has it; the socket is not read), writing (an
// answer is leaving; a deadline for all of it), streaming (an event stream;
// it is dropped when it stops taking what it is sent). Only the loop thread
// touches a connection; workers reach it only through its id.
#include "host/web_server_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "host/errors.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// strchr also finds its string's own terminator, so a NUL byte would pass here; parse_request
// turns away a head with a NUL in it before it tests names with this.
bool is_tchar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query name or value. "a%20b+c" gives "a b c"; a '%' without two hex digits after it,
// as in "50%" or "%zz", is kept as it stands rather than refused.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// True when every character of `text` is a digit and there are 1..digits of them.
bool all_digits(std::string_view text, std::size_t digits) {
  return !text.empty() && text.size() <= digits &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

// Names are stored in lower case by parse_request, so `name` must be given in lower case. The
// first of several equal headers is returned, and an absent header looks the same as an empty one.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

const char* http_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// ---- the parser ---------------------------------------------------------------

HttpParse parse_request(std::string_view buffer, const HttpLimits& limits, HttpRequest* request) {
  // No state is kept between calls: the caller passes the whole buffer again whenever more bytes
  // arrive, and parsing starts over from its first byte. While the body is incomplete, *request
  // holds the head but not a usable body.
  HttpParse p;
  auto failed = [&p](int status, std::string why) {
    p.state = HttpParse::State::failed;
    p.status = status;
    p.why = std::move(why);
    return p;
  };
  // Empty lines before a request are ignored (a client may send one after a body).
  std::size_t start = 0;
  while (start < buffer.size() && start < 4 && (buffer[start] == '\r' || buffer[start] == '\n')) ++start;
  // For "GET / HTTP/1.1", CRLF, "Host: a", CRLF CRLF, the blank line is found at end = 23, so the
  // head takes 27 bytes and a body would start at byte 27.
  const std::size_t end = buffer.find("\r\n\r\n", start);
  if (end == std::string_view::npos) {
    // Checked before the head has ended, so a client that never sends the blank line is refused
    // once it passes the limit instead of filling the buffer.
    if (buffer.size() - start > limits.max_head_bytes) return failed(431, "the request's head is too large");
    return p;
  }
  // A large read can bring the end of an oversized head along with it, which the check above does
  // not see.
  if (end + 4 - start > limits.max_head_bytes) return failed(431, "the request's head is too large");
  const std::string_view head = buffer.substr(start, end - start);
  if (head.find('\0') != std::string_view::npos) return failed(400, "a NUL in the request's head");

  // The request line: METHOD SP target SP HTTP/1.x
  std::size_t eol = head.find("\r\n");
  // With no header lines there is no CRLF inside `head`; eol is then npos, the line is the whole
  // head, and the header loop below is skipped.
  const std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  // Exactly two spaces are accepted. A missing first space carries npos into sp2, and a third
  // space fails the last test, so the three parts cannot be split in more than one way.
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return failed(400, "the request line is not METHOD TARGET HTTP/1.1");
  }
  const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = line.substr(sp2 + 1);
  if (method.empty() || method.size() > 16 ||
      !std::all_of(method.begin(), method.end(), [](unsigned char c) { return is_tchar(c); })) {
    return failed(400, "not a method");
  }
  if (target.size() > limits.max_target_bytes) return failed(414, "the address is too long");
  if (target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; })) {
    return failed(400, "the target must be a path");
  }
  // One digit may follow "HTTP/1.", so 1.0 to 1.9 pass. "HTTP/2.0" gets 505, while a third word
  // that does not begin with "HTTP/" gets 400.
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(version[7]))) {
    if (version.substr(0, 5) == "HTTP/") return failed(505, "only HTTP/1.0 and HTTP/1.1 are served");
    return failed(400, "not an HTTP version");
  }
  HttpRequest r;
  r.method = std::string(method);
  r.target = std::string(target);
  r.minor_version = version[7] - '0';
  // From HTTP/1.1 on a connection persists unless the client says close; under 1.0 it ends unless
  // the client asks for keep-alive. The Connection header below adjusts this.
  r.keep_alive = r.minor_version >= 1;

  // The header lines.
  std::string content_length;
  bool chunked = false, has_host = false, has_transfer_encoding = false;
  std::size_t lines = 0;
  // At the top of a turn, eol is the CRLF before the line to read. In the 27-byte head above, eol
  // = 14, the line runs from 16 to the end of `head`, and the search for its CRLF gives npos,
  // which ends the loop after this line.
  while (eol != std::string_view::npos) {
    const std::size_t from = eol + 2;
    eol = head.find("\r\n", from);
    const std::string_view h = head.substr(from, eol == std::string_view::npos ? std::string_view::npos : eol - from);
    if (++lines > limits.max_header_lines) return failed(431, "too many header lines");
    // Lines are split at CRLF pairs, so a CR or LF left inside one stands alone. Another program
    // might read it as a line break and see different headers, so it is refused.
    if (h.find_first_of("\r\n") != std::string_view::npos) return failed(400, "a bare CR or LF in a header");
    if (h.empty() || h.front() == ' ' || h.front() == '\t') return failed(400, "a folded or empty header line");
    const std::size_t colon = h.find(':');
    // The name must be made of token characters right up to the colon, so "Host : a" is refused
    // for its space.
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(colon), [](unsigned char c) { return is_tchar(c); })) {
      return failed(400, "a header line without a name");
    }
    std::string name = lower(h.substr(0, colon));
    const std::string value(trim(h.substr(colon + 1)));
    if (name == "content-length") {
      if (!all_digits(value, 10)) return failed(400, "a Content-Length that is not a number");
      // Repeating the same length is harmless, but two different ones would leave it unclear where
      // the body ends and the next request begins.
      if (!content_length.empty() && content_length != value) return failed(400, "two Content-Lengths");
      content_length = value;
    } else if (name == "transfer-encoding") {
      // A list such as "gzip, chunked" is refused too, since the body would still be encoded after
      // the chunks were joined. So is a second Transfer-Encoding line.
      if (has_transfer_encoding || lower(value) != "chunked") return failed(501, "only the chunked transfer coding is taken");
      has_transfer_encoding = chunked = true;
    } else if (name == "host") {
      if (has_host) return failed(400, "two Host headers");
      has_host = true;
    } else if (name == "connection") {
      // The value is searched as text, so "close" is found in a list such as "TE, close" as well.
      const std::string tokens = lower(value);
      if (tokens.find("close") != std::string::npos) r.keep_alive = false;
      if (r.minor_version == 0 && tokens.find("keep-alive") != std::string::npos) r.keep_alive = true;
    } else if (name == "expect") {
      if (lower(value) != "100-continue") return failed(400, "an expectation this server cannot meet");
      // An HTTP/1.0 client does not know interim answers, so its expectation is accepted but no
      // 100 is sent.
      r.expects_continue = r.minor_version >= 1;
    }
    // `name` is moved from here, so comparisons with it belong above this line.
    r.headers.emplace_back(std::move(name), value);
  }
  if (r.minor_version >= 1 && !has_host) return failed(400, "an HTTP/1.1 request needs a Host header");
  // Two different ways to find the end of the body could disagree, and the rest would then be read
  // as another request.
  if (chunked && !content_length.empty()) return failed(400, "both Content-Length and chunked");

  // The path and the query.
  const std::size_t question = r.target.find('?');
  // The path stays percent-encoded as the client sent it; only query names and values are decoded.
  r.path = r.target.substr(0, question);
  if (question != std::string::npos) {
    std::string_view query = std::string_view(r.target).substr(question + 1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const std::size_t eq = pair.find('=');
      // Splitting comes before decoding, so an encoded '&' or '=' stays part of its value.
      // "a=1&b&c=x+y" gives a = "1", b = "" and c = "x y".
      r.query.emplace(percent_decoded(pair.substr(0, eq)),
                      eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1)));
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
  }
  // From here on an incomplete result tells the caller that the head was accepted: it may send 100
  // Continue, and a full buffer is blamed on the body rather than the head.
  p.head_done = true;

  // The body.
  const std::size_t body_start = end + 4;
  const std::string_view rest = buffer.substr(body_start);
  if (!content_length.empty()) {
    // all_digits has limited the text to ten digits, so stoull neither throws nor overflows.
    const unsigned long long length = std::stoull(content_length);
    if (length > limits.max_body_bytes) return failed(413, "the body is too large");
    if (rest.size() < length) {
      *request = std::move(r);
      return p;
    }
    r.body = std::string(rest.substr(0, length));
    // Counts from the start of the buffer, including newlines skipped before the request line.
    // Bytes beyond it belong to the next request.
    p.consumed = body_start + length;
  } else if (chunked) {
    // Trace of "5", CRLF, "hello", CRLF, "0", CRLF, CRLF: the size line ends at 1 and pos becomes
    // 3; the data fills 3 to 7 and its CRLF moves pos to 10; the zero chunk moves it to 13 and the
    // empty line to 15, the length of the whole body.
    std::size_t pos = 0;
    for (;;) {
      const std::size_t crlf = rest.find("\r\n", pos);
      if (crlf == std::string_view::npos) {
        // Without this, a client could send an endless size line and the parser would keep waiting
        // for its CRLF.
        if (rest.size() - pos > 64) return failed(400, "a chunk size line that is too long");
        *request = std::move(r);
        return p;
      }
      const std::string_view size_line = rest.substr(pos, crlf - pos);
      if (crlf - pos > 64) return failed(400, "a chunk size line that is too long");
      std::size_t digits = 0;
      unsigned long size = 0;
      // "1A;name=v" gives size 26 after two digits; the extension after ';' is ignored.
      while (digits < size_line.size() && hex_digit(size_line[digits]) >= 0) {
        // Eight hex digits keep the size within 0xFFFFFFFF. Leading zeros count too, so
        // "000000005" is refused although its value is small.
        if (digits == 8) return failed(413, "the body is too large");
        size = size * 16 + static_cast<unsigned long>(hex_digit(size_line[digits]));
        ++digits;
      }
      if (digits == 0 || (digits < size_line.size() && size_line[digits] != ';' && size_line[digits] != ' ')) {
        return failed(400, "a chunk size that is not a hexadecimal number");
      }
      pos = crlf + 2;
      if (size == 0) {
        // Trailer lines, if any, up to an empty line; their bytes are bounded too.
        for (std::size_t trailers = 0;; ++trailers) {
          const std::size_t next = rest.find("\r\n", pos);
          if (next == std::string_view::npos) {
            if (rest.size() - pos > limits.max_head_bytes) return failed(431, "the trailer is too large");
            *request = std::move(r);
            return p;
          }
          if (next == pos) {  // the empty line
            pos += 2;
            break;
          }
          // Trailer lines are skipped and do not reach r.headers, so a header cannot be added
          // after the checks on the head.
          if (trailers >= limits.max_header_lines || next - pos > limits.max_head_bytes) {
            return failed(431, "the trailer is too large");
          }
          pos = next + 2;
        }
        p.consumed = body_start + pos;
        break;
      }
      // Tested as soon as the size line is read, so a chunk that would exceed the limit is refused
      // before its data arrives.
      if (r.body.size() + size > limits.max_body_bytes) return failed(413, "the body is too large");
      // The two extra bytes are the CRLF after the data; a chunk is taken whole or not at all.
      if (rest.size() < pos + size + 2) {
        *request = std::move(r);
        return p;
      }
      if (rest.substr(pos + size, 2) != "\r\n") return failed(400, "a chunk that does not end in CRLF");
      r.body.append(rest.substr(pos, size));
      pos += size + 2;
    }
  } else {
    // With neither a length nor chunks there is no body, and whatever follows the head is the
    // start of the next request.
    p.consumed = body_start;
  }
  p.state = HttpParse::State::complete;
  *request = std::move(r);
  return p;
}

// ---- threads -------------------------------------------------------------------

namespace {

// A thread with a stack of `stack_bytes` (a default thread's is 8 MiB, all
// of it locked under --mlock).
bool start_thread(std::function<void()> body, std::size_t stack_bytes, pthread_t* thread) {
  // The callable goes on the heap because the new thread may begin after this function has
  // returned. Once the thread exists it owns the callable and frees it when the body ends; if
  // creation fails it is freed here.
  auto* owned = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  const int made = pthread_create(
      thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        (*run)();
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attr);
  if (made != 0) delete owned;
  return made == 0;
}

// A fixed set of workers taking jobs from a bounded queue.
class Pool {
 public:
  // On false, the threads already started keep running; stop() must still be called to join them.
  bool start(std::size_t workers, std::size_t queued, std::size_t stack_bytes) {
    capacity_ = queued;
    for (std::size_t i = 0; i < workers; ++i) {
      pthread_t t;
      if (!start_thread([this] { run(); }, stack_bytes, &t)) return false;
      threads_.push_back(t);
    }
    return true;
  }
  // False when the queue is full or closed.
  bool push(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The capacity covers waiting jobs, not those being run: with 2 workers and a capacity of 8,
    // up to 10 jobs can be held at once. Refusing instead of waiting keeps the caller, the loop
    // thread, from blocking.
    if (closed_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }
  // Ends the workers once the jobs under way are done; queued ones are dropped.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // closed_ is not cleared again, so a stopped pool takes no more jobs. A second stop() finds
      // no threads and returns.
      closed_ = true;
      jobs_.clear();
    }
    ready_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      // Declared inside the loop so that a finished job and what it captured are destroyed before
      // the worker waits again.
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
        // Tested before the queue, so a worker leaves on closing without taking another job.
        if (closed_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run without the lock, so other workers can take jobs and the loop can push while this one
      // is busy.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool closed_ = false;                     // guarded by mutex_
  std::size_t capacity_ = 0;
  std::vector<pthread_t> threads_;
};

// The port is left out, which lets connections from one address share a count in per_peer. An
// address of another family, or one left zeroed because getsockname failed, gives an empty string.
std::string address_text(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return text;
}

// Builds a small JSON object by hand: quotes and backslashes are escaped and control characters
// dropped, so a reason cannot break out of its string.
std::string error_body(const std::string& why) {
  std::string out = "{\"error\":\"";
  for (char c : why) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"}";
}

}  // namespace

// ---- the loop -------------------------------------------------------------------

struct HttpServer::Impl {
  // The usual round is reading, working, writing and back to reading. A request answered on the
  // loop skips working, and streaming lasts until the connection closes.
  enum class State { reading, working, writing, streaming };

  struct Conn {
    // Ids are handed out in rising order and not reused, unlike descriptors. A late event or
    // worker result for a closed connection therefore finds nothing instead of hitting a newer
    // connection with the same fd.
    uint64_t id = 0;
    int fd = -1;
    std::string peer, local;
    State state = State::reading;
    std::string in;                    // received, not yet taken as a request
    std::string out;                   // to send, from out_sent on
    std::size_t out_sent = 0;
    Clock::time_point deadline;        // reading: the request complete by; writing: the answer sent by
    Clock::time_point last_progress;   // streaming: the last time bytes left
    Clock::time_point accepted;
    bool close_after = false;          // once `out` is sent
    bool peer_done = false;            // the client shut its side down
    // Stops a second 100 Continue when more reads leave the same body incomplete; cleared once the
    // answer has been sent.
    bool continue_sent = false;
    uint32_t events = 0;               // the epoll interest now
    std::unique_ptr<HttpStream> stream;
  };

  // What a worker hands back to the loop. The two flags travel with it because the request itself
  // has moved into the job by then.
  struct Result {
    uint64_t id;
    bool head_only;
    bool keep_alive;
    HttpResponse response;
  };

  Impl(HttpHandler& h, HttpLimits l) : handler(h), limits(l) {}

  // Held by reference, so it must outlive the server. Its answer() is called from workers of both
  // pools and from the loop, possibly at the same time; the other calls made here come from the
  // loop thread.
  HttpHandler& handler;
  const HttpLimits limits;
  int listen_fd = -1, epoll_fd = -1, wake_fd = -1;
  int bound_port = 0;
  pthread_t loop_thread{};
  bool loop_started = false;
  // Set by the thread that calls stop() and read by the loop, hence atomic.
  std::atomic<bool> stopping{false};
  // Separate pools, so slow writes cannot use up the workers that reads need, nor the other way
  // round.
  Pool reads, writes;

  // Loop thread only.
  std::map<uint64_t, std::unique_ptr<Conn>> conns;
  // Open connections by address. An entry is erased when it falls to zero, so the map grows no
  // larger than the set of open connections.
  std::map<std::string, std::size_t> per_peer;
  uint64_t next_id = 2;  // 0: the listening socket, 1: the wake-up
  // Open streams; must match the number of connections with `stream` set, since it decides how
  // often the loop wakes and whether streams are fed.
  std::size_t streams = 0;
  Clock::time_point accept_paused_until{};
  bool accept_paused = false;
  Clock::time_point last_housekeeping{}, last_streams{};
  std::vector<uint64_t> to_parse;  // connections back in `reading` with bytes to take

  std::mutex results_mutex;
  std::vector<Result> results;  // guarded by results_mutex

  mutable std::mutex counts_mutex;
  Counts counts;  // guarded by counts_mutex

  // The parser bounds the decoded body, this bounds the raw bytes. Chunk framing can outweigh the
  // data: a one-byte chunk takes 6 bytes on the wire, so many tiny chunks can reach this cap
  // before the body limit and are refused with 413.
  std::size_t input_cap() const { return limits.max_head_bytes + 4 * limits.max_body_bytes + 2048; }

  void count(uint64_t Counts::*what) {
    std::lock_guard<std::mutex> lock(counts_mutex);
    ++(counts.*what);
  }

  void set_events(Conn& c, uint32_t events) {
    // Saves a system call when nothing changes. Even with an interest of 0, epoll still reports
    // errors and hang-ups, so a connection in `working` is noticed when it breaks.
    if (c.events == events) return;
    epoll_event e{};
    e.events = events;
    e.data.u64 = c.id;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &e);
    c.events = events;
  }

  // The one place where a connection ends, so that the peer count, the stream count and the
  // handler's view stay in step. References to the Conn dangle afterwards; an unknown id is
  // ignored.
  void close_conn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    if (auto p = per_peer.find(c.peer); p != per_peer.end() && --p->second == 0) per_peer.erase(p);
    if (c.stream) {
      --streams;
      handler.stream_closed();
    }
    conns.erase(it);
  }

  // ---- accepting ----

  void refuse(int fd) {
    static const std::string kBusy = [] {
      const std::string body = error_body("too many connections; try again later");
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    // One attempt without waiting: the refused client may miss the message, but the loop is not
    // held up by it.
    [[maybe_unused]] ssize_t sent = ::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
    count(&Counts::refused);
  }

  // Makes room for a connection from `peer` by closing an idle connection of
  // the peer holding the most, if it holds more than `peer` would.
  bool evict_for(const std::string& peer) {
    // count() comes first because per_peer[peer] alone would insert an entry of zero that nothing
    // removes.
    const std::size_t mine = per_peer.count(peer) != 0 ? per_peer[peer] : 0;
    const std::string* busiest = nullptr;
    std::size_t most = 0;
    for (const auto& [address, n] : per_peer) {
      if (n > most) most = n, busiest = &address;
    }
    // If the busiest peer holds 5 and this one 2, closing one leaves 4 and 3. With 3 against 2 it
    // would only swap their places, so the new connection is refused instead.
    if (busiest == nullptr || most <= mine + 1) return false;
    Conn* oldest = nullptr;
    for (auto& [id, c] : conns) {
      // Connections being worked on, answered or streamed are spared. Those in `reading` qualify
      // even when part of a request has arrived, the one accepted earliest first.
      if (c->peer == *busiest && c->state == State::reading && (oldest == nullptr || c->accepted < oldest->accepted)) {
        oldest = c.get();
      }
    }
    if (oldest == nullptr) return false;
    close_conn(oldest->id);
    count(&Counts::evicted);
    return true;
  }

  void accept_all(Clock::time_point now) {
    // At most 64 per wake-up, so a burst of connections cannot starve the open ones. The socket is
    // level-triggered, so those left waiting wake the loop again.
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop accepting for a moment rather than spin.
          epoll_event e{};
          // The interest stays empty: a level-triggered listening socket with a waiting client
          // would otherwise wake the loop at once, again and again. loop() restores it after the
          // pause.
          e.data.u64 = 0;
          epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &e);
          accept_paused = true;
          accept_paused_until = now + std::chrono::milliseconds(100);
        }
        return;  // EAGAIN, or an aborted connection: the next wake-up tries again
      }
      const std::string address = address_text(peer);
      const std::size_t held = per_peer.count(address) != 0 ? per_peer[address] : 0;
      // The cap per peer comes first and is not eased by eviction, so a peer at its limit cannot
      // push out others.
      if (held >= limits.max_per_peer || (conns.size() >= limits.max_connections && !evict_for(address))) {
        refuse(fd);
        continue;
      }
      const int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      // A fixed send buffer (no autotuning to megabytes): what a client that
      // does not read holds in the kernel stays small, and a stream that
      // stops being read is seen to stall soon.
      const int send_buffer = static_cast<int>(limits.socket_send_buffer);
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      // When listening on a wildcard address, the address reached can differ between connections,
      // so it is asked for here and passed on with the request.
      sockaddr_storage local{};
      size = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
      auto c = std::make_unique<Conn>();
      c->id = next_id++;
      c->fd = fd;
      c->peer = address;
      c->local = address_text(local);
      c->accepted = now;
      c->deadline = now + limits.request_deadline;
      c->events = EPOLLIN | EPOLLRDHUP;
      epoll_event e{};
      e.events = c->events;
      e.data.u64 = c->id;
      // Nothing has been counted yet, so closing the descriptor is all there is to undo.
      if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e) != 0) {
        ::close(fd);
        continue;
      }
      ++per_peer[address];
      conns.emplace(c->id, std::move(c));
      std::lock_guard<std::mutex> lock(counts_mutex);
      // A running total of accepted connections; closing one does not lower it.
      ++counts.connections;
      counts.peak_connections = std::max(counts.peak_connections, conns.size());
    }
  }

  // ---- answering ----

  void queue_answer(Conn& c, const HttpResponse& r, bool head_only, bool keep_alive, Clock::time_point now) {
    std::string& o = c.out;
    o += "HTTP/1.1 " + std::to_string(r.status) + " " + http_reason(r.status) + "\r\n";
    o += "Content-Type: " + r.content_type + "\r\n";
    o += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (const auto& [name, value] : r.headers) o += name + ": " + value + "\r\n";
    // Once the client has shut down its side or the server is stopping no further request is
    // served, whatever the client asked for.
    keep_alive = keep_alive && !c.peer_done && !stopping.load();
    if (!keep_alive) o += "Connection: close\r\n";
    o += "\r\n";
    // An answer to HEAD keeps the Content-Length of the body it leaves out.
    if (!head_only) o += r.body;
    c.close_after = !keep_alive;
    c.state = State::writing;
    c.deadline = now + limits.send_deadline;
    count(&Counts::requests);
    // Sends at once, without waiting for EPOLLOUT. This may finish and close the connection, so
    // callers must not use `c` afterwards without looking up its id again.
    write_some(c, now);
  }

  void fail_request(Conn& c, int status, const std::string& why, Clock::time_point now) {
    count(&Counts::malformed);
    HttpResponse r;
    r.status = status;
    r.body = error_body(why);
    // After a malformed request nobody can tell where the next one starts, so the bytes left are
    // dropped and the connection closes after the answer.
    c.in.clear();
    queue_answer(c, r, false, false, now);
  }

  // Sends what it can; false when the connection was closed.
  bool write_some(Conn& c, Clock::time_point now) {
    while (c.out_sent < c.out.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE that
      // could end the process.
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        c.out_sent += static_cast<std::size_t>(n);
        c.last_progress = now;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      close_conn(c.id);
      return false;
    }
    // A fully sent buffer is emptied, so below `out` being non-empty means that bytes are still
    // waiting.
    if (c.out_sent == c.out.size()) {
      c.out.clear();
      c.out_sent = 0;
    } else if (c.out_sent > 65536) {
      // The sent part is cut off once it passes 64 KiB; doing so after each send would move the
      // remaining bytes over and over.
      c.out.erase(0, c.out_sent);
      c.out_sent = 0;
    }
    const bool pending = !c.out.empty();
    switch (c.state) {
      case State::streaming:
        // EPOLLOUT is asked for only while bytes wait, since a socket with room is writable almost
        // constantly and would keep waking the loop.
        set_events(c, EPOLLIN | EPOLLRDHUP | (pending ? EPOLLOUT : 0u));
        break;
      case State::writing:
        if (pending) {
          // Input is not watched while an answer leaves, so a client that sends requests without
          // reading answers is slowed by TCP and does not fill memory here.
          set_events(c, EPOLLOUT);
        } else if (c.close_after) {
          close_conn(c.id);
          return false;
        } else {
          // Ready for the next request, which gets a deadline of its own.
          c.state = State::reading;
          c.deadline = now + limits.request_deadline;
          c.continue_sent = false;
          set_events(c, c.peer_done ? 0u : EPOLLIN | EPOLLRDHUP);
          // Bytes already here (a pipelined request) are taken by the loop,
          // not from here, so a long pipeline does not nest calls.
          if (!c.in.empty() || c.peer_done) to_parse.push_back(c.id);
        }
        break;
      default:
        break;
    }
    return true;
  }

  // Looks for a whole request in c.in and serves it; false when the
  // connection was closed.
  bool take_request(Conn& c, Clock::time_point now) {
    // An id in to_parse may have moved on to another state by the time it is reached.
    if (c.state != State::reading) return true;
    const uint64_t id = c.id;  // `c` may be gone after an answer is queued
    HttpRequest request;
    const HttpParse p = parse_request(c.in, limits, &request);
    if (p.state == HttpParse::State::failed) {
      fail_request(c, p.status, p.why, now);
      return conns.count(id) != 0;
    }
    if (p.state == HttpParse::State::incomplete) {
      // The client has shut down its side, so the rest of this request cannot come.
      if (c.peer_done) {
        close_conn(c.id);
        return false;
      }
      if (c.in.size() >= input_cap()) {
        fail_request(c, p.head_done ? 413 : 431, p.head_done ? "the body is too large" : "the request's head is too large", now);
        return conns.count(id) != 0;
      }
      if (p.head_done && request.expects_continue && !c.continue_sent) {
        // The client waits for this before it sends its body.
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        [[maybe_unused]] ssize_t sent = ::send(c.fd, kContinue, sizeof kContinue - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        c.continue_sent = true;
      }
      return true;
    }
    // Removes just this request; pipelined bytes stay in c.in until its answer has been sent.
    c.in.erase(0, p.consumed);
    request.peer_address = c.peer;
    request.local_address = c.local;
    const bool head_only = request.method == "HEAD";
    const bool keep_alive = request.keep_alive;
    const HttpRoute route = handler.route(request);
    switch (route) {
      case HttpRoute::answer_here:
        // Runs on the loop thread, so other connections wait until this answer is made; slow work
        // belongs to the pools.
        queue_answer(c, handler.answer(request), head_only, keep_alive, now);
        break;
      case HttpRoute::reads:
      case HttpRoute::writes: {
        Pool& pool = route == HttpRoute::reads ? reads : writes;
        c.state = State::working;
        // While a worker has the request further input stays in the kernel, which leaves at most
        // one request per connection in the pools.
        set_events(c, 0);
        // Shared because a std::function must be copyable; copying the job then copies a pointer
        // and not the request with its body.
        auto shared = std::make_shared<HttpRequest>(std::move(request));
        const bool queued = pool.push([this, id, shared, head_only, keep_alive] {
          Result result{id, head_only, keep_alive, handler.answer(*shared)};
          {
            std::lock_guard<std::mutex> lock(results_mutex);
            results.push_back(std::move(result));
          }
          // Written after the result is stored, so the loop finds it when it wakes. Several writes
          // may merge into one wake-up, which is enough because take_results takes everything
          // stored.
          const uint64_t one = 1;
          [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
        });
        if (!queued) {
          HttpResponse busy;
          busy.status = 503;
          busy.body = error_body("the server is busy; try again later");
          queue_answer(c, busy, head_only, false, now);
        }
        break;
      }
      case HttpRoute::stream: {
        HttpResponse refusal;
        // A null stream means refused, with the answer to send in `refusal`; the connection may
        // then stay open for another request.
        std::unique_ptr<HttpStream> stream = handler.open_stream(request, &refusal);
        if (!stream) {
          queue_answer(c, refusal, head_only, keep_alive, now);
          break;
        }
        // A stream's head does not pass through queue_answer, which counts the other requests.
        count(&Counts::requests);
        c.stream = std::move(stream);
        ++streams;
        c.state = State::streaming;
        c.last_progress = now;
        // There is no Content-Length: the stream's end is the closing of the connection. The first
        // poll is added to the same buffer, so the opening data can leave together with the head.
        c.out +=
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nX-Accel-Buffering: no\r\nConnection: close\r\n\r\n";
        c.out += c.stream->poll(now);
        return write_some(c, now);
      }
    }
    return conns.count(id) != 0;
  }

  void on_readable(Conn& c, Clock::time_point now) {
    char scratch[4096];
    if (c.state == State::streaming) {
      // A stream's client has nothing to say: read and drop, to see it go.
      const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close_conn(c.id);
      return;
    }
    if (c.state != State::reading) return;
    // The inner min keeps the subtraction from wrapping when the buffer is already at or above the
    // cap.
    const std::size_t room = input_cap() - std::min(input_cap(), c.in.size());
    if (room == 0) {
      take_request(c, now);
      return;
    }
    // One read of at most 4096 bytes per event gives other connections their turn; epoll reports
    // the socket again while data remains.
    const ssize_t n = ::recv(c.fd, scratch, std::min(room, sizeof scratch), 0);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) close_conn(c.id);
      return;
    }
    if (n == 0) {
      c.peer_done = true;
      // The end of input stays readable, so keeping the interest would wake the loop without
      // pause. A complete request already in the buffer is still answered by take_request below.
      set_events(c, 0);
    } else {
      c.in.append(scratch, static_cast<std::size_t>(n));
    }
    take_request(c, now);
  }

  void take_results(Clock::time_point now) {
    std::vector<Result> done;
    {
      std::lock_guard<std::mutex> lock(results_mutex);
      // Swapping keeps the lock short: workers can store new results while these answers are being
      // sent.
      done.swap(results);
    }
    for (Result& r : done) {
      auto it = conns.find(r.id);
      if (it == conns.end() || it->second->state != State::working) continue;  // the client went
      queue_answer(*it->second, r.response, r.head_only, r.keep_alive, now);
    }
  }

  // ---- time ----

  void keep_deadlines(Clock::time_point now) {
    // Ids are gathered first because closing a connection erases it from `conns`, which must not
    // happen during the walk over it.
    std::vector<uint64_t> late, timed_out;
    for (auto& [id, c] : conns) {
      switch (c->state) {
        case State::reading:
          // A connection with no bytes waiting is closed without a word; one with part of a
          // request is told why with a 408.
          if (now >= c->deadline) (c->in.empty() ? late : timed_out).push_back(id);
          break;
        case State::writing:
          if (now >= c->deadline) late.push_back(id);
          break;
        case State::streaming:
          // A stream with nothing to send is not late, however long it stays quiet.
          if (!c->out.empty() && now - c->last_progress >= limits.send_deadline) late.push_back(id);
          break;
        case State::working:
          break;
      }
    }
    for (uint64_t id : late) {
      count(&Counts::timed_out);
      close_conn(id);
    }
    for (uint64_t id : timed_out) {
      // Half a request at the deadline: told why, then closed.
      count(&Counts::timed_out);
      Conn& c = *conns.at(id);
      HttpResponse r;
      r.status = 408;
      r.body = error_body("the request took too long");
      c.in.clear();
      queue_answer(c, r, false, false, now);
    }
  }

  void feed_streams(Clock::time_point now) {
    std::vector<Conn*> open;
    for (auto& [id, c] : conns) {
      // A stream too far behind is not polled until its backlog shrinks. The bound is tested
      // before polling, so one poll's output can exceed it.
      if (c->state == State::streaming && c->out.size() - c->out_sent <= limits.stream_backlog) open.push_back(c.get());
    }
    for (Conn* c : open) {
      std::string more = c->stream->poll(now);
      if (more.empty()) continue;
      // The stall clock starts when data begins to wait. Otherwise a stream that had been quiet
      // longer than send_deadline could be dropped as soon as one send found the socket full.
      if (c->out.empty()) c->last_progress = now;
      c->out += more;
      // This can close the connection, but just this one, so the other pointers in `open` stay
      // valid.
      write_some(*c, now);
    }
  }

  void loop() {
    epoll_event events[64];
    while (!stopping.load()) {
      // With streams open the loop wakes at least about every 5 ms to feed them; otherwise 50 ms
      // is enough for deadlines and the end of an accept pause.
      const int timeout_ms = streams > 0 ? 5 : 50;
      const int n = epoll_wait(epoll_fd, events, 64, timeout_ms);
      const Clock::time_point now = Clock::now();
      if (stopping.load()) break;
      // An interrupted wait returns -1, which skips the events and still lets the timed work below
      // run.
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) {
          accept_all(now);
          continue;
        }
        if (id == 1) {
          uint64_t value;
          [[maybe_unused]] ssize_t r = ::read(wake_fd, &value, sizeof value);
          take_results(now);
          continue;
        }
        auto it = conns.find(id);
        // An earlier event in the same batch may have closed this connection, for instance by
        // evicting it for a new one.
        if (it == conns.end()) continue;
        Conn& c = *it->second;
        const uint32_t e = events[i].events;
        // When input is still waiting the hang-up is left to on_readable, so bytes sent before it
        // are read first.
        if ((e & (EPOLLERR | EPOLLHUP)) != 0 && (e & EPOLLIN) == 0) {
          close_conn(id);
          continue;
        }
        if ((e & EPOLLOUT) != 0 && !write_some(c, now)) continue;
        if ((e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && conns.count(id) != 0) on_readable(c, now);
      }
      // Serving one request may put the same id back when more pipelined bytes remain, so this
      // runs until the list is empty.
      while (!to_parse.empty()) {
        const uint64_t id = to_parse.back();
        to_parse.pop_back();
        if (auto it = conns.find(id); it != conns.end()) take_request(*it->second, now);
      }
      if (accept_paused && now >= accept_paused_until) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = 0;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &e);
        accept_paused = false;
      }
      if (streams > 0 && now - last_streams >= std::chrono::milliseconds(5)) {
        last_streams = now;
        feed_streams(now);
      }
      if (now - last_housekeeping >= std::chrono::milliseconds(100)) {
        last_housekeeping = now;
        keep_deadlines(now);
        handler.housekeeping();
      }
    }
    // Stopping: every connection goes at once.
    std::vector<uint64_t> ids;
    for (auto& [id, c] : conns) ids.push_back(id);
    for (uint64_t id : ids) close_conn(id);
  }
};

HttpServer::HttpServer(HttpHandler& handler, HttpLimits limits) : impl_(std::make_unique<Impl>(handler, limits)) {}

HttpServer::~HttpServer() {
  // The loop and the workers must have ended before the descriptors are closed: a worker finishing
  // late still writes to wake_fd, whose number could by then belong to another file.
  stop();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->epoll_fd >= 0) ::close(impl_->epoll_fd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

bool HttpServer::listen(const std::string& address, int port, std::string* error) {
  const std::string where = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                            std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Names are resolved as well as numeric addresses, but only the first result is used below.
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    return fail(error, "cannot listen on " + where + ": not an address of this machine");
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error, "cannot listen on " + where + ": " + std::strerror(errno));
  // SO_REUSEADDR only lets a port in TIME_WAIT be taken again; without
  // SO_REUSEPORT a port another server listens on is refused.
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Keeps "::" to IPv6, so IPv4 clients do not appear with mapped IPv6 addresses and the port
  // remains free for an IPv4 listener.
  if (found->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, impl_->limits.listen_backlog) != 0) {
    // Saved first because close() may change errno.
    const int why = errno;
    ::close(fd);
    return fail(error, "cannot listen on " + where + ": " +
                           (why == EADDRINUSE ? std::string("the port is in use")
                                              : why == EADDRNOTAVAIL ? "not an address of this machine" : std::strerror(why)));
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // Asked of the socket because port 0 lets the system choose; port() then returns the number
  // really taken.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  impl_->bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                        : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  impl_->listen_fd = fd;
  return true;
}

int HttpServer::port() const { return impl_->bound_port; }

bool HttpServer::start(std::string* error) {
  Impl& m = *impl_;
  m.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  m.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // What was opened stays in Impl, and the destructor closes it.
  if (m.epoll_fd < 0 || m.wake_fd < 0) return fail(error, std::string("web monitor: ") + std::strerror(errno));
  epoll_event e{};
  e.events = EPOLLIN;
  // Ids 0 and 1 mark the listening socket and the wake-up in loop(); connections start at 2.
  // listen() must have succeeded before this.
  e.data.u64 = 0;
  epoll_ctl(m.epoll_fd, EPOLL_CTL_ADD, m.listen_fd, &e);
  e.data.u64 = 1;
  epoll_ctl(m.epoll_fd, EPOLL_CTL_ADD, m.wake_fd, &e);
  // The workers start before the loop, so the loop has pools to push to from its first request.
  if (!m.reads.start(m.limits.reads_workers, m.limits.queued_per_pool, m.limits.thread_stack_bytes) ||
      !m.writes.start(m.limits.writes_workers, m.limits.queued_per_pool, m.limits.thread_stack_bytes) ||
      !start_thread([&m] { m.loop(); }, m.limits.thread_stack_bytes, &m.loop_thread)) {
    // Joins the threads that did start. The stop is final: neither `stopping` nor a pool's closed
    // flag is cleared again.
    stop();
    return fail(error, "web monitor: cannot start its threads");
  }
  m.loop_started = true;
  return true;
}

void HttpServer::stop() {
  Impl& m = *impl_;
  // Set before the wake-up is written, so the loop sees it as soon as epoll_wait returns.
  m.stopping = true;
  if (m.loop_started) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m.wake_fd, &one, sizeof one);
    // The loop goes first because it is the one that pushes jobs. Workers still busy can finish
    // afterwards; their results are stored but no longer sent.
    pthread_join(m.loop_thread, nullptr);
    m.loop_started = false;
  }
  m.reads.stop();
  m.writes.stop();
}

HttpServer::Counts HttpServer::counts() const {
  // Returns a copy made under the lock, so the numbers belong together while the loop keeps
  // counting.
  std::lock_guard<std::mutex> lock(impl_->counts_mutex);
  return impl_->counts;
}

}  // namespace host
