// The web monitor's API: routing, the answers in JSON, the write checks,
// and the events of a live stream.
//
//   answers   values / stats / log / variables from one snapshot
//   writes    refuse_write (read-only, Origin, token), then force or
//             release-all through the RunMonitor's queue
//   events    next_events: what one stream has not seen yet
#include "host/web_api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include "host/cycle_stats.h"
#include "host/journal.h"
#include "host/log_reader.h"

namespace host {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Log texts come from the library and need not be UTF-8.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

ApiResponse answer(int status, const json& body) { return {status, "application/json", dump(body)}; }
ApiResponse error(int status, const std::string& why) { return answer(status, json{{"error", why}}); }

// The value takes a detour through text so that it ends up as a real JSON number or boolean, not
// as a quoted string. Exceptions are off: text that does not parse gives a discarded value instead
// of a throw.
json value_of(const Variable& v, RawValue raw) {
  // value_json formats by the type's own rules ("true", "12", "null").
  return json::parse(value_json(v.type, raw), nullptr, false);
}

// An index without a row in the table is skipped, so the answer can be shorter than `forced`.
json forced_names(const VariableTable& vars, const std::vector<uint32_t>& forced) {
  json names = json::array();
  for (uint32_t index : forced) {
    if (const Variable* v = vars.at(index)) names.push_back(v->name);
  }
  return names;
}

}  // namespace

// ---- the cycle rate -------------------------------------------------------

void RateMeter::observe(uint32_t tick, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Points at least 50 ms apart, but the second one at once: the first
  // answer after a restart has a rate.
  if (!seen_.empty() &&
      (tick == seen_.back().second || (seen_.size() >= 2 && now - seen_.back().first < std::chrono::milliseconds(50)))) {
    return;
  }
  seen_.emplace_back(now, tick);
  while (seen_.size() > 2 && now - seen_.front().first > std::chrono::seconds(2)) seen_.pop_front();
}

bool RateMeter::ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_.size() >= 2;
}

void RateMeter::restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.clear();
}

double RateMeter::cycles_per_second() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (seen_.size() < 2) return 0;
  const double seconds = std::chrono::duration<double>(seen_.back().first - seen_.front().first).count();
  // From tick 4294967290 to tick 10 this gives 16 cycles; over 2 seconds the rate is 8.
  const uint32_t cycles = seen_.back().second - seen_.front().second;  // wraps as the tick does
  return seconds > 0 ? cycles / seconds : 0;
}

// ---- answers --------------------------------------------------------------

WebApi::WebApi(const VariableTable& variables, RunMonitor& monitor, WebAccess access)
    : variables_(variables), monitor_(monitor), access_(std::move(access)), groups_(lamp_groups(variables)),
      value_groups_(value_groups(variables)) {
  // A click toggles the lamps the live view's keys toggle: the first group's.
  for (const KeyBinding& b : key_bindings(groups_)) {
    if (b.action == LiveAction::toggle_force &&
        std::find(writable_.begin(), writable_.end(), b.variable) == writable_.end()) {
      writable_.push_back(b.variable);
    }
  }
  // Before the first request, so the page's first load does not wait for it.
  std::call_once(variables_once_, [this] { variables_part_ = variables_part(); });
}

std::string WebApi::values_json(const Snapshot& s) {
  if (s.samples > 0) rate_.observe(s.sample.tick, Clock::now());
  json values = json::object();
  json literals = json::object();  // the IEC literals beside the time types' nanoseconds
  for (std::size_t i = 0; i < s.sample.values.size(); ++i) {
    const Variable* v = variables_.at(static_cast<uint32_t>(i));
    if (v == nullptr || !s.sample.values[i]) continue;
    values[v->name] = value_of(*v, s.sample.values[i]);
    if (std::string literal = value_literal(v->type, s.sample.values[i]); !literal.empty()) {
      literals[v->name] = std::move(literal);
    }
  }
  json out = {{"samples", s.samples},
              {"tick", s.samples > 0 ? json(s.sample.tick) : json(nullptr)},
              {"cycles_per_second", rate_.cycles_per_second()},
              {"values", std::move(values)},
              {"literals", std::move(literals)},
              {"forced", forced_names(variables_, s.forced)}};
  return dump(out);
}

