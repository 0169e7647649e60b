// The Modbus TCP server on libmodbus, divided as a request goes through it:
//
//   accept     one thread polls the listening socket and a wake-up pipe,
//              starts a thread per client (up to kModbusMaxClients), joins
//              the finished ones and, at the stop, shuts every client down
//   receive    a client's thread: modbus_receive reads one frame; the
//              header must agree with what libmodbus read
//   answer     the PDU's function, quantity and value are checked (01, 03),
//              then the map resolves the addresses (02) against one
//              snapshot; reads are replied through a mapping filled from
//              that snapshot, writes once the run loop took the forces
//
// A client's socket is closed only by the accept thread, after its thread
// ended, so a shutdown at the stop can never hit a reused descriptor.
#include "host/modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "host/errors.h"
#include "host/modbus_map.h"
#include "host/web_server.h"  // is_loopback_address

namespace host {
namespace {

using namespace std::chrono_literals;

constexpr int kHeaderLength = 7;  // transaction id, protocol id, length, unit id
constexpr std::size_t kForcesAtOnce = 32;  // well inside the run loop's request queue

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

// A mapping that holds exactly the addresses of one request, for modbus_reply.
struct Mapping {
  modbus_mapping_t* m;
  explicit Mapping(modbus_mapping_t* mapping) : m(mapping) {}
  ~Mapping() { modbus_mapping_free(m); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
};

class ModbusServer final : public Service {
 public:
  ModbusServer(ModbusEndpoint endpoint, bool read_only, ModbusWordOrder order)
      : endpoint_(std::move(endpoint)), read_only_(read_only), order_(order) {}
  ~ModbusServer() override { stop(); }

  std::string name() const override { return "modbus"; }
  bool start(const ServiceContext& context, std::string* error) override;
  void stop() override;
  std::vector<std::string> summary() const override;

 private:
  struct Client {
    int fd;
    std::string peer;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void accept_loop();
  void accept_one();
  void serve(Client& client);
  // False: drop the client.
  bool answer(modbus_t* ctx, int fd, uint8_t* req, int length, const std::string& who);
  bool reply_exception(modbus_t* ctx, const uint8_t* req, uint8_t code);
  uint8_t apply(std::vector<ForceRequest> requests, const std::string& who);

  ModbusEndpoint endpoint_;
  bool read_only_;
  ModbusWordOrder order_;
  RunMonitor* monitor_ = nullptr;
  std::unique_ptr<ModbusMap> map_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::list<Client> clients_;  // the accept thread's alone

  std::atomic<uint64_t> requests_{0}, exceptions_{0}, dropped_{0}, refused_{0}, connections_{0};
  std::atomic<int> peak_clients_{0};
};

bool ModbusServer::start(const ServiceContext& context, std::string* error) {
  monitor_ = &context.monitor;
  map_ = std::make_unique<ModbusMap>(context.variables, order_);
  const std::string where = endpoint_.address + ":" + std::to_string(endpoint_.port);
  // Said before binding, so it is said even when the address is refused.
  if (!is_loopback_address(endpoint_.address)) {
    std::fprintf(stderr,
                 "plcctl: modbus: warning: %s is reachable from other machines; every client that "
                 "reaches it can %s\n",
                 endpoint_.address.c_str(),
                 read_only_ ? "read the PLC's variables" : "drive the PLC's inputs");
  }
  // Bound here rather than by libmodbus, which takes any address that
  // starts with '0' for every interface.
  sockaddr_in wanted{};
  wanted.sin_family = AF_INET;
  wanted.sin_port = htons(endpoint_.port);
  if (inet_pton(AF_INET, endpoint_.address.c_str(), &wanted.sin_addr) != 1) {
    return fail(error, "'" + endpoint_.address + "' is not an IPv4 address");
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&wanted), sizeof wanted) != 0 ||
      listen(listen_fd_, kModbusMaxClients) != 0) {
    return fail(error, "cannot listen on " + where + ": " + std::strerror(errno));
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
    endpoint_.port = ntohs(bound.sin_port);
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) return fail(error, std::string("cannot make a pipe: ") + std::strerror(errno));
  // Clients that connect once serving is announced find a traced cycle.
  monitor_->wait_newer(0, 3s);
  acceptor_ = std::thread([this] { accept_loop(); });
  std::fprintf(stderr, "plcctl: modbus: serving on %s:%u%s\n", endpoint_.address.c_str(),
               endpoint_.port, read_only_ ? ", read-only" : "");
  return true;
}

void ModbusServer::stop() {
  if (acceptor_.joinable()) {
    const char wake = 1;
    (void)!write(wake_[1], &wake, 1);
    acceptor_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

std::vector<std::string> ModbusServer::summary() const {
  std::string line = std::to_string(requests_.load()) + " requests from " +
                     std::to_string(connections_.load()) + " connections (at most " +
                     std::to_string(peak_clients_.load()) + " at once), " +
                     std::to_string(exceptions_.load()) + " answered with an exception";
  std::vector<std::string> lines{line};
  if (dropped_ > 0 || refused_ > 0) {
    lines.push_back(std::to_string(dropped_.load()) + " clients dropped for a malformed frame, " +
                    std::to_string(refused_.load()) + " connections refused beyond " +
                    std::to_string(kModbusMaxClients) + " at once");
  }
  return lines;
}

void ModbusServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, 1000);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      close(it->fd);
      it = clients_.erase(it);
    }
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (fds[0].revents & POLLIN) accept_one();
  }
  for (Client& c : clients_) shutdown(c.fd, SHUT_RDWR);  // wakes its thread in modbus_receive
  for (Client& c : clients_) {
    c.thread.join();
    close(c.fd);
  }
  clients_.clear();
}

