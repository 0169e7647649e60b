// The MQTT edge node: libmosquitto driven from one thread of our own
// through its external-loop calls (mosquitto_socket, loop_read, loop_write,
// loop_misc) and poll(), so no select() ever sees a descriptor, whatever
// its number, and nothing waits on a connection attempt: connects are
// asynchronous, bounded by kConnectLimit.
//
//   thread    run(): connect when due, poll the socket and a wake-up
//             descriptor, read and write, publish data when the interval
//             is up, count dropped changes while disconnected
//   callbacks libmosquitto calls them on the same thread, inside loop_read
//             and loop_write: on_connect (birth), on_disconnect (backoff),
//             on_message (NCMD), on_log (the TLS library's reason)
//   commands  submitted to the run loop without waiting; the completions
//             are looked at in later rounds, and a refusal is logged
#include "host/mqtt_edge_node.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "host/errors.h"
#include "host/sparkplug.h"
#include "host/web_server.h"  // is_loopback_address

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kConnectLimit = 10s;       // a connection attempt without CONNACK by then is given up
// Waits run 100, 200, 400 ms and so on up to 6.4 s; the next doubling, 12.8 s, is cut to 10 s and
// stays there until a login succeeds.
constexpr auto kBackoffFirst = 100ms;
constexpr auto kBackoffLast = 10s;
constexpr auto kFiguresEvery = 1s;
constexpr auto kStopLimit = 1s;           // the own NDEATH's delivery at the stop
// In seconds. mosquitto_loop_misc() sends the pings this promises, so run() has to come round well
// within this time; its poll waits 100 ms at most.
constexpr int kKeepAliveSeconds = 10;

// Wall-clock time for the timestamps inside messages. Intervals and deadlines use Clock instead,
// so setting the system's time does not stretch or shorten them.
uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct Library {
  Library() { mosquitto_lib_init(); }
  ~Library() { mosquitto_lib_cleanup(); }
};

// The function-local static runs mosquitto_lib_init() on the first call, even if several threads
// get here together, and the cleanup at process exit. It must come before any other libmosquitto
// call.
void library_once() { static Library library; }

// Takes the first line as the password, without its line end (LF or CRLF); other blanks are kept
// as part of it. *password is written on success only.
bool read_password(const std::string& path, std::string* password, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return fail(error, "cannot read the password file '" + path + "'");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return fail(error, "the password file '" + path + "' has no password on its first line");
  struct stat st {};
  // Any group or other permission bit gives the warning: mode 0640 does (0640 & 0077 = 0040), 0600
  // does not. The password is used either way.
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::fprintf(stderr, "plcctl: mqtt: warning: the password file '%s' may be read by other users (chmod 600 it)\n",
                 path.c_str());
  }
  *password = line;
  return true;
}

// CONNACK codes of MQTT 3.1.1 in words.
std::string connack_words(int rc) {
  switch (rc) {
    case 1: return "the broker does not take MQTT 3.1.1";
    case 2: return "the broker refused the client id";
    case 3: return "the broker is unavailable";
    case 4: return "the broker refused the user name or password";
    case 5: return "the broker refused the login (not authorized)";
    default: return "the broker refused the connection (code " + std::to_string(rc) + ")";
  }
}

// Publishes the PLC's variables to an MQTT broker as a Sparkplug edge node and passes incoming
// commands to the run loop. start() prepares the client and the encoder, then hands them to a
// thread in run(), which alone touches the link state until stop() has joined it. The libmosquitto
// callbacks arrive on that thread and change link_, so code must look at link_ again after each
// loop call. Other threads see the counters under counts_mutex_, and stop() reaches the thread
// through stopping_ and wake_fd_.
class MqttEdgeNode final : public Service {
 public:
  MqttEdgeNode(MqttOptions options, MqttEndpoint endpoint, std::string group, std::string node)
      : o_(std::move(options)), endpoint_(std::move(endpoint)), group_(std::move(group)), node_(std::move(node)) {}
  // The thread must be joined before the members go: destroying a joinable std::thread ends the
  // process.
  ~MqttEdgeNode() override { stop(); }

