// plcctl built without a terminal library: it runs non-interactively only.
#include "host/live_view.h"

namespace host {

bool LiveView::built_in() { return false; }
bool LiveView::usable(std::string* why) {
  *why = "this plcctl has no live view";
  return false;
}
LiveView::~LiveView() = default;
bool LiveView::open(std::string* error) {
  *error = "this plcctl has no live view; use --cycles, --duration or redirect the output";
  return false;
}
void LiveView::draw(const LiveFrame&) {}
int LiveView::read_key(int) { return -1; }
void LiveView::close() {}

}  // namespace host
