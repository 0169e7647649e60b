// POSIX backend of the notify socket: an AF_UNIX datagram socket, opened
// once, sending to a path or to an abstract name ("@name").
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdlib>

#include "host/service_notify.h"

namespace host {
namespace {

// Checks the address, builds the sockaddr_un and opens one datagram socket, which the returned
// function owns and reuses for each message. The address is checked before anything is opened, so
// a refused one leaves no descriptor behind. The socket is not connected; each send passes the
// address.
class NotifySocket {
 public:
  NotifySocket(const sockaddr_un& address, socklen_t length, int fd) : address_(address), length_(length), fd_(fd) {}
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  void send(const std::string& message) const {
    ssize_t sent;
    do {
      // MSG_NOSIGNAL keeps a broken socket from raising SIGPIPE; a signal that interrupts the call
      // only repeats it.
      sent = sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address_), length_);
    } while (sent < 0 && errno == EINTR);
  }

 private:
  sockaddr_un address_;
  socklen_t length_;
  int fd_;
};

}  // namespace

NotifySend notify_socket(const std::string& address, std::string* why) {
  if (address.empty()) return {};
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (address[0] != '/' && address[0] != '@') {
    if (why != nullptr) *why = "NOTIFY_SOCKET '" + address + "' is neither a path nor an @abstract name";
    return {};
  }
  // A path needs room for its terminating zero; an abstract name may fill sun_path to the last
  // byte.
  if (address.size() > sizeof un.sun_path || (address[0] == '/' && address.size() == sizeof un.sun_path)) {
    if (why != nullptr) *why = "NOTIFY_SOCKET '" + address + "' is too long";
    return {};
  }
  std::memcpy(un.sun_path, address.data(), address.size());
  if (address[0] == '@') un.sun_path[0] = '\0';  // abstract: no terminator, the length counts
  // With sun_path at offset 2, "/run/x" gives 2 + 6 + 1 = 9, and "@ab" gives 2 + 3 = 5.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                             (address[0] == '/' ? 1 : 0));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (why != nullptr) *why = std::string("no socket for NOTIFY_SOCKET: ") + std::strerror(errno);
    return {};
  }
  // std::function needs a copyable target and NotifySocket cannot be copied, so copies share it;
  // the last one to go closes the descriptor.
  auto socket = std::make_shared<NotifySocket>(un, length, fd);
  return [socket](const std::string& message) { socket->send(message); };
}

NotifyEnvironment notify_environment() {
  return notify_environment_from(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                                 std::getenv("WATCHDOG_PID"), static_cast<long>(getpid()));
}

}  // namespace host