  std::string name() const override { return "mqtt"; }
  bool start(const ServiceContext& context, std::string* error) override;
  void stop() override;
  std::vector<std::string> summary() const override;
  std::optional<ServiceReach> reach() const override {
    return ServiceReach{"mqtt", where() + " as " + group_ + "/" + node_, {}};
  }
  std::vector<std::pair<std::string, uint64_t>> figures() const override {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    return {{"sessions", sessions_},          {"births", births_},
            {"data_messages", data_},         {"commands_applied", commands_applied_},
            {"commands_refused", commands_refused_}, {"changes_dropped", dropped_}};
  }

 private:
  void run();
  void try_connect();
  void lost(const std::string& why);
  void publish(const char* type, const std::vector<uint8_t>& bytes, int qos = 0);
  void send_birth();
  void send_data(bool figures_due);
  void look_at_commands();
  void note(const std::string& text) {
    if (context_ && context_->log) context_->log(text);
  }
  std::string where() const {
    return std::string(endpoint_.tls ? "mqtts://" : "mqtt://") +
           (endpoint_.host.find(':') != std::string::npos ? "[" + endpoint_.host + "]" : endpoint_.host) + ":" +
           std::to_string(endpoint_.port);
  }

  static void on_connect(mosquitto*, void* self, int rc) { static_cast<MqttEdgeNode*>(self)->connected(rc); }
  // A code of 0 means the disconnect was our own. After a timeout or a refused login, lost() has
  // already run and this call returns at its link_ check.
  static void on_disconnect(mosquitto*, void* self, int rc) {
    static_cast<MqttEdgeNode*>(self)->lost(rc == 0 ? "disconnected" : mosquitto_strerror(rc));
  }
  static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
    static_cast<MqttEdgeNode*>(self)->command(m);
  }
  // For the QoS 1 NDEATH this comes once the broker has acknowledged it, which is what the stop
  // waits for. Other messages have other ids, and before the stop death_mid_ is -1, which no
  // message id equals.
  static void on_publish(mosquitto*, void* self, int mid) {
    auto* me = static_cast<MqttEdgeNode*>(self);
    if (mid == me->death_mid_) me->death_delivered_ = true;
  }
  // Keeps the latest error text, because the return codes alone do not tell why a TLS handshake
  // failed; lost() adds it to the reason.
  static void on_log(mosquitto*, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<MqttEdgeNode*>(self)->last_error_ = text;
  }
  void connected(int rc);
  void command(const mosquitto_message* m);

  MqttOptions o_;
  MqttEndpoint endpoint_;
  std::string group_, node_;
  std::string password_;
  // Empty until start(), hence the check in note().
  std::optional<ServiceContext> context_;
  std::unique_ptr<sparkplug::EdgeNode> edge_;
  mosquitto* mosq_ = nullptr;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  // The thread's own state.
  enum class Link { down, connecting, up };
  Link link_ = Link::down;
  bool ever_connected_ = false;
  // Before this time run() leaves a link that is down alone; lost() moves it on by the current
  // backoff.
  Clock::time_point next_attempt_{};
  // The zero value means that no attempt was made yet, which try_connect() uses to tell a first
  // connect from a reconnect.
  Clock::time_point attempt_started_{};
  Clock::duration backoff_ = kBackoffFirst;
  Clock::time_point next_data_{};
  Clock::time_point next_figures_{};
  uint64_t bd_seq_ = 0;  // of the session being set up or up; the next one's after a session
  std::string last_error_;
  std::string last_reason_;  // printed once until it changes
  int death_mid_ = -1;
  bool death_delivered_ = false;
  std::vector<std::pair<std::shared_ptr<ForceCompletion>, std::string>> commands_;  // submitted, not yet final

  mutable std::mutex counts_mutex_;
  uint64_t births_ = 0, data_ = 0, commands_applied_ = 0, commands_refused_ = 0, sessions_ = 0;
  uint64_t dropped_ = 0;  // the thread writes it; summary() reads it under counts_mutex_
};

