// The Modbus TCP server, one event loop on one thread, divided as a request
// goes through it:
//
//   accept     the listening socket is read by the loop: a connection over
//              the caps (kModbusMaxClients in all, kModbusMaxClientsPerPeer
//              from one address) is closed at once; at a descriptor limit
//              (EMFILE) a spare descriptor kept for it makes room to take
//              the connection and close it, so the loop never spins on it
//   frame      a connection's bytes gather in a buffer of its own; the MBAP
//              header is checked as soon as it is there (protocol id 0, a
//              length of 2..254), so a whole request is known by its length
//              before anything is decoded; a sound frame is answered, an
//              unsound one drops its connection
//   answer     the PDU's function, quantity and value are checked (01, 03),
//              then the map resolves the addresses (02) against one
//              snapshot; reads are answered at once, a write is submitted
//              to the run loop as one batch and answered when its
//              ForceCompletion is shown or refused, or at kWriteAnswerLimit
//   send       replies go out without blocking; what the socket does not
//              take waits in the connection's buffer (bounded), and no more
//              is read from it until that is sent
//   time       a connection silent for kModbusIdleSeconds, in mid-frame for
//              kMidFrameLimit, or whose replies are not taken for
//              kSendLimit is dropped
//
// No select(): every descriptor is waited on with epoll, whatever its
// number. libmodbus is not used on the server's side at all: its receive
// waits in select() and its reply writes with a blocking send, and both
// framing and encoding are a few lines each. Its header still names the
// protocol's limits.
#include "host/modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/errors.h"
#include "host/journal.h"
#include "host/modbus_map.h"
#include "host/web_server.h"  // is_loopback_address

namespace host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderLength = 7;  // transaction id, protocol id, length, unit id
constexpr std::size_t kMaxFrame = MODBUS_TCP_MAX_ADU_LENGTH;  // 260: header and a PDU of 253
constexpr uint16_t kMaxLengthField = kMaxFrame - 6;          // unit id and PDU
constexpr std::size_t kInputBuffer = 2 * kMaxFrame;          // a frame and the start of the next
constexpr std::size_t kOutputLimit = 4 * kMaxFrame;          // replies waiting for the socket
constexpr auto kMidFrameLimit = 1s;
constexpr auto kSendLimit = 5s;  // no byte of a waiting reply taken for this long: dropped
constexpr auto kIdleLimit = std::chrono::seconds(kModbusIdleSeconds);
constexpr auto kWriteRetry = 50ms;  // the run loop was just applying it at the limit
constexpr auto kAcceptBackOff = 100ms;
constexpr int kAcceptsPerRound = 64;
constexpr int kSendBuffer = 16 * 1024;

enum Function : uint8_t {
  kReadCoils = 0x01,
  kReadDiscreteInputs = 0x02,
  kReadHoldingRegisters = 0x03,
  kReadInputRegisters = 0x04,
  kWriteSingleCoil = 0x05,
  kWriteSingleRegister = 0x06,
  kWriteMultipleCoils = 0x0F,
  kWriteMultipleRegisters = 0x10,
};

bool is_write(uint8_t f) {
  return f == kWriteSingleCoil || f == kWriteSingleRegister || f == kWriteMultipleCoils ||
         f == kWriteMultipleRegisters;
}
bool is_served(uint8_t f) {
  return is_write(f) || f == kReadCoils || f == kReadDiscreteInputs || f == kReadHoldingRegisters ||
         f == kReadInputRegisters;
}

uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_word(std::vector<uint8_t>& out, uint16_t w) {
  out.push_back(static_cast<uint8_t>(w >> 8));
  out.push_back(static_cast<uint8_t>(w & 0xFF));
}

