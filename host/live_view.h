// plcctl's live view on the screen: groups of lamps under their headings,
// the tick, the cycle rate and the newest log lines, redrawn a few times a
// second. The screen only draws frames and reads keys; what the groups are
// and what a key does are decided by host/live_session.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct Lamp {
  std::string name;
  int value = -1;  // -1 not known (yet), 0 off, 1 lit
  bool forced = false;
  std::string text;  // non-empty: a value shown as text ("42", "T#1s"), not a lamp
};

struct LampPanel {
  std::string heading;
  std::vector<Lamp> lamps;
};

struct LiveFrame {
  std::string title;
  uint32_t tick = 0;
  double cycles_per_second = 0;
  std::vector<std::string> statistics;  // cycle statistics, when the library has them
  std::vector<std::string> services;    // where the services are reached, one line each
  std::string keys;                     // what the keys do, one line
  std::vector<LampPanel> panels;
  std::vector<std::string> log_lines;   // newest last
  std::string status;                   // the last action's result
};

class LiveView {
 public:
  // False when plcctl was built without a terminal library.
  static bool built_in();
  // False, with the reason, where curses cannot drive this terminal (an
  // unknown TERM, or one without cursor movement, as TERM=dumb); asked
  // before the PLC starts, so plcctl can print lines instead.
  static bool usable(std::string* why);
  LiveView() = default;
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  bool open(std::string* error);
  void draw(const LiveFrame& frame);
  // Key codes read_key() returns beside the characters.
  static constexpr int kKeyEnter = 0527, kKeyBackspace = 0407;
  // The next key pressed within `timeout_ms`, or -1.
  int read_key(int timeout_ms);
  void close();

 private:
  bool open_ = false;
  void* screen_ = nullptr;  // the curses screen
};

}  // namespace host