// Builds everything run() uses and starts the thread last, so the thread finds the client, the
// encoder and the wake-up descriptor complete and needs no lock for them.
bool MqttEdgeNode::start(const ServiceContext& context, std::string* error) {
  library_once();
  context_.emplace(context);
  if (!o_.password_file.empty() && !read_password(o_.password_file, &password_, error)) return false;
  edge_ = std::make_unique<sparkplug::EdgeNode>(context.variables, group_, node_, context.tick_ns);
  const std::string client_id = "plcctl/" + group_ + "/" + node_;
  // The true asks for a clean session: the broker keeps no subscription between connections, so
  // connected() subscribes every time. The last argument comes back as self in the callbacks.
  mosq_ = mosquitto_new(client_id.c_str(), true, this);
  if (mosq_ == nullptr) return fail(error, "cannot make an MQTT client");
  // connack_words() relies on this version; its codes have other meanings in MQTT 5.
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect);
  mosquitto_message_callback_set(mosq_, on_message);
  mosquitto_publish_callback_set(mosq_, on_publish);
  mosquitto_log_callback_set(mosq_, on_log);
  if (endpoint_.tls) {
    const char* ca = o_.ca_file.empty() ? nullptr : o_.ca_file.c_str();
    // Exactly one of the two is set, as mosquitto_tls_set() needs a file or a directory: without a
    // CA file the system's certificate directory decides whom to trust.
    const char* ca_path = o_.ca_file.empty() ? "/etc/ssl/certs" : nullptr;
    const int rc = mosquitto_tls_set(mosq_, ca, ca_path, o_.cert_file.empty() ? nullptr : o_.cert_file.c_str(),
                                     o_.key_file.empty() ? nullptr : o_.key_file.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      return fail(error, std::string("cannot use the TLS files (--mqtt-ca, --mqtt-cert, --mqtt-key): ") +
                             mosquitto_strerror(rc));
    }
  }
  if (!o_.user.empty() &&
      mosquitto_username_pw_set(mosq_, o_.user.c_str(), password_.empty() ? nullptr : password_.c_str()) != MOSQ_ERR_SUCCESS) {
    return fail(error, "cannot set the MQTT user");
  }
  if (!is_loopback_address(endpoint_.host) && !endpoint_.tls) {
    std::fprintf(stderr,
                 "plcctl: mqtt: warning: %s is plain MQTT beyond this machine: every value, the password and "
                 "the commands that force the PLC's variables travel unencrypted; use mqtts://\n",
                 where().c_str());
  }
  // The descriptor is a counter: three writes of 1 before the thread reads are taken by one read
  // of 3, which sets it back to 0. Non-blocking, so that a read with nothing waiting returns at
  // once.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return fail(error, "cannot make the MQTT thread's wake-up");
  std::fprintf(stderr, "plcctl: mqtt: edge node %s/%s of %s\n", group_.c_str(), node_.c_str(), where().c_str());
  thread_ = std::thread([this] { run(); });
  return true;
}

// May be called again, or without a started thread: both return at the first line.
void MqttEdgeNode::stop() {
  if (!thread_.joinable()) return;
  // Set before the wake-up is written, so the thread that wakes finds it true instead of polling
  // once more.
  stopping_ = true;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // the thread sees stopping_ at its next poll timeout
  }
  // run() uses mosq_ and wake_fd_ to its last line, so both are released only after the join.
  thread_.join();
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  close(wake_fd_);
  wake_fd_ = -1;
}

std::vector<std::string> MqttEdgeNode::summary() const {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  return {std::to_string(sessions_) + " sessions, " + std::to_string(births_) + " births, " + std::to_string(data_) +
              " data messages",
          std::to_string(commands_applied_) + " commands applied, " + std::to_string(commands_refused_) + " refused",
          std::to_string(dropped_) + " value changes dropped while disconnected"};
}

