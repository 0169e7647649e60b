// plcctl under a service manager: the notifier's messages against a clock
// and cycle counts of the test's own, the environment it reads, the notify
// socket with a listener of the test's own, and the journal's priorities.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "host/journal.h"
#include "host/service_notify.h"

namespace {

using namespace std::chrono_literals;
using Clock = host::ServiceNotifier::Clock;

// Stands in for the notify socket and keeps each message as sent. The function from sender() holds
// a pointer to this object, so a Recorder has to be declared before the notifier that uses it and
// must not move.
struct Recorder {
  std::vector<std::string> messages;
  host::NotifySend sender() {
    return [this](const std::string& m) { messages.push_back(m); };
  }
  int count(const std::string& line) const {
    int n = 0;
    // A message can hold several lines, such as READY=1 and STATUS= together. With a newline added
    // at both ends of the message and of the wanted line, only whole lines match: WATCHDOG=1 is
    // not found in WATCHDOG=10. The comparison adds 0 or 1 per message.
    for (const std::string& m : messages) n += ("\n" + m + "\n").find("\n" + line + "\n") != std::string::npos;
    return n;
  }
};

// Time is passed in with each update, so the tests run through seconds and minutes without
// sleeping.
TEST(ServiceNotifier, IsReadyOnlyOnceTheFirstCycleHasRun) {
  Recorder r;
  host::ServiceNotifier n(r.sender(), 0us);
  const Clock::time_point t0{};
  // Ten updates over 900 ms with a cycle count of 0: time alone must not bring a message.
  for (int i = 0; i < 10; ++i) n.update(0, 0, t0 + i * 100ms);
  EXPECT_TRUE(r.messages.empty());
  EXPECT_FALSE(n.ready());
  // The first completed cycle sends readiness and status as one message, not as two.
  n.update(1, 0, t0 + 1s);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], "READY=1\nSTATUS=running: 1 cycles, 0 ticks lost");
  n.update(2, 0, t0 + 1100ms);
  EXPECT_EQ(r.count("READY=1"), 1);
}

// The watchdog is fed at most every half interval, and only when cycles
// completed since the last feed: a stuck cycle starves it, whatever the
// time does; cycles that come back feed it again.
TEST(ServiceNotifier, FeedsTheWatchdogOnlyWhileTheCycleCountGrows) {
  Recorder r;
  host::ServiceNotifier n(r.sender(), 1000ms);
  const Clock::time_point t0{};
  n.update(1, 0, t0);  // ready, fed once
  ASSERT_EQ(r.count("WATCHDOG=1"), 1);
  //   time (ms) | cycles | feeds so far
  const struct {
    int ms;
    uint64_t cycles;
    int feeds;
  } steps[] = {
      {100, 5, 1},     // advanced, but within half the interval
      {499, 25, 1},    // still within it
      {500, 26, 2},    // half the interval and advanced: fed
      {1000, 26, 2},   // no cycle since: not fed
      {1500, 26, 2},   {3000, 26, 2}, {9000, 26, 2},  // stuck: never fed
      {9020, 27, 3},   // a cycle completed: fed at once (half an interval has passed)
      {9100, 30, 3},   // too soon again
      {9520, 31, 4},
  };
  // Half the interval is 500 ms, counted from the last feed and not on a fixed grid: after the
  // feed at 9020 the next is possible at 9520. The expected numbers are totals and include the
  // feed sent together with READY=1.
  for (const auto& s : steps) {
    n.update(s.cycles, 0, t0 + std::chrono::milliseconds(s.ms));
    EXPECT_EQ(r.count("WATCHDOG=1"), s.feeds) << "at " << s.ms << " ms, " << s.cycles << " cycles";
  }
}

TEST(ServiceNotifier, WithoutAnIntervalNeverFeeds) {
  Recorder r;
  host::ServiceNotifier n(r.sender(), 0us);
  // Starts at 1 because a count of 0 would not make the notifier ready. The 99 updates, one second
  // apart, give the ready message at 1 s and a status at 3, 5 and so on up to 99 s, 50 messages in
  // all; the bound below leaves some room.
  for (int i = 1; i < 100; ++i) n.update(static_cast<uint64_t>(i), 0, Clock::time_point{} + i * 1s);
  EXPECT_EQ(r.count("WATCHDOG=1"), 0);
  EXPECT_GE(r.messages.size(), 40u);  // the STATUS= lines every 2 s
}