// Wakes the loop from other threads: the stop, and completions of writes
// (on the run loop's or the sampler's thread). Shared with the completions'
// hooks, which may outlive the server: once closed, a late hook writes
// nowhere.
class WakeSignal {
 public:
  void open(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
  }
  void fire() {
    std::lock_guard<std::mutex> lock(mutex_);
    const char byte = 1;
    if (fd_ >= 0) (void)!write(fd_, &byte, 1);  // a full pipe is awake already
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = -1;
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

// What a response says, before the MBAP header is put in front of it.
struct Outcome {
  enum class Kind { reply, later, drop } kind = Kind::reply;
  std::vector<uint8_t> pdu;
};

class ModbusServer final : public Service {
 public:
  ModbusServer(ModbusEndpoint endpoint, const ModbusServerOptions& options)
      : endpoint_(std::move(endpoint)), options_(options) {}
  ~ModbusServer() override { stop(); }

  std::string name() const override { return "modbus"; }
  bool start(const ServiceContext& context, std::string* error) override;
  void stop() override;
  std::vector<std::string> summary() const override;
  std::optional<ServiceReach> reach() const override {
    return ServiceReach{"modbus", endpoint_.address + ":" + std::to_string(endpoint_.port), {}};
  }
  std::vector<std::pair<std::string, uint64_t>> figures() const override {
    return {{"requests", requests_.load()},
            {"connections", connections_total_.load()},
            {"peak_clients", static_cast<uint64_t>(peak_clients_.load())},
            {"exceptions", exceptions_.load()},
            {"dropped", dropped_.load()},
            {"timed_out", timed_out_.load()},
            {"refused", refused_.load()},
            {"refused_at_limit", refused_at_limit_.load()},
            {"evicted", evicted_.load()},
            {"departed", departed_.load()},
            {"writes_late", writes_late_.load()}};
  }

 private:
  struct Connection {
    uint64_t id = 0;
    int fd = -1;
    std::string peer;  // "address:port"
    uint32_t address = 0;
    uint8_t in[kInputBuffer];
    std::size_t in_length = 0;
    std::vector<uint8_t> out;  // replies not yet taken by the socket
    std::size_t out_sent = 0;
    Clock::time_point heard;          // the last byte received
    Clock::time_point frame_started;  // when the first byte of an incomplete frame was seen
    Clock::time_point send_progress;  // the last byte the socket took, while replies wait
    uint32_t events = 0;              // what epoll watches for it now
    // A write submitted to the run loop, and its answer-to-be.
    std::shared_ptr<ForceCompletion> write;
    Clock::time_point write_deadline;
    uint8_t write_header[kHeaderLength];
    std::vector<uint8_t> write_reply;

    bool busy() const { return write != nullptr || out.size() - out_sent >= kOutputLimit; }
  };

  void loop();
  void accept_some(Clock::time_point now);
  bool take_spare_slot(Clock::time_point now);
  bool admit(int fd, const sockaddr_in& peer, Clock::time_point now);
  bool make_room_for(int from_peer);
  void watch(Connection& c);
  void on_readable(Connection& c, Clock::time_point now);
  void serve_frames(Connection& c, Clock::time_point now);
  void flush(Connection& c, Clock::time_point now);
  void finish_write(Connection& c, Clock::time_point now);
  void respond(Connection& c, const uint8_t* header, const std::vector<uint8_t>& pdu);
  void drop(Connection& c, std::atomic<uint64_t>& counter);
  Clock::time_point next_deadline(Clock::time_point now) const;
  void check_times(Clock::time_point now);

  Outcome answer(Connection& c, const uint8_t* frame, std::size_t length);
  Outcome exception(uint8_t function, uint8_t code) {
    ++exceptions_;
    return {Outcome::Kind::reply, {static_cast<uint8_t>(function | 0x80), code}};
  }

  ModbusEndpoint endpoint_;
  ModbusServerOptions options_;
  RunMonitor* monitor_ = nullptr;
  std::unique_ptr<ModbusMap> map_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int spare_fd_ = -1;  // given up at EMFILE to take one connection and close it
  int wake_[2] = {-1, -1};
  std::shared_ptr<WakeSignal> wake_signal_ = std::make_shared<WakeSignal>();
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // The loop's alone.
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::map<uint32_t, int> per_address_;
  uint64_t next_id_ = 2;  // 0: the listening socket, 1: the wake-up pipe
  bool listening_ = true;
  Clock::time_point accept_again_{};

  std::atomic<uint64_t> requests_{0}, exceptions_{0}, dropped_{0}, timed_out_{0}, refused_{0},
      refused_at_limit_{0}, connections_total_{0}, writes_late_{0},
      departed_{0},  // clients that closed or reset: no fault
      evicted_{0};
  std::atomic<int> peak_clients_{0};
};

bool ModbusServer::start(const ServiceContext& context, std::string* error) {
  monitor_ = &context.monitor;
  map_ = std::make_unique<ModbusMap>(context.variables, options_.word_order, options_.writes);
  const std::string where = endpoint_.address + ":" + std::to_string(endpoint_.port);
  // Said before binding, so it is said even when the address is refused.
  if (!is_loopback_address(endpoint_.address)) {
    say(Priority::warning, "modbus: warning: " + endpoint_.address +
                               " is reachable from other machines; every client that reaches it can " +
                               (options_.read_only ? "read the PLC's variables" : "drive the PLC's inputs"));
  }
  sockaddr_in wanted{};
  wanted.sin_family = AF_INET;
  wanted.sin_port = htons(endpoint_.port);
  if (inet_pton(AF_INET, endpoint_.address.c_str(), &wanted.sin_addr) != 1) {
    return fail(error, "'" + endpoint_.address + "' is not an IPv4 address");
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int yes = 1;
  // SO_REUSEADDR only: a port another process serves is refused.
  if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&wanted), sizeof wanted) != 0 ||
      listen(listen_fd_, SOMAXCONN) != 0) {
    return fail(error, "cannot listen on " + where + ": " + std::strerror(errno));
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
    endpoint_.port = ntohs(bound.sin_port);
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(error, std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return fail(error, std::string("cannot make an epoll set: ") + std::strerror(errno));
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = 0;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &e);
  e.data.u64 = 1;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_[0], &e);
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  wake_signal_->open(wake_[1]);
  // Clients that connect once serving is announced find a traced cycle.
  monitor_->wait_newer(0, 3s);
  thread_ = std::thread([this] { loop(); });
  say(Priority::info, "modbus: serving on " + endpoint_.address + ":" + std::to_string(endpoint_.port) +
                          (options_.read_only ? ", read-only" : "") +
                          (!options_.read_only && options_.writes == ModbusWrites::value ? ", writes set values" : ""));
  return true;
}