void ModbusServer::accept_one() {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (clients_.size() >= static_cast<std::size_t>(kModbusMaxClients)) {
    close(fd);
    ++refused_;
    return;
  }
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  Client& c = clients_.emplace_back();
  c.fd = fd;
  c.peer = std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
  ++connections_;
  peak_clients_ = std::max<int>(peak_clients_, static_cast<int>(clients_.size()));
  try {
    c.thread = std::thread([this, &c] { serve(c); });
  } catch (const std::system_error&) {  // no thread: that client is not served
    clients_.pop_back();
    close(fd);
    ++refused_;
  }
}

void ModbusServer::serve(Client& client) {
  modbus_t* ctx = modbus_new_tcp(endpoint_.address.c_str(), endpoint_.port);
  if (ctx != nullptr) {
    modbus_set_socket(ctx, client.fd);
    modbus_set_indication_timeout(ctx, kModbusIdleSeconds, 0);
    modbus_set_byte_timeout(ctx, 1, 0);
    const std::string who = "plcctl modbus " + client.peer;
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      const int length = modbus_receive(ctx, req);
      if (length < 0) break;  // closed, silent too long, or a frame libmodbus could not read
      if (length == 0) continue;
      if (!answer(ctx, client.fd, req, length, who)) break;
    }
    modbus_free(ctx);  // not modbus_close: the accept thread closes the socket
  }
  shutdown(client.fd, SHUT_RDWR);
  client.done = true;
}

bool ModbusServer::reply_exception(modbus_t* ctx, const uint8_t* req, uint8_t code) {
  ++exceptions_;
  return modbus_reply_exception(ctx, req, code) >= 0;
}

// Reads the rest of a frame libmodbus stopped short of (it sizes frames by
// their function code, and knows no sizes for functions it does not serve).
bool drain(int fd, int bytes) {
  uint8_t sink[MODBUS_TCP_MAX_ADU_LENGTH];
  while (bytes > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return false;
    const ssize_t got = recv(fd, sink, static_cast<std::size_t>(bytes), 0);
    if (got <= 0) return false;
    bytes -= static_cast<int>(got);
  }
  return true;
}