// Sends without the retain flag. Besides sending, it remembers the id of an NDEATH for
// on_publish(); setting it after the call is early enough, as a QoS 1 acknowledgement is read by a
// later loop call on this same thread.
void MqttEdgeNode::publish(const char* type, const std::vector<uint8_t>& bytes, int qos) {
  int mid = 0;
  mosquitto_publish(mosq_, &mid, edge_->topic(type).c_str(), static_cast<int>(bytes.size()), bytes.data(), qos, false);
  if (std::string(type) == "NDEATH") death_mid_ = mid;
}

// Starts an attempt and returns without waiting for it. The outcome comes later through
// connected(), through lost(), or by kConnectLimit running out in run().
void MqttEdgeNode::try_connect() {
  // The will carries this session's bdSeq.
  const std::vector<uint8_t> death = edge_->death(bd_seq_, now_ms());
  // The broker receives the will inside the CONNECT packet, so it has to be in place before the
  // connect call; setting it later would leave this session with the previous one's.
  mosquitto_will_set(mosq_, edge_->topic("NDEATH").c_str(), static_cast<int>(death.size()), death.data(), 1, false);
  // Otherwise a TLS error of an earlier attempt could be given as the reason for this one.
  last_error_.clear();
  // The first attempt hands over host, port and keep-alive; later ones reuse what the client
  // stored, even if the first one failed.
  const int rc = ever_connected_ || attempt_started_ != Clock::time_point{}
                     ? mosquitto_reconnect_async(mosq_)
                     : mosquitto_connect_async(mosq_, endpoint_.host.c_str(), endpoint_.port, kKeepAliveSeconds);
  // Saved at once, before later calls can overwrite errno.
  const int failure = errno;
  attempt_started_ = Clock::now();
  link_ = Link::connecting;
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING) {
    // Refused at once (nothing listens there): the same backoff as a refusal later.
    lost(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(failure)) : mosquitto_strerror(rc));
  }
}

// Runs when the CONNACK is read. Only a code of 0 brings the link up and sets the backoff to its
// first value; an open TCP connection with a refused login goes on backing off.
void MqttEdgeNode::connected(int rc) {
  if (rc != 0) {
    lost(connack_words(rc));
    return;
  }
  link_ = Link::up;
  ever_connected_ = true;
  backoff_ = kBackoffFirst;
  // A reason still kept means that a loss or failed attempt came before, hence "again". Clearing
  // it below lets the same reason be printed anew after the next loss.
  if (!last_reason_.empty()) std::fprintf(stderr, "plcctl: mqtt: connected to %s again\n", where().c_str());
  else std::fprintf(stderr, "plcctl: mqtt: connected to %s\n", where().c_str());
  last_reason_.clear();
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    ++sessions_;
  }
  // Subscribed before the birth goes out, so a command sent in answer to the birth finds the
  // subscription already asked for.
  mosquitto_subscribe(mosq_, nullptr, edge_->topic("NCMD").c_str(), 1);
  send_birth();
}

// Used after a login and for a rebirth command. A rebirth keeps bd_seq_, since the session and the
// will the broker holds for it are the same.
void MqttEdgeNode::send_birth() {
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    dropped = dropped_;
    ++births_;
  }
  publish("NBIRTH", edge_->birth(context_->monitor.values(), bd_seq_, dropped, now_ms()));
  // Restarts both timers, so the first data message follows a full interval after the birth, which
  // has just carried the values.
  next_data_ = Clock::now() + std::chrono::milliseconds(o_.interval_ms);
  next_figures_ = Clock::now() + kFiguresEvery;
}

void MqttEdgeNode::send_data(bool figures_due) {
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    dropped = dropped_;
  }
  // With nothing to report the encoder returns no message; then nothing is sent or counted.
  if (auto bytes = edge_->data(context_->monitor.values(), figures_due, dropped, now_ms())) {
    publish("NDATA", *bytes);
    std::lock_guard<std::mutex> lock(counts_mutex_);
    ++data_;
  }
}

