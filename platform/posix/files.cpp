// The file calls only the kernel can answer: rename and the syncs. The
// buffered calls are the C library's own (platform/stdio_files.h).

#include "platform/posix/posix_handles.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

namespace plat::posix {

// Buffered files: the C library's own (platform/stdio_files.h); rename()
// already replaces its target.
std::int32_t file_rename(const char* from, const char* to) { return std::rename(from, to); }
std::int32_t file_sync(File file) { return ::fsync(::fileno(file)) == 0 ? 0 : -1; }
std::int32_t dir_sync(const char* directory) {
  const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  errno = code;
  return rc == 0 ? 0 : -1;
}

}  // namespace plat::posix