std::string WebApi::stats_json(const Snapshot& s) const { return dump(cycle_stats_json(s.cycle_stats)); }

std::string WebApi::log_json(const Snapshot& s, uint64_t since) const {
  // s.log holds records log_total - log.size() + 1 .. log_total.
  const uint64_t first_kept = s.log_total - s.log.size() + 1;
  json records = json::array();
  for (std::size_t i = 0; i < s.log.size(); ++i) {
    const uint64_t number = first_kept + i;
    if (number <= since) continue;
    const LogRecord& r = s.log[i];
    records.push_back({{"number", number},
                       {"level", r.level},
                       {"level_name", log_level_name(r.level)},
                       {"index", r.index},
                       {"tick", r.tick},
                       {"time", format_utc(r.tv_sec, r.tv_nsec)},
                       {"text", r.text}});
  }
  // Records after `since` that are no longer kept.
  const uint64_t lost = since + 1 < first_kept ? first_kept - since - 1 : 0;
  return dump(json{{"total", s.log_total}, {"lost", lost}, {"records", std::move(records)}});
}

std::string WebApi::variables_json(const Snapshot& s) const {
  // The variables and groups never change during a run: built once.
  std::call_once(variables_once_, [this] { variables_part_ = variables_part(); });
  return variables_part_ + ",\"forced\":" + dump(forced_names(variables_, s.forced)) + ",\"writes\":\"" +
         (access_.read_only ? "read-only" : "token") + "\"}";
}

// The answer's first keys, "{...,"value_groups":[...]" without its end.
std::string WebApi::variables_part() const {
  json rows = json::array();
  for (const Variable& v : variables_.rows()) {
    rows.push_back({{"index", v.index}, {"name", v.name}, {"kind", v.kind}, {"type", v.type}});
  }
  json groups = json::array();
  for (const LampGroup& g : groups_) {
    json lamps = json::array();
    for (const Variable* v : g.lamps) {
      const bool writable = std::find(writable_.begin(), writable_.end(), v) != writable_.end();
      lamps.push_back({{"name", v->name}, {"label", v->leaf_name()}, {"writable", writable}});
    }
    groups.push_back({{"heading", g.heading}, {"lamps", std::move(lamps)}});
  }
  // The other types' value cells, shown as values; any of them can be forced.
  json value_groups = json::array();
  for (const LampGroup& g : value_groups_) {
    json values = json::array();
    for (const Variable* v : g.lamps) {
      values.push_back({{"name", v->name}, {"label", v->leaf_name()}, {"type", v->type}});
    }
    value_groups.push_back({{"heading", g.heading}, {"values", std::move(values)}});
  }
  std::string part = dump(json{{"variables", std::move(rows)},
                               {"groups", std::move(groups)},
                               {"value_groups", std::move(value_groups)}});
  part.pop_back();  // the closing brace: forced and writes follow
  return part;
}

// ---- routing --------------------------------------------------------------

