// Windows has no journal: standard error is written as it is.
#include "host/journal.h"

namespace host {

bool fd_is_journal_stream(int, const char*) { return false; }

}  // namespace host
