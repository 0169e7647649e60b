// The web monitor's JSON API and its live event stream, without sockets:
// a request goes in as method, path, query, the few headers that matter
// and the body, an answer comes out as status, type and body. The HTTP
// server (host/web_server.cpp) only carries bytes between the two.
//
//   reading   GET /api/variables, /api/values, /api/log?since=N,
//             /api/stats; each answer is built from one snapshot of the
//             RunMonitor, so its parts belong together
//   writing   POST /api/force, /api/release-all: only with the bearer
//             token, only from the page's own origin (or no Origin at
//             all, as a plain client sends), never in read-only mode;
//             the force goes through the RunMonitor's request queue, so
//             the run loop applies it
//   events    next_events() turns the newest snapshot into Server-Sent
//             Events for one stream: "values" at most every
//             kEventInterval (at up to the cycle rate), "log" for records
//             the stream has not seen, "stats" about once a second. A
//             stream that asked for changes (?values=changes) gets one
//             "values" and then "changes": only the values that changed,
//             and the forced list when it did, at most every
//             kEventInterval, or the tick alone every kTickInterval
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/live_layout.h"
#include "host/run_monitor.h"
#include "host/variables_file.h"

namespace host {

struct ApiRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // "/api/values"
  std::map<std::string, std::string> query;
  std::string authorization;  // the Authorization header, as sent
  std::string origin;         // the Origin header; empty when absent
  std::string host;           // the Host header
  std::string body;
};

struct ApiResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

struct WebAccess {
  std::string token;       // the bearer token writes need; empty: writes refused
  bool read_only = false;  // every write refused
};

// The cycle rate seen in the ticks of the samples over about the last two
// seconds; any thread.
class RateMeter {
 public:
  void observe(uint32_t tick, std::chrono::steady_clock::time_point now);
  double cycles_per_second() const;
  // True once two ticks were seen.
  bool ready() const;
  void restart();

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint32_t>> seen_;
};

class WebApi {
 public:
  static constexpr std::chrono::milliseconds kEventInterval{20};
  static constexpr std::chrono::milliseconds kStatsInterval{1000};
  static constexpr std::chrono::milliseconds kTickInterval{250};
  static constexpr std::chrono::milliseconds kForceAnswerLimit{3000};
  // The first /api/values measures the cycle rate over at least this long.
  static constexpr std::chrono::milliseconds kFirstRateSpan{100};
  // A force is answered once a traced cycle shows it, or at this bound once
  // the debugger holds it.
  static constexpr std::chrono::milliseconds kForceShownLimit{700};
  static constexpr int kMaxBodyNesting = 8;
  static constexpr std::size_t kMaxLogAnswer = RunMonitor::kLogKept;

  WebApi(const VariableTable& variables, RunMonitor& monitor, WebAccess access);

  // Every path but /api/events; any thread.
  ApiResponse handle(const ApiRequest& request);

  // One event stream's position.
  struct EventCursor {
    uint64_t samples_seen = 0;
    uint64_t log_seen = 0;
    std::chrono::steady_clock::time_point last_values{};
    std::chrono::steady_clock::time_point last_stats{};
    std::vector<uint32_t> forced_seen;
    bool started = false;
    // ?values=changes: what the stream was last sent, value by name
    bool changes_only = false;
    std::map<std::string, std::string> values_sent;
    std::chrono::steady_clock::time_point last_changes{};
  };
  // The events due for this stream, waiting up to `wait` for a newer
  // sample; empty when nothing is due (the caller may send a comment to
  // keep the connection open).
  std::string next_events(EventCursor& cursor, std::chrono::milliseconds wait);
  // The events due for this stream in snapshot `s`, without waiting.
  std::string events_for(EventCursor& cursor, const Snapshot& s, std::chrono::steady_clock::time_point now);
  // Feeds the cycle rate from the newest snapshot (called about every 100 ms,
  // so the first /api/values has a rate).
  void observe_rate();

  // Parts of the answers, also used by the tests.
  std::string values_json(const Snapshot& s);
  std::string stats_json(const Snapshot& s) const;
  std::string log_json(const Snapshot& s, uint64_t since) const;
  std::string variables_json(const Snapshot& s) const;

  uint64_t writes_refused() const;
  uint64_t forces_applied() const;

 private:
  ApiResponse force(const ApiRequest& request);
  ApiResponse release_all(const ApiRequest& request);
  // Empty when the request may write; otherwise the refusal.
  std::optional<ApiResponse> refuse_write(const ApiRequest& request);
  ApiResponse ask(ForceRequest request);
  // "changes" for a stream that asked for them; empty when nothing is due.
  std::string changes_json(EventCursor& cursor, const Snapshot& s, std::chrono::steady_clock::time_point now);
  std::string variables_part() const;

  const VariableTable& variables_;
  RunMonitor& monitor_;
  const WebAccess access_;
  const std::vector<LampGroup> groups_;
  const std::vector<LampGroup> value_groups_;  // the other types' value cells
  std::vector<const Variable*> writable_;  // the lamps a click toggles
  RateMeter rate_;
  mutable std::once_flag variables_once_;
  mutable std::string variables_part_;  // set once, under variables_once_
  mutable std::mutex counts_mutex_;
  uint64_t writes_refused_ = 0;  // guarded by counts_mutex_
  uint64_t forces_applied_ = 0;  // guarded by counts_mutex_
};

// True when `a` and `b` are equal, in a time that does not depend on where
// they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace host
