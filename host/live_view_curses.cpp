// The live view on ncurses.
#include <curses.h>
#include <term.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/live_view.h"

// Paints a frame from the top of the screen down, handing a running row from block to block, and
// passes key presses on as plain codes. usable() can be asked without open(); draw() and
// read_key() do nothing until open() has succeeded, nor after close(). The header spells its key
// codes as bare numbers, and this check stops the build should they differ from curses' own.
static_assert(host::LiveView::kKeyEnter == KEY_ENTER && host::LiveView::kKeyBackspace == KEY_BACKSPACE);

namespace host {
namespace {

constexpr int kLampWidth = 13;  // "[*] NAME15 F "; longer names take two cells
enum Pair : short { kLit = 1, kForced = 2, kTitle = 3 };

// Fills equal cells from left to right and moves *row past them and one blank line. A panel
// without lamps takes no row, not even for its heading.
void draw_lamps(int* row, const std::string& heading, const std::vector<Lamp>& lamps) {
  if (lamps.empty()) return;
  mvaddstr((*row)++, 0, heading.c_str());
  std::size_t longest = 0;
  for (const Lamp& lamp : lamps) {
    // A value has no mark but an equals sign and its text. For a one-character text the unsigned
    // -1 wraps back to the right sum.
    longest = std::max(longest, lamp.name.size() + (lamp.text.empty() ? 0 : lamp.text.size() - 2));
  }
  // Seven columns go beside the name: mark, space, " F" and a gap. A name of 6 fits one cell of
  // 13; one of 7 needs 14 and gets 26.
  int width = kLampWidth;
  while (width < static_cast<int>(longest) + 7) width += kLampWidth;
  // At least one, or a screen narrower than a cell would make the divisions below divide by zero.
  const int per_row = COLS / width > 0 ? COLS / width : 1;
  for (std::size_t i = 0; i < lamps.size(); ++i) {
    const Lamp& lamp = lamps[i];
    const int y = *row + static_cast<int>(i) / per_row;
    const int x = 1 + (static_cast<int>(i) % per_row) * width;
    if (!lamp.text.empty()) {
      mvprintw(y, x, "%s=", lamp.name.c_str());
      attron(A_BOLD);
      addstr(lamp.text.c_str());
      attroff(A_BOLD);
    } else {
      const char* mark = lamp.value < 0 ? "[?]" : lamp.value ? "[*]" : "[ ]";
      if (lamp.value > 0) attron(COLOR_PAIR(kLit) | A_BOLD);
      mvaddstr(y, x, mark);
      if (lamp.value > 0) attroff(COLOR_PAIR(kLit) | A_BOLD);
      mvprintw(y, x + 4, "%s", lamp.name.c_str());
    }
    if (lamp.forced) {
      attron(COLOR_PAIR(kForced) | A_BOLD);
      addstr(" F");
      attroff(COLOR_PAIR(kForced) | A_BOLD);
    }
  }
  *row += (static_cast<int>(lamps.size()) + per_row - 1) / per_row + 1;
}

}  // namespace

bool LiveView::built_in() { return true; }

bool LiveView::usable(std::string* why) {
  const char* term = std::getenv("TERM");
  const std::string named = std::string("TERM=") + (term != nullptr ? term : "");
  int status = 0;
  // Given a status pointer, setupterm returns its error; without one it would end the process.
  if (setupterm(nullptr, 1, &status) != OK) {
    *why = "the terminal type " + named + " is not known here";
    return false;
  }
  auto has = [](const char* capability) {
    const char* value = tigetstr(capability);
    return value != nullptr && value != reinterpret_cast<const char*>(-1);
  };
  const bool ok = has("cup") && has("clear");
  del_curterm(cur_term);
  cur_term = nullptr;
  if (!ok) *why = "the terminal type " + named + " cannot move the cursor";
  return ok;
}

LiveView::~LiveView() { close(); }

bool LiveView::open(std::string* error) {
  // newterm, unlike initscr, returns instead of ending the process.
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  screen_ = screen;
  if (screen == nullptr) {
    *error = "cannot start the live view on this terminal";
    return false;
  }
  open_ = true;
  cbreak();  // keys at once; Ctrl-C still raises SIGINT
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  if (has_colors()) {
    start_color();
    use_default_colors();
    init_pair(kLit, COLOR_GREEN, -1);
    init_pair(kForced, COLOR_YELLOW, -1);
    init_pair(kTitle, COLOR_CYAN, -1);
  }
  return true;
}

void LiveView::draw(const LiveFrame& f) {
  if (!open_) return;
  // Blanks only the buffer, so refresh() sends just the changed cells; clear() would repaint the
  // whole screen.
  erase();
  int row = 0;
  attron(COLOR_PAIR(kTitle) | A_BOLD);
  mvprintw(row++, 0, "plcctl  %s", f.title.c_str());
  attroff(COLOR_PAIR(kTitle) | A_BOLD);
  mvprintw(row++, 0, "tick %u   %.1f cycles/s", f.tick, f.cycles_per_second);
  for (const std::string& line : f.statistics) mvaddstr(row++, 0, line.c_str());
  for (const std::string& line : f.services) mvaddnstr(row++, 0, line.c_str(), COLS);
  mvaddstr(row++, 0, f.keys.c_str());
  ++row;
  for (const LampPanel& panel : f.panels) draw_lamps(&row, panel.heading, panel.lamps);
  if (!f.status.empty()) mvaddstr(row++, 0, f.status.c_str());
  if (row < LINES - 1) {
    mvaddstr(row++, 0, "log:");
    const int room = LINES - row;
    // The newest lines win: with 10 lines and room for 3, first is 7.
    const int first = static_cast<int>(f.log_lines.size()) > room
                          ? static_cast<int>(f.log_lines.size()) - room
                          : 0;
    for (int i = first; i < static_cast<int>(f.log_lines.size()) && row < LINES; ++i) {
      mvaddnstr(row++, 1, f.log_lines[static_cast<std::size_t>(i)].c_str(), COLS - 2);
    }
  }
  refresh();
}

int LiveView::read_key(int timeout_ms) {
  if (!open_) return -1;
  timeout(timeout_ms);
  const int key = getch();
  return key == ERR ? -1 : key;
}

void LiveView::close() {
  if (!open_) return;
  // Restores the terminal's modes while the screen still exists; delscreen() then frees what
  // newterm() allocated.
  endwin();
  delscreen(static_cast<SCREEN*>(screen_));
  screen_ = nullptr;
  open_ = false;
}

}  // namespace host