void ModbusServer::stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    wake_signal_->fire();
    thread_.join();
  }
  wake_signal_->close();
  for (int* fd : {&wake_[0], &wake_[1], &listen_fd_, &epoll_fd_, &spare_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::vector<std::string> ModbusServer::summary() const {
  std::string line = std::to_string(requests_.load()) + " requests from " +
                     std::to_string(connections_total_.load()) + " connections (at most " +
                     std::to_string(peak_clients_.load()) + " at once), " +
                     std::to_string(exceptions_.load()) + " answered with an exception";
  std::vector<std::string> lines{line};
  if (dropped_ > 0 || refused_ > 0 || timed_out_ > 0 || evicted_ > 0) {
    lines.push_back(std::to_string(dropped_.load()) + " clients dropped for a malformed frame, " +
                    std::to_string(timed_out_.load()) + " for silence or replies not taken, " +
                    std::to_string(refused_.load()) + " connections refused beyond " +
                    std::to_string(kModbusMaxClientsPerPeer) + " at once from one address or " +
                    std::to_string(kModbusMaxClients) + " in all (" +
                    std::to_string(refused_at_limit_.load()) + " at the descriptor limit), " +
                    std::to_string(evicted_.load()) + " closed to make room for another address");
  }
  if (writes_late_ > 0) {
    lines.push_back(std::to_string(writes_late_.load()) +
                    " writes answered before a traced cycle showed them (tick longer than " +
                    std::to_string(kWriteAnswerLimit.count()) + " ms)");
  }
  return lines;
}

// ---- the loop ----------------------------------------------------------------

void ModbusServer::loop() {
  epoll_event events[64];
  while (!stopping_) {
    Clock::time_point now = Clock::now();
    if (!listening_ && now >= accept_again_) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = 0;
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &e);
      listening_ = true;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline(now) - now);
    const int ready = epoll_wait(epoll_fd_, events, 64, static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, 1000)));
    if (ready < 0 && errno != EINTR) break;
    now = Clock::now();
    for (int k = 0; k < ready; ++k) {
      const uint64_t id = events[k].data.u64;
      if (id == 0) {
        accept_some(now);
        continue;
      }
      if (id == 1) {
        char sink[64];
        while (read(wake_[0], sink, sizeof sink) > 0) {
        }
        continue;
      }
      const auto it = connections_.find(id);
      if (it == connections_.end()) continue;  // dropped earlier in this round
      Connection& c = *it->second;
      if (events[k].events & (EPOLLHUP | EPOLLERR)) {
        drop(c, departed_);
        continue;
      }
      if (events[k].events & EPOLLOUT) serve_frames(c, now);  // sends, then takes what waits
      if (connections_.count(id) == 0) continue;
      if (events[k].events & EPOLLIN) on_readable(c, now);
    }
    // Writes whose completion moved on, and every time limit.
    std::vector<uint64_t> waiting;
    for (const auto& [id, c] : connections_) {
      if (c->write) waiting.push_back(id);
    }
    for (uint64_t id : waiting) {
      const auto it = connections_.find(id);
      if (it != connections_.end()) finish_write(*it->second, now);
    }
    check_times(now);
  }
  for (auto& [id, c] : connections_) close(c->fd);
  connections_.clear();
  per_address_.clear();
}