ApiResponse WebApi::handle(const ApiRequest& r) {
  struct Route {
    const char* path;
    const char* method;
  };
  static constexpr Route kRoutes[] = {
      {"/api/variables", "GET"}, {"/api/values", "GET"},      {"/api/log", "GET"},
      {"/api/stats", "GET"},     {"/api/events", "GET"},      {"/api/force", "POST"},
      {"/api/release-all", "POST"},
  };
  const Route* route = nullptr;
  for (const Route& candidate : kRoutes) {
    if (r.path == candidate.path) route = &candidate;
  }
  if (route == nullptr) return error(404, "no such path: " + r.path);
  if (r.method != route->method) {
    return error(405, r.path + " takes " + route->method + ", not " + r.method);
  }
  if (r.method == "POST") {
    if (r.path == "/api/force") return force(r);
    return release_all(r);
  }
  Snapshot s = monitor_.snapshot();
  if (r.path == "/api/values" && !rate_.ready() && s.samples > 0) {
    // No rate yet (just started): timed from the cycles as they arrive over
    // at least kFirstRateSpan and two cycles, so that one cycle seen late
    // (a loaded machine) cannot halve or double it. At most about 2 s.
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(2);
    s = monitor_.wait_newer(s.samples, std::chrono::seconds(1));
    rate_.restart();
    const Clock::time_point from = Clock::now();
    rate_.observe(s.sample.tick, from);
    const uint64_t first = s.samples;
    while (!monitor_.stopping()) {
      const Clock::time_point now = Clock::now();
      if (s.samples >= first + 1 && now - from >= kFirstRateSpan) break;
      if (now >= limit) break;
      const Snapshot next = monitor_.wait_newer(
          s.samples, std::chrono::duration_cast<std::chrono::milliseconds>(limit - now) + std::chrono::milliseconds(1));
      if (next.samples <= s.samples) break;  // no newer cycle in time
      s = next;
    }
  }
  if (r.path == "/api/values") return {200, "application/json", values_json(s)};
  if (r.path == "/api/stats") return {200, "application/json", stats_json(s)};
  if (r.path == "/api/variables") return {200, "application/json", variables_json(s)};
  if (r.path == "/api/log") {
    uint64_t since = 0;
    if (auto it = r.query.find("since"); it != r.query.end()) {
      const std::string& text = it->second;
      if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; })) {
        return error(400, "since takes a record number (0 or more), not '" + text + "'");
      }
      since = std::stoull(text);
    }
    return {200, "application/json", log_json(s, since)};
  }
  return error(400, "/api/events is a stream of Server-Sent Events");  // served by the server itself
}

bool same_secret(const std::string& a, const std::string& b) {
  // Unequal lengths are marked as a difference up front, because the shorter text is padded with
  // zero bytes below and a text ending in zero bytes would otherwise match it. The loop has no
  // early exit.
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    differ |= x ^ y;
  }
  return differ == 0;
}

std::optional<ApiResponse> WebApi::refuse_write(const ApiRequest& r) {
  std::optional<ApiResponse> refused;
  // An empty token counts as read-only; without this test a bare "Bearer " would match it.
  if (access_.read_only || access_.token.empty()) {
    refused = error(403, "this monitor is read-only (plcctl run --web-read-only)");
  } else if (!r.origin.empty() && r.origin != "http://" + r.host) {
    // A page of another site may send the request, but not from our origin.
    refused = error(403, "a write from another origin (" + r.origin + ") is refused");
  } else if (!same_secret(r.authorization, "Bearer " + access_.token)) {
    refused = error(403, "a write needs the header 'Authorization: Bearer TOKEN' with the token plcctl printed at start");
  }
  if (refused) {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    ++writes_refused_;
  }
  return refused;
}

ApiResponse WebApi::ask(ForceRequest request) {
  request.who = "plcctl web";
  std::vector<ForceRequest> batch;
  batch.push_back(std::move(request));
  // Answered once a traced cycle shows the change, through the same
  // completion the Modbus writes wait on; at a tick longer than the bound,
  // once the debugger holds it (the next traced cycle shows it).
  std::shared_ptr<ForceCompletion> done = monitor_.submit(std::move(batch));
  ForceCompletion::State state = done->wait_until(ForceCompletion::Clock::now() + kForceShownLimit);
  if (state == ForceCompletion::State::queued || state == ForceCompletion::State::applying) {
    state = done->wait_until(ForceCompletion::Clock::now() + (kForceAnswerLimit - kForceShownLimit));
  }
  if (state == ForceCompletion::State::queued) state = done->cancel("plcctl's run loop did not take the force in time");
  if (state == ForceCompletion::State::refused) {
    const std::string why = done->refusal();
    return error(why.find("in time") != std::string::npos ? 503 : 409, why);
  }
  if (state == ForceCompletion::State::applying) return error(503, "plcctl's run loop did not answer in time");
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    ++forces_applied_;
  }
  return answer(200, json{{"forced", forced_names(variables_, monitor_.snapshot().forced)}});
}

