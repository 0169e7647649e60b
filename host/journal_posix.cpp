// POSIX backend of the journal check: JOURNAL_STREAM against fstat.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "host/journal.h"

namespace host {

// Compares the parsed device and inode with those fstat reports for fd; input that cannot be read
// means false.
bool fd_is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr || *journal_stream == '\0') return false;
  uintmax_t device = 0, inode = 0;
  char rest = 0;
  // "8:123" converts two fields; "8:123x" converts a third into rest and is refused.
  if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

}  // namespace host