Clock::time_point ModbusServer::next_deadline(Clock::time_point now) const {
  Clock::time_point next = now + 1s;
  if (!listening_) next = std::min(next, accept_again_);
  for (const auto& [id, c] : connections_) {
    if (c->write) next = std::min(next, c->write_deadline);
    if (c->out.size() > c->out_sent) next = std::min(next, c->send_progress + kSendLimit);
    if (c->in_length > 0 && !c->busy()) next = std::min(next, c->frame_started + kMidFrameLimit);
    next = std::min(next, c->heard + kIdleLimit);
  }
  return next;
}

void ModbusServer::check_times(Clock::time_point now) {
  std::vector<uint64_t> late;
  for (const auto& [id, c] : connections_) {
    const bool unsent = c->out.size() > c->out_sent;
    if ((unsent && now - c->send_progress >= kSendLimit) ||
        (c->in_length > 0 && !c->busy() && now - c->frame_started >= kMidFrameLimit) ||
        (!c->write && !unsent && now - c->heard >= kIdleLimit)) {
      late.push_back(id);
    }
  }
  for (uint64_t id : late) drop(*connections_.at(id), timed_out_);
}

// ---- accept ----------------------------------------------------------------------

// At the descriptor limit: the spare descriptor makes room to take the
// connection, so it leaves the queue instead of waking the loop for ever.
// It stays if an address busier than its own gives up a connection for it
// (as at the cap in all); else it is closed. False when there is no spare
// (then accepting pauses).
bool ModbusServer::take_spare_slot(Clock::time_point now) {
  if (spare_fd_ < 0) return false;
  close(spare_fd_);
  spare_fd_ = -1;
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
  bool kept = false;
  if (fd >= 0) {
    const uint32_t address = ntohl(peer.sin_addr.s_addr);
    const auto have = per_address_.find(address);
    const int from_peer = have == per_address_.end() ? 0 : have->second;
    if (from_peer < kModbusMaxClientsPerPeer && make_room_for(from_peer)) {
      kept = admit(fd, peer, now);
    } else {
      close(fd);
    }
    if (!kept) {
      ++refused_;
      ++refused_at_limit_;
    }
  }
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);  // in the place the eviction freed, or the one closed
  return fd >= 0;
}

void ModbusServer::accept_some(Clock::time_point now) {
  for (int n = 0; n < kAcceptsPerRound; ++n) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if ((errno == EMFILE || errno == ENFILE) && take_spare_slot(now)) continue;
      // No descriptor, no memory: let the connections waiting be, for a while.
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
      listening_ = false;
      accept_again_ = now + kAcceptBackOff;
      return;
    }
    const uint32_t address = ntohl(peer.sin_addr.s_addr);
    const auto have = per_address_.find(address);
    const int from_peer = have == per_address_.end() ? 0 : have->second;
    if (from_peer >= kModbusMaxClientsPerPeer ||
        (connections_.size() >= static_cast<std::size_t>(kModbusMaxClients) && !make_room_for(from_peer))) {
      close(fd);
      ++refused_;
    } else if (!admit(fd, peer, now)) {
      ++refused_;
    }
  }
}