// How deeply arrays and objects nest in a JSON text (strings skipped).
static int json_nesting(const std::string& text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

ApiResponse WebApi::force(const ApiRequest& r) {
  if (auto refused = refuse_write(r)) return *refused;
  // Nothing here nests; a deep body is refused before it is parsed (and dumped).
  if (json_nesting(r.body) > kMaxBodyNesting) return error(400, "the body nests too deeply");
  const json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return error(400, "the body is not JSON");
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    return error(400, "the body must be an object with a \"name\" string");
  }
  const bool has_value = body.contains("value");
  const bool releases = body.contains("release");
  if (has_value == releases) {
    return error(400, "give either \"value\" or \"release\": true");
  }
  if (releases && body["release"] != true) return error(400, "\"release\" takes only true");
  std::string why;
  const Variable* v = variables_.find(body["name"].get<std::string>(), &why);
  if (v == nullptr) return error(404, why);
  ForceRequest request;
  request.index = v->index;
  if (releases) {
    request.kind = ForceRequest::Kind::release;
    return ask(std::move(request));
  }
  request.kind = ForceRequest::Kind::set;
  const json& value = body["value"];
  const IecType* type = iec_type(v->type);
  if (type == nullptr) return error(400, "plcctl cannot force a " + v->type);
  // A JSON value of the variable's own kind: true/false for a BOOL, a
  // number for the numeric types (nanoseconds for TIME, DATE, TOD and DT),
  // a string for a STRING (its text); or, for any type but STRING, a string
  // with what --force takes ("T#500ms", "16#FF", "TRUE").
  std::string text;
  const char* wanted = "a string";
  switch (type->kind) {
    case IecKind::boolean:
      wanted = "true or false";
      if (value.is_boolean()) text = value.get<bool>() ? "1" : "0";
      break;
    case IecKind::string:
      if (value.is_string()) {
        const std::string body_text = value.get<std::string>();
        if (body_text.size() > 126) return error(400, "a STRING takes at most 126 bytes, not " + std::to_string(body_text.size()));
        IecValue string_value;
        string_value.text = body_text;
        request.bytes = iec_encode(*type, string_value);
        return ask(std::move(request));
      }
      break;
    case IecKind::real:
      wanted = "a number";
      if (value.is_number()) text = value.dump();
      break;
    case IecKind::time:
    case IecKind::date:
    case IecKind::tod:
    case IecKind::dt:
      wanted = "a whole number of nanoseconds";
      if (value.is_number_integer()) {
        request.bytes = iec_encode(*type, IecValue(static_cast<uint64_t>(value.get<int64_t>())));
        if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
          return error(400, "a " + v->type + " takes at most 9223372036854775807 ns");
        }
        return ask(std::move(request));
      }
      break;
    default:
      wanted = "a whole number";
      if (value.is_number_integer()) text = value.dump();
      break;
  }
  if (text.empty() && value.is_string() && type->kind != IecKind::string) text = value.get<std::string>();
  why.clear();
  if (text.empty() || !parse_value(v->type, text, &request.bytes, &why)) {
    const std::string shown = text.empty() ? dump(value) : text;
    return error(400, why.empty() ? "a " + v->type + " takes " + wanted + " (or its literal as a string), not " + shown
                                  : bad_value_line(*v, shown, why));
  }
  return ask(std::move(request));
}