// The one way down for a link, whoever notices first. It notes the reason and sets the time of the
// next attempt; try_connect() is left to run(), so it may be called from inside a callback.
void MqttEdgeNode::lost(const std::string& why) {
  const bool was_up = link_ == Link::up;
  // One failure may be reported twice, by the disconnect callback and by the return code of the
  // loop call around it. Only the first counts; otherwise bd_seq_ and the backoff would advance
  // twice.
  if (link_ == Link::down) return;
  link_ = Link::down;
  // For example, session 0 ends and the number becomes 1; three refused attempts all offer 1 in
  // their wills, and the birth that at last follows carries 1 as well.
  if (was_up) ++bd_seq_;  // the next session is a new one; a refused attempt keeps its number
  std::string reason = why;
  if (!last_error_.empty() && last_error_.find("OpenSSL") != std::string::npos) reason += " (" + last_error_ + ")";
  if (reason.find("certificate verify failed") != std::string::npos) {
    reason = "the broker's certificate is not signed by the CA of --mqtt-ca (" + last_error_ + ")";
  } else if (reason.find("unknown ca") != std::string::npos || reason.find("bad certificate") != std::string::npos ||
             reason.find("certificate required") != std::string::npos) {
    reason = "the broker refused plcctl's certificate (" + last_error_ + ")";
  }
  // A broker that stays away gives one line, not one per attempt; a different reason gives a new
  // line. During the stop nothing is printed.
  if (reason != last_reason_ && !stopping_) {
    std::fprintf(stderr, "plcctl: mqtt: %s %s: %s; trying again with backoff\n",
                 was_up ? "lost" : "cannot connect to", where().c_str(), reason.c_str());
    note("plcctl mqtt: " + std::string(was_up ? "lost " : "cannot connect to ") + where() + ": " + reason);
  }
  last_reason_ = reason;
  next_attempt_ = Clock::now() + backoff_;
  backoff_ = std::min<Clock::duration>(backoff_ * 2, kBackoffLast);
}

// Handles one NCMD in the order refusal, rebirth, writes. A message the decoder refuses has no
// effect at all, not even its rebirth.
void MqttEdgeNode::command(const mosquitto_message* m) {
  if (m->topic == nullptr || edge_->topic("NCMD") != m->topic) return;
  sparkplug::Command c = edge_->command(static_cast<const uint8_t*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  // Counts one refusal per message, however many variables it names.
  auto refuse = [&](const std::string& why) {
    note("plcctl mqtt: NCMD refused: " + why);
    std::lock_guard<std::mutex> lock(counts_mutex_);
    ++commands_refused_;
  };
  if (!c.refused.empty()) {
    refuse(c.refused);
    return;
  }
  // Answered before the read-only check, as a rebirth changes no variable: with --mqtt-read-only
  // it still works.
  if (c.rebirth) {
    note("plcctl mqtt: rebirth asked for");
    send_birth();
  }
  if (c.forces.empty() && !c.release_all) return;
  std::string names;
  for (const std::string& n : c.written) names += (names.empty() ? "" : ", ") + n;
  if (c.release_all) names += std::string(names.empty() ? "" : ", ") + "every force";
  if (o_.read_only) {
    refuse("read-only (plcctl run --mqtt-read-only): " + names);
    return;
  }
  std::vector<ForceRequest> batch = std::move(c.forces);
  // The release goes behind the message's own forces, in the same batch.
  if (c.release_all) {
    ForceRequest all;
    all.kind = ForceRequest::Kind::release_all;
    all.who = "plcctl mqtt";
    batch.push_back(std::move(all));
  }
  // Not waited for: the next data message shows the change.
  const int fd = wake_fd_;
  // Returns before the run loop has acted. The callback holds just the descriptor's number and
  // wakes the poll, so look_at_commands() sees the result without waiting for the next timeout.
  auto done = context_->monitor.submit(std::move(batch), [fd](const ForceCompletion&) {
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
      // the thread looks at its commands at its next round anyway
    }
  });
  // The names are kept for the log line, should the debugger refuse the batch later.
  commands_.emplace_back(std::move(done), names);
}