// Serves an accepted connection from now on; false (and closed) when epoll
// cannot watch it.
bool ModbusServer::admit(int fd, const sockaddr_in& peer, Clock::time_point now) {
  const uint32_t address = ntohl(peer.sin_addr.s_addr);
  const int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // Replies are small: a client that does not take them fills this soon.
  const int send_buffer = kSendBuffer;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  auto c = std::make_unique<Connection>();
  c->id = next_id_++;
  c->fd = fd;
  c->address = address;
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  c->peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
  c->heard = c->frame_started = c->send_progress = now;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = c->id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &e) != 0) {
    close(fd);
    return false;
  }
  c->events = EPOLLIN;
  ++per_address_[address];
  ++connections_total_;
  connections_.emplace(c->id, std::move(c));
  peak_clients_ = std::max<int>(peak_clients_, static_cast<int>(connections_.size()));
  return true;
}

// At the cap in all: a connection from an address with fewer connections
// than the busiest address takes the place of that one's longest silent
// connection, so no few addresses can keep the others out.
bool ModbusServer::make_room_for(int from_peer) {
  uint32_t busiest = 0;
  int most = 0;
  for (const auto& [address, count] : per_address_) {
    if (count > most) {
      most = count;
      busiest = address;
    }
  }
  if (from_peer + 1 >= most) return false;
  Connection* oldest = nullptr;
  for (const auto& [id, c] : connections_) {
    if (c->address == busiest && (oldest == nullptr || c->heard < oldest->heard)) oldest = c.get();
  }
  if (oldest == nullptr) return false;
  drop(*oldest, evicted_);
  return true;
}

void ModbusServer::drop(Connection& c, std::atomic<uint64_t>& counter) {
  ++counter;
  if (c.write) c.write->cancel("the client went away");
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  if (--per_address_[c.address] <= 0) per_address_.erase(c.address);
  connections_.erase(c.id);  // c is gone
}

// What epoll watches: input while the connection may take a request,
// output while replies wait for the socket.
void ModbusServer::watch(Connection& c) {
  uint32_t wanted = 0;
  if (!c.busy()) wanted |= EPOLLIN;
  if (c.out.size() > c.out_sent) wanted |= EPOLLOUT;
  if (wanted == c.events) return;
  epoll_event e{};
  e.events = wanted;
  e.data.u64 = c.id;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &e);
  c.events = wanted;
}

// ---- frames ----------------------------------------------------------------------

void ModbusServer::on_readable(Connection& c, Clock::time_point now) {
  if (c.busy()) {  // became busy in this round
    watch(c);
    return;
  }
  const ssize_t got = recv(c.fd, c.in + c.in_length, kInputBuffer - c.in_length, 0);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    drop(c, departed_);
    return;
  }
  if (got < 0) return;
  if (c.in_length == 0) c.frame_started = now;
  c.in_length += static_cast<std::size_t>(got);
  c.heard = now;
  serve_frames(c, now);
}

// A frame waits at the start of the buffer: whole, or with a header
// that drops the connection.
bool frame_waiting(const uint8_t* in, std::size_t length) {
  if (length < kHeaderLength) return false;
  const uint16_t declared = word_at(in + 4);
  return word_at(in + 2) != 0 || declared < 2 || declared > kMaxLengthField || length >= std::size_t{6} + declared;
}