ApiResponse WebApi::release_all(const ApiRequest& r) {
  if (auto refused = refuse_write(r)) return *refused;
  ForceRequest request;
  request.kind = ForceRequest::Kind::release_all;
  return ask(std::move(request));
}

// The counters are changed by request threads, so reading them takes the same lock.
uint64_t WebApi::writes_refused() const {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  return writes_refused_;
}

uint64_t WebApi::forces_applied() const {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  return forces_applied_;
}

// ---- events ---------------------------------------------------------------

std::string WebApi::next_events(EventCursor& c, std::chrono::milliseconds wait) {
  const Clock::time_point now = Clock::now();
  // Values no faster than kEventInterval: wait out the rest of it first.
  const auto since_values = now - c.last_values;
  if (c.started && since_values < kEventInterval) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(kEventInterval - since_values);
    if (rest > wait) return {};
    std::this_thread::sleep_for(rest);
    wait -= rest;
  }
  return events_for(c, monitor_.wait_newer(c.samples_seen, wait), Clock::now());
}

std::string WebApi::events_for(EventCursor& c, const Snapshot& s, Clock::time_point now) {
  std::string events;
  auto event = [&events](const char* name, const std::string& data) {
    events += "event: ";
    events += name;
    events += "\ndata: ";
    events += data;
    events += "\n\n";
  };
  const bool values_due = !c.started || now - c.last_values >= kEventInterval;
  if (values_due && (s.samples > c.samples_seen || s.forced != c.forced_seen || !c.started)) {
    if (c.changes_only && c.started) {
      const std::string changes = changes_json(c, s, now);
      if (!changes.empty()) event("changes", changes);
    } else {
      const std::string values = values_json(s);
      event("values", values);
      if (c.changes_only) {
        // What the stream now holds, for the changes that follow.
        const json sent = json::parse(values, nullptr, false);
        if (sent.is_object() && sent.contains("values")) {
          for (const auto& [name, value] : sent["values"].items()) c.values_sent[name] = dump(value);
        }
        c.last_changes = now;
      }
      c.samples_seen = s.samples;
      c.forced_seen = s.forced;
      c.last_values = now;
    }
  }
  if (s.log_total > c.log_seen) {
    event("log", log_json(s, c.log_seen));
    c.log_seen = s.log_total;
  }
  if (!c.started || now - c.last_stats >= kStatsInterval) {
    event("stats", stats_json(s));
    c.last_stats = now;
  }
  c.started = true;
  return events;
}

std::string WebApi::changes_json(EventCursor& c, const Snapshot& s, Clock::time_point now) {
  const json full = json::parse(values_json(s), nullptr, false);
  if (!full.is_object() || !full.contains("values")) return {};
  json changed = json::object();
  for (const auto& [name, value] : full["values"].items()) {
    std::string text = dump(value);
    auto it = c.values_sent.find(name);
    if (it == c.values_sent.end() || it->second != text) {
      changed[name] = value;
      c.values_sent[name] = std::move(text);
    }
  }
  const bool forced_changed = s.forced != c.forced_seen;
  if (changed.empty() && !forced_changed && now - c.last_changes < kTickInterval) return {};
  // The literals of the changed values only, as the values themselves.
  json literals = json::object();
  if (full.contains("literals")) {
    for (const auto& [name, literal] : full["literals"].items()) {
      if (changed.contains(name)) literals[name] = literal;
    }
  }
  json out = full;
  out["values"] = std::move(changed);
  out["literals"] = std::move(literals);
  if (!forced_changed) out.erase("forced");
  c.samples_seen = s.samples;
  c.forced_seen = s.forced;
  c.last_values = now;
  c.last_changes = now;
  return dump(out);
}

void WebApi::observe_rate() {
  const Snapshot s = monitor_.snapshot();
  if (s.samples > 0) rate_.observe(s.sample.tick, Clock::now());
}

}  // namespace host