// Counts and drops the batches that have reached a final state; queued and applying ones stay for
// a later round. An entry is counted once, because it is erased in the same pass.
void MqttEdgeNode::look_at_commands() {
  std::erase_if(commands_, [this](const auto& entry) {
    const ForceCompletion::State state = entry.first->state();
    if (state == ForceCompletion::State::queued || state == ForceCompletion::State::applying) return false;
    std::lock_guard<std::mutex> lock(counts_mutex_);
    if (state == ForceCompletion::State::refused) {
      ++commands_refused_;
      if (context_->log) context_->log("plcctl mqtt: NCMD refused: " + entry.first->refusal() + ": " + entry.second);
    } else {
      ++commands_applied_;
    }
    return true;
  });
}

void MqttEdgeNode::run() {
  // The first birth carries a traced cycle's values: wait for one (the
  // sampler's first comes within a tick or two).
  context_->monitor.wait_newer(0, 2s);
  next_attempt_ = Clock::now();
  auto next_count = Clock::now();
  while (!stopping_) {
    const auto now = Clock::now();
    if (link_ == Link::down && now >= next_attempt_) try_connect();
    if (link_ == Link::connecting && Clock::now() - attempt_started_ > kConnectLimit) {
      // Marked lost before the disconnect, so that this reason and not a plain "disconnected" from
      // the callback is the one reported.
      lost("no answer within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kConnectLimit).count()) +
           " s");
      mosquitto_disconnect(mosq_);
    }
    if (link_ == Link::up && now >= next_data_) {
      // Figures ride on data messages: at an interval of 250 ms every fourth one has them due, at
      // 5 s every one does.
      const bool figures_due = now >= next_figures_;
      if (figures_due) next_figures_ = now + kFiguresEvery;
      send_data(figures_due);
      // Counted from now and not from the old due time, so a late round is not followed by a burst
      // of messages to catch up.
      next_data_ = now + std::chrono::milliseconds(o_.interval_ms);
    }
    // next_count stands still while the link is up, so after a session longer than the interval
    // the first round without a link counts at once.
    if (link_ != Link::up && now >= next_count) {
      // What changes now never reaches the broker: counted, not kept.
      const uint64_t changes = edge_->count_changes(context_->monitor.values());
      if (changes > 0) {
        std::lock_guard<std::mutex> lock(counts_mutex_);
        dropped_ += changes;
      }
      next_count = now + std::chrono::milliseconds(o_.interval_ms);
    }
    look_at_commands();

    // Wait for the socket, the wake-up, or the next thing due.
    auto due = Clock::now() + 100ms;
    if (link_ == Link::up) due = std::min(due, next_data_);
    if (link_ == Link::down) due = std::min(due, next_attempt_);
    // Held at 0 or more, because poll() takes a negative timeout as "wait for ever".
    const int timeout =
        static_cast<int>(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count()));
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    const int sock = link_ == Link::down ? -1 : mosquitto_socket(mosq_);
    // Write readiness is asked for only when output is pending; a connected socket is nearly
    // always writable, and poll() would return at once each round.
    if (sock >= 0) fds[1] = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
    // A signal is no failure: revents are still 0 then, so this round handles nothing and the loop
    // goes on.
    if (poll(fds, sock >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      if (read(wake_fd_, &count, sizeof count) < 0) {
        // nothing was waiting
      }
    }
    if (sock >= 0 && link_ != Link::down) {
      int rc = MOSQ_ERR_SUCCESS;
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 1);
      // The read may have run a callback that called lost(), so link_ is checked again before each
      // further step and before reporting the code.
      if (rc == MOSQ_ERR_SUCCESS && link_ != Link::down && (fds[1].revents & POLLOUT)) rc = mosquitto_loop_write(mosq_, 1);
      if (rc == MOSQ_ERR_SUCCESS && link_ != Link::down) rc = mosquitto_loop_misc(mosq_);
      if (rc != MOSQ_ERR_SUCCESS && link_ != Link::down) {
        lost(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc));
      }
    }
  }

  // The stop: say so with a death of our own (a clean disconnect sends no
  // will), give it a moment to be delivered, then leave.
  if (link_ == Link::up) {
    // QoS 1, unlike the other messages, so that the broker's acknowledgement tells when it has
    // arrived.
    publish("NDEATH", edge_->death(bd_seq_, now_ms()), 1);
    const auto deadline = Clock::now() + kStopLimit;
    // Ends on the acknowledgement, a lost link or kStopLimit, so a silent broker holds up stop()
    // for about a second.
    while (!death_delivered_ && link_ == Link::up && Clock::now() < deadline) {
      const int sock = mosquitto_socket(mosq_);
      if (sock < 0) break;
      pollfd fd{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
      poll(&fd, 1, 20);
      int rc = MOSQ_ERR_SUCCESS;
      if (fd.revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 1);
      if (rc == MOSQ_ERR_SUCCESS && (fd.revents & POLLOUT)) rc = mosquitto_loop_write(mosq_, 1);
      if (rc != MOSQ_ERR_SUCCESS) break;
    }
    mosquitto_disconnect(mosq_);
    // Pushes out what is still queued, the disconnect packet included, as stop() destroys the
    // client next.
    if (mosquitto_want_write(mosq_)) mosquitto_loop_write(mosq_, 1);
  }
  link_ = Link::down;
}

}  // namespace