// Answers the whole frames at the start of the buffer while the
// connection may take more, and sends what they made.
void ModbusServer::serve_frames(Connection& c, Clock::time_point now) {
  const uint64_t id = c.id;
  for (;;) {
    while (!c.busy() && frame_waiting(c.in, c.in_length)) {
      const uint16_t length = word_at(c.in + 4);
      if (word_at(c.in + 2) != 0 || length < 2 || length > kMaxLengthField) {
        drop(c, dropped_);
        return;
      }
      const std::size_t total = std::size_t{6} + length;
      Outcome o = answer(c, c.in, total);
      if (o.kind == Outcome::Kind::drop) {
        drop(c, dropped_);
        return;
      }
      if (o.kind == Outcome::Kind::reply) respond(c, c.in, o.pdu);
      std::memmove(c.in, c.in + total, c.in_length - total);
      c.in_length -= total;
      c.frame_started = now;  // the next frame's time starts now
    }
    flush(c, now);
    if (connections_.count(id) == 0) return;
    // Replies that went out may leave room for the requests already here.
    if (c.busy() || !frame_waiting(c.in, c.in_length)) break;
  }
  watch(c);
}

void ModbusServer::respond(Connection& c, const uint8_t* header, const std::vector<uint8_t>& pdu) {
  if (c.out_sent == c.out.size()) {
    c.out.clear();
    c.out_sent = 0;
  }
  c.out.insert(c.out.end(), header, header + 4);  // transaction id, protocol id 0
  put_word(c.out, static_cast<uint16_t>(pdu.size() + 1));
  c.out.push_back(header[6]);  // the unit id asked for
  c.out.insert(c.out.end(), pdu.begin(), pdu.end());
}

void ModbusServer::flush(Connection& c, Clock::time_point now) {
  const uint64_t id = c.id;
  while (c.out_sent < c.out.size()) {
    const ssize_t sent = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      drop(c, departed_);
      return;
    }
    c.out_sent += static_cast<std::size_t>(sent);
    c.send_progress = now;
  }
  if (c.out_sent == c.out.size()) {
    c.out.clear();
    c.out_sent = 0;
  }
  if (connections_.count(id) != 0) watch(c);
}

// ---- answers ---------------------------------------------------------------------

void ModbusServer::finish_write(Connection& c, Clock::time_point now) {
  const ForceCompletion::State state = c.write->state();
  bool ok = false;
  switch (state) {
    case ForceCompletion::State::shown:
      ok = true;
      break;
    case ForceCompletion::State::refused:
      break;
    case ForceCompletion::State::applied:
      if (now < c.write_deadline && !monitor_->stopping()) return;
      ok = true;  // the debugger holds it; the next traced cycle shows it
      ++writes_late_;
      break;
    case ForceCompletion::State::queued:
    case ForceCompletion::State::applying:
      if (now < c.write_deadline) return;
      if (c.write->cancel("the run loop did not take the write in time") != ForceCompletion::State::refused) {
        c.write_deadline = now + kWriteRetry;  // taken just now: its outcome follows at once
        return;
      }
      break;
  }
  c.write.reset();
  if (ok) {
    respond(c, c.write_header, c.write_reply);
  } else {
    ++exceptions_;
    respond(c, c.write_header, {static_cast<uint8_t>(c.write_reply.front() | 0x80), kModbusDeviceFailure});
  }
  c.frame_started = now;
  serve_frames(c, now);  // sends it, then what the client asked meanwhile
}