TEST(ServiceNotifier, ReportsTheRateAndTheLostTicksEveryTwoSeconds) {
  Recorder r;
  host::ServiceNotifier n(r.sender(), 0us);
  const Clock::time_point t0{};
  n.update(1, 0, t0);
  // One second after the ready message is too early for a status, and this update must not become
  // the base of the next rate either.
  n.update(50, 0, t0 + 1s);
  EXPECT_EQ(r.messages.size(), 1u);
  // The rate is taken from the last message: (101 - 1) / 2 s = 50.0. Counting from the update at 1
  // s would give 51.
  n.update(101, 3, t0 + 2s);  // 100 cycles in 2 s
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[1], "STATUS=running: 50.0 cycles/s, 101 cycles, 3 ticks lost");
  n.update(101, 3, t0 + 4s);  // none completed
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[2], "STATUS=no cycle completed for 2.0 s: 101 cycles, 3 ticks lost");
}

TEST(ServiceNotifier, SaysStoppingOnceAndNothingAfterIt) {
  Recorder r;
  host::ServiceNotifier n(r.sender(), 100ms);
  n.update(1, 0, Clock::time_point{});
  n.stopping("the task watchdog stopped the PLC");
  n.stopping("");
  // Ten seconds and 99 cycles later both a feed and a status would be due; after stopping()
  // neither may go out. The two messages are the ready one and the first stopping one.
  n.update(100, 0, Clock::time_point{} + 10s);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[1], "STOPPING=1\nSTATUS=stopping: the task watchdog stopped the PLC");
}

TEST(ServiceNotifier, WithoutASocketSendsNothing) {
  host::ServiceNotifier n({}, 100ms);
  EXPECT_FALSE(n.active());
  // A first cycle would normally make the notifier ready. With an empty sender it stays inactive,
  // and neither call may try to use that sender.
  n.update(1, 0, Clock::time_point{});
  n.stopping("");
  EXPECT_FALSE(n.ready());
}

// The values come in as arguments, with null for an unset variable, so the test does not touch the
// real environment. A number or process id with anything after its digits counts as malformed and
// turns the watchdog off: 12abc is not read as 12.
TEST(NotifyEnvironment, TakesTheWatchdogMeantForThisProcessOnly) {
  //  socket | WATCHDOG_USEC | WATCHDOG_PID | own pid | watchdog us
  const struct {
    const char* socket;
    const char* usec;
    const char* pid;
    long own;
    long long watchdog;
  } cases[] = {
      {"/run/systemd/notify", "10000000", "42", 42, 10000000},
      {"@notify", "500000", nullptr, 42, 500000},
      {"/run/n", "10000000", "41", 42, 0},   // another process's
      {"/run/n", "0", nullptr, 42, 0},       // off
      {"/run/n", "-5", nullptr, 42, 0},      // malformed
      {"/run/n", "12abc", nullptr, 42, 0},
      {"/run/n", "", nullptr, 42, 0},
      {"/run/n", "1000", "4x", 42, 0},
      {nullptr, nullptr, nullptr, 42, 0},
  };
  for (const auto& c : cases) {
    const host::NotifyEnvironment env = host::notify_environment_from(c.socket, c.usec, c.pid, c.own);
    // The socket is kept in each case, also where the watchdog part is refused; the two are judged
    // separately.
    EXPECT_EQ(env.socket, c.socket == nullptr ? "" : c.socket);
    // A null char pointer must not be streamed, so unset values are printed as a placeholder.
    EXPECT_EQ(env.watchdog.count(), c.watchdog) << (c.usec ? c.usec : "(unset)") << " pid " << (c.pid ? c.pid : "-");
  }
}

// Levels 0 to 3 have names of their own; level 4 stands for those beyond them, is named by its
// number and gets the debug priority.
TEST(Journal, LevelsMapToTheirNamesAndPriorities) {
  const struct {
    uint8_t level;
    const char* name;
    host::Priority priority;
  } cases[] = {{0, "CRITICAL", host::Priority::err},
               {1, "WARNING", host::Priority::warning},
               {2, "INFO", host::Priority::info},
               {3, "DEBUG", host::Priority::debug},
               {4, "LEVEL4", host::Priority::debug}};
  for (const auto& c : cases) {
    EXPECT_EQ(host::log_level_name(c.level), c.name);
    // Widened to int because a uint8_t would be printed as a character.
    EXPECT_EQ(host::log_level_priority(c.level), c.priority) << int{c.level};
  }
}