bool ModbusServer::answer(modbus_t* ctx, int fd, uint8_t* req, int length, const std::string& who) {
  if (length < kHeaderLength + 1 || word_at(req + 2) != 0) {
    ++dropped_;
    return false;
  }
  const uint8_t function = req[kHeaderLength];
  const int declared = word_at(req + 4) + 6;  // the whole frame, as its header says
  if (declared != length) {
    // A function we do not serve, whose data libmodbus left unread: read
    // it, then refuse the function. Anything else is not a sound frame.
    if (is_served(function) || declared < length || declared > MODBUS_TCP_MAX_ADU_LENGTH ||
        !drain(fd, declared - length)) {
      ++dropped_;
      return false;
    }
  }
  ++requests_;
  if (!is_served(function) || (read_only_ && is_write(function))) {
    return reply_exception(ctx, req, kModbusIllegalFunction);
  }
  const uint8_t* pdu = req + kHeaderLength;
  const uint16_t address = word_at(pdu + 1);
  const uint16_t count = word_at(pdu + 3);  // the value, for single writes

  switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs: {
      if (count < 1 || count > MODBUS_MAX_READ_BITS) return reply_exception(ctx, req, kModbusIllegalValue);
      const bool coils = function == kReadCoils;
      std::vector<uint8_t> bits;
      const ModbusAnswer a = map_->read_bits(coils ? ModbusTable::coils : ModbusTable::discrete_inputs,
                                             address, count, monitor_->snapshot(), &bits);
      if (a != kModbusOk) return reply_exception(ctx, req, a);
      Mapping m(coils ? modbus_mapping_new_start_address(address, count, 0, 0, 0, 0, 0, 0)
                      : modbus_mapping_new_start_address(0, 0, address, count, 0, 0, 0, 0));
      if (m.m == nullptr) return reply_exception(ctx, req, kModbusDeviceFailure);
      std::copy(bits.begin(), bits.end(), coils ? m.m->tab_bits : m.m->tab_input_bits);
      return modbus_reply(ctx, req, length, m.m) >= 0;
    }
    case kReadHoldingRegisters:
    case kReadInputRegisters: {
      if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) return reply_exception(ctx, req, kModbusIllegalValue);
      const bool holding = function == kReadHoldingRegisters;
      std::vector<uint16_t> registers;
      const ModbusAnswer a =
          map_->read_registers(holding ? ModbusTable::holding_registers : ModbusTable::input_registers,
                               address, count, monitor_->snapshot(), &registers);
      if (a != kModbusOk) return reply_exception(ctx, req, a);
      Mapping m(holding ? modbus_mapping_new_start_address(0, 0, 0, 0, address, count, 0, 0)
                        : modbus_mapping_new_start_address(0, 0, 0, 0, 0, 0, address, count));
      if (m.m == nullptr) return reply_exception(ctx, req, kModbusDeviceFailure);
      std::copy(registers.begin(), registers.end(), holding ? m.m->tab_registers : m.m->tab_input_registers);
      return modbus_reply(ctx, req, length, m.m) >= 0;
    }
    default:
      break;
  }

  // Writes: the values, checked whole, then the forces they make.
  std::vector<bool> bits;
  std::vector<uint16_t> words;
  if (function == kWriteSingleCoil) {
    if (count != 0x0000 && count != 0xFF00) return reply_exception(ctx, req, kModbusIllegalValue);
    bits.push_back(count == 0xFF00);
  } else if (function == kWriteSingleRegister) {
    words.push_back(count);
  } else if (function == kWriteMultipleCoils) {
    const int bytes = pdu[5];
    if (count < 1 || count > MODBUS_MAX_WRITE_BITS || bytes != (count + 7) / 8 ||
        length != kHeaderLength + 6 + bytes) {
      return reply_exception(ctx, req, kModbusIllegalValue);
    }
    for (uint16_t k = 0; k < count; ++k) bits.push_back((pdu[6 + k / 8] >> (k % 8)) & 1);
  } else {  // kWriteMultipleRegisters
    const int bytes = pdu[5];
    if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || bytes != 2 * count ||
        length != kHeaderLength + 6 + bytes) {
      return reply_exception(ctx, req, kModbusIllegalValue);
    }
    for (uint16_t k = 0; k < count; ++k) words.push_back(word_at(pdu + 6 + 2 * k));
  }
  std::vector<ForceRequest> forces;
  const bool coils = !bits.empty();
  const ModbusAnswer planned = coils ? map_->plan_coil_writes(address, bits, monitor_->snapshot(), &forces)
                                     : map_->plan_register_writes(address, words, &forces);
  if (planned != kModbusOk) return reply_exception(ctx, req, planned);
  if (const uint8_t applied = apply(std::move(forces), who); applied != kModbusOk) {
    return reply_exception(ctx, req, applied);
  }
  const int n = static_cast<int>(coils ? bits.size() : words.size());
  Mapping m(coils ? modbus_mapping_new_start_address(address, n, 0, 0, 0, 0, 0, 0)
                  : modbus_mapping_new_start_address(0, 0, 0, 0, address, n, 0, 0));
  if (m.m == nullptr) return reply_exception(ctx, req, kModbusDeviceFailure);
  return modbus_reply(ctx, req, length, m.m) >= 0;  // libmodbus echoes what a write answers
}

// Hands the forces to the run loop, a bounded number at a time, and waits
// until the cycles traced after them show them: a read that follows the
// answer sees what was written.
uint8_t ModbusServer::apply(std::vector<ForceRequest> requests, const std::string& who) {
  if (requests.empty()) return kModbusOk;
  for (std::size_t from = 0; from < requests.size(); from += kForcesAtOnce) {
    std::vector<std::future<std::string>> answers;
    for (std::size_t k = from; k < requests.size() && k < from + kForcesAtOnce; ++k) {
      requests[k].who = who;
      answers.push_back(monitor_->request_force(std::move(requests[k])));
    }
    bool refused = false;
    for (std::future<std::string>& a : answers) {
      refused = refused || a.wait_for(5s) != std::future_status::ready || !a.get().empty();
    }
    if (refused) return kModbusDeviceFailure;
  }
  // A buffer filled before the change, and a cycle already under way when
  // it came, may still be traced with the old values; the third shows it.
  const uint64_t seen = monitor_->snapshot().samples;
  for (uint64_t more = 1; more <= 3; ++more) {
    if (monitor_->wait_newer(seen + more - 1, 1s).samples < seen + more) break;
  }
  return kModbusOk;
}

}  // namespace

bool modbus_server_built_in() { return true; }

std::string modbus_option_problem(const std::string& endpoint) {
  ModbusEndpoint parsed;
  std::string error;
  return parse_modbus_endpoint(endpoint, &parsed, &error) ? std::string() : error;
}

std::unique_ptr<Service> make_modbus_server(const std::string& endpoint, bool read_only, ModbusWordOrder order) {
  ModbusEndpoint parsed;
  std::string error;
  if (!parse_modbus_endpoint(endpoint, &parsed, &error)) return nullptr;
  return std::make_unique<ModbusServer>(parsed, read_only, order);
}

}  // namespace host