Outcome ModbusServer::answer(Connection& c, const uint8_t* frame, std::size_t length) {
  ++requests_;
  const uint8_t* pdu = frame + kHeaderLength;
  const std::size_t pdu_length = length - kHeaderLength;
  const uint8_t function = pdu[0];
  // The sizes of what is served; any other function is refused whole.
  const bool multiple = function == kWriteMultipleCoils || function == kWriteMultipleRegisters;
  if (is_served(function)) {
    if (multiple ? pdu_length < 6 || pdu_length != std::size_t{6} + pdu[5] : pdu_length != 5) {
      --requests_;
      return {Outcome::Kind::drop, {}};
    }
  }
  if (!is_served(function) || (options_.read_only && is_write(function))) {
    return exception(function, kModbusIllegalFunction);
  }
  const uint16_t address = word_at(pdu + 1);
  const uint16_t count = word_at(pdu + 3);  // the value, for single writes

  switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs: {
      if (count < 1 || count > MODBUS_MAX_READ_BITS) return exception(function, kModbusIllegalValue);
      std::vector<uint8_t> bits;
      const ModbusAnswer a = map_->read_bits(function == kReadCoils ? ModbusTable::coils : ModbusTable::discrete_inputs,
                                             address, count, monitor_->values(), &bits);
      if (a != kModbusOk) return exception(function, a);
      Outcome o;
      o.pdu = {function, static_cast<uint8_t>((count + 7) / 8)};
      o.pdu.resize(2 + o.pdu[1], 0);
      for (std::size_t k = 0; k < bits.size() && k < count; ++k) {
        if (bits[k]) o.pdu[2 + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
      }
      return o;
    }
    case kReadHoldingRegisters:
    case kReadInputRegisters: {
      if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) return exception(function, kModbusIllegalValue);
      std::vector<uint16_t> registers;
      const ModbusAnswer a = map_->read_registers(
          function == kReadHoldingRegisters ? ModbusTable::holding_registers : ModbusTable::input_registers,
          address, count, monitor_->values(), &registers);
      if (a != kModbusOk) return exception(function, a);
      if (registers.size() != count) return exception(function, kModbusDeviceFailure);
      Outcome o;
      o.pdu = {function, static_cast<uint8_t>(2 * count)};
      for (uint16_t r : registers) put_word(o.pdu, r);
      return o;
    }
    default:
      break;
  }

  // Writes: the values, checked whole, then the requests they make.
  std::vector<bool> bits;
  std::vector<uint16_t> words;
  if (function == kWriteSingleCoil) {
    if (count != 0x0000 && count != 0xFF00) return exception(function, kModbusIllegalValue);
    bits.push_back(count == 0xFF00);
  } else if (function == kWriteSingleRegister) {
    words.push_back(count);
  } else if (function == kWriteMultipleCoils) {
    const int bytes = pdu[5];
    if (count < 1 || count > MODBUS_MAX_WRITE_BITS || bytes != (count + 7) / 8) {
      return exception(function, kModbusIllegalValue);
    }
    for (int k = 0; k < count; ++k) bits.push_back((pdu[6 + k / 8] >> (k % 8)) & 1);
  } else {
    const int bytes = pdu[5];
    if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || bytes != 2 * count) {
      return exception(function, kModbusIllegalValue);
    }
    for (int k = 0; k < count; ++k) words.push_back(word_at(pdu + 6 + 2 * k));
  }
  std::vector<ForceRequest> requests;
  const ModbusAnswer a = function == kWriteSingleCoil || function == kWriteMultipleCoils
                             ? map_->plan_coil_writes(address, bits, monitor_->values(), &requests)
                             : map_->plan_register_writes(address, words, &requests);
  if (a != kModbusOk) return exception(function, a);
  // The answer echoes the address and the value or the quantity.
  std::vector<uint8_t> reply(pdu, pdu + 5);
  if (requests.empty()) return {Outcome::Kind::reply, reply};  // nothing to change
  const std::string who = "plcctl modbus " + c.peer;
  for (ForceRequest& r : requests) r.who = who;
  std::weak_ptr<WakeSignal> wake = wake_signal_;
  c.write = monitor_->submit(std::move(requests), [wake](const ForceCompletion&) {
    if (auto w = wake.lock()) w->fire();
  });
  c.write_deadline = Clock::now() + kWriteAnswerLimit;
  std::memcpy(c.write_header, frame, kHeaderLength);
  c.write_reply = std::move(reply);
  return {Outcome::Kind::later, {}};
}

}  // namespace

bool modbus_server_built_in() { return true; }

std::string modbus_option_problem(const std::string& endpoint) {
  ModbusEndpoint parsed;
  std::string error;
  return parse_modbus_endpoint(endpoint, &parsed, &error) ? std::string() : error;
}

std::unique_ptr<Service> make_modbus_server(const std::string& endpoint, const ModbusServerOptions& options) {
  ModbusEndpoint parsed;
  std::string error;
  if (!parse_modbus_endpoint(endpoint, &parsed, &error)) return nullptr;
  return std::make_unique<ModbusServer>(parsed, options);
}

}  // namespace host