// The text is split at its newlines and every piece gets its own prefix, also an empty one in the
// middle. A newline at the end closes the last line and does not open another, while an empty text
// still makes one line.
TEST(Journal, EveryLineGetsThePrefixOnlyForTheJournal) {
  const struct {
    const char* text;
    bool journal;
    const char* lines;
  } cases[] = {
      {"plcctl: one", true, "<4>plcctl: one\n"},
      {"plcctl: one", false, "plcctl: one\n"},
      {"a\nb", true, "<4>a\n<4>b\n"},
      {"a\n", true, "<4>a\n"},
      {"a\n\nb", true, "<4>a\n<4>\n<4>b\n"},
      {"", true, "<4>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::stream_lines(host::Priority::warning, c.text, c.journal), c.lines) << c.text;
  }
}

#ifndef _WIN32
// Writes device and inode in decimal with a colon between them, the form systemd uses in
// JOURNAL_STREAM. It uses EXPECT because the ASSERT macros return without a value and do not
// compile in a function that returns one.
std::string device_inode(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(Journal, KnowsTheStreamByItsDeviceAndInode) {
  std::FILE* file = std::tmpfile();
  // Both files are open at the same time, so they cannot share an inode and the mismatch below is
  // certain.
  std::FILE* other = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_NE(other, nullptr);
  const int fd = fileno(file);
  EXPECT_TRUE(host::fd_is_journal_stream(fd, device_inode(fd).c_str()));
  EXPECT_FALSE(host::fd_is_journal_stream(fd, device_inode(fileno(other)).c_str()));
  EXPECT_FALSE(host::fd_is_journal_stream(fd, nullptr));
  EXPECT_FALSE(host::fd_is_journal_stream(fd, ""));
  // The whole string has to match; a right pair followed by an extra character is refused. The
  // temporary string lives until the call has returned, so its pointer stays valid.
  EXPECT_FALSE(host::fd_is_journal_stream(fd, (device_inode(fd) + "x").c_str()));
  EXPECT_FALSE(host::fd_is_journal_stream(fd, "garbage"));
  std::fclose(file);
  std::fclose(other);
}

// A datagram socket of the test's own, bound to `address` as the notify
// socket names it; what arrives within half a second.
class Listener {
 public:
  explicit Listener(const std::string& address) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address.data(), address.size());
    // An abstract name has no terminator: the kernel takes every byte up to the length as part of
    // it. The length must therefore be exact, or the sender would address a different name.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (address[0] == '@') {
      // The @ is how the address is written; in the socket address itself a leading zero byte
      // marks the abstract namespace.
      un.sun_path[0] = '\0';
    } else {
      // A socket file left at this path would make bind() fail with the address in use. The length
      // then grows by one to count the terminator of the path.
      unlink(address.c_str());
      ++length;
    }
    // A constructor cannot return the failure, so it is kept here and the test asserts bound().
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&un), length) == 0;
    // 500000 microseconds: a message that does not come makes receive() give up instead of
    // blocking the test.
    timeval limit{0, 500000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // Closing frees an abstract name but leaves the file of a path, so the test unlinks that itself.
  ~Listener() { close(fd_); }
  bool bound() const { return bound_; }
  // Each recv() takes exactly one datagram, so two messages cannot run together. A timeout or an
  // error comes back as a text no sender uses, which keeps the comparison in the test readable.
  std::string receive() {
    char buffer[512];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::string("(nothing)") : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(NotifySocket, SendsToAPathAndToAnAbstractName) {
  // The process id keeps test runs at the same time from taking each other's socket.
  const std::string path = testing::TempDir() + "plc-notify-" + std::to_string(getpid());
  const std::string abstract = "@plc-notify-test-" + std::to_string(getpid());
  for (const std::string& address : {path, abstract}) {
    Listener listener(address);
    ASSERT_TRUE(listener.bound()) << address;
    std::string why;
    host::NotifySend send = host::notify_socket(address, &why);
    ASSERT_TRUE(send) << address << ": " << why;
    // Both are sent before either is read: the socket queues them, keeps their order and keeps
    // them apart.
    send("READY=1");
    send("WATCHDOG=1");
    EXPECT_EQ(listener.receive(), "READY=1") << address;
    EXPECT_EQ(listener.receive(), "WATCHDOG=1") << address;
  }
  unlink(path.c_str());
}

TEST(NotifySocket, RefusesAddressesItCannotUse) {
  // The first is neither an absolute path nor an @ name; the other two are longer than the path
  // field of a socket address, which is 108 bytes on Linux.
  for (const std::string& address : {std::string("relative/name"), "/" + std::string(200, 'x'),
                                     "@" + std::string(200, 'x')}) {
    std::string why;
    EXPECT_FALSE(host::notify_socket(address, &why)) << address;
    EXPECT_NE(why.find("NOTIFY_SOCKET"), std::string::npos) << why;
  }
  std::string why;
  // An empty address means that no socket was asked for, so there is no sender but also no error
  // text.
  EXPECT_FALSE(host::notify_socket("", &why));
  EXPECT_EQ(why, "");
  // A socket nobody listens on: sending changes nothing for the sender.
  host::NotifySend send = host::notify_socket("@plc-notify-nobody-" + std::to_string(getpid()), &why);
  // Making the sender succeeds although nobody is bound to the name; a listener matters only when
  // something is sent.
  ASSERT_TRUE(send);
  send("READY=1");
}
#else
TEST(NotifySocket, IsNeverOpenedOnWindows) {
  std::string why;
  EXPECT_FALSE(host::notify_socket("@anything", &why));
  EXPECT_EQ(host::notify_environment().socket, "");
}
#endif

}  // namespace