bool mqtt_built_in() { return true; }

bool parse_mqtt_url(const std::string& url, MqttEndpoint* endpoint, std::string* error) {
  const std::string usage = "takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + url + "'";
  MqttEndpoint e;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    e.tls = true;
    rest = url.substr(8);
  } else {
    return fail(error, usage);
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return fail(error, usage);
    e.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return fail(error, usage);
    port = rest.empty() ? "" : rest.substr(1);
  } else {
    // The first colon ends the host, so an IPv6 address needs brackets: a bare ::1 leaves ":1" as
    // the port and is refused below.
    const auto colon = rest.find(':');
    e.host = rest.substr(0, colon);
    port = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (port.empty() && colon != std::string::npos) return fail(error, usage);
  }
  if (e.host.empty()) e.host = "127.0.0.1";
  // Refuses what has no place here, such as a path, a query or user@host; the user comes from its
  // own option.
  if (e.host.find_first_of("/@?# ") != std::string::npos) return fail(error, usage);
  if (port.empty()) {
    e.port = e.tls ? 8883 : 1883;
  } else {
    // Five digits at most keep std::stoi() within int; 70000 passes here and fails the range check
    // below.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return fail(error, usage);
    }
    e.port = std::stoi(port);
    if (e.port < 1 || e.port > 65535) return fail(error, usage);
  }
  *endpoint = e;
  return true;
}

// An empty result means the URL can be used.
std::string mqtt_url_problem(const std::string& url) {
  MqttEndpoint e;
  std::string why;
  return parse_mqtt_url(url, &e, &why) ? std::string() : why;
}

// Checks the options against each other before anything is opened. On a conflict it returns null
// with the option named in *error; files are first read in start().
std::unique_ptr<Service> make_mqtt_edge_node(const MqttOptions& options, std::string* error) {
  MqttEndpoint endpoint;
  std::string group, node, why;
  if (!parse_mqtt_url(options.url, &endpoint, &why)) {
    fail(error, "--mqtt " + why);
    return nullptr;
  }
  if (!sparkplug::parse_node_id(options.node_id, &group, &node, &why)) {
    fail(error, "--sparkplug " + why);
    return nullptr;
  }
  if (!endpoint.tls && (!options.ca_file.empty() || !options.cert_file.empty() || !options.key_file.empty())) {
    fail(error, "--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// URL");
    return nullptr;
  }
  if (options.cert_file.empty() != options.key_file.empty()) {
    fail(error, "--mqtt-cert and --mqtt-key go together");
    return nullptr;
  }
  // start() hands the password over together with the user, so without a user it would go unused.
  if (!options.password_file.empty() && options.user.empty()) {
    fail(error, "--mqtt-password-file needs --mqtt-user");
    return nullptr;
  }
  return std::make_unique<MqttEdgeNode>(options, endpoint, group, node);
}

}  // namespace host
