// The retain files on the disk: their names, the store's lock, reading a
// whole file, and the durable write of an image (write_image).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace plc {

inline constexpr char kRetainFile[] = "retain_buffer_file";
inline constexpr char kRetainBackupFile[] = "retain_buffer_file.bak";
// A new image is written here first while the primary is not trusted (see
// write_image); it becomes the primary by a rename once it is durable.
inline constexpr char kRetainNewFile[] = "retain_buffer_file.new";

namespace retain {

// The store's lock: every path that opens, closes, reads or changes the
// store's state or its files holds it (the host's calls, start and stop,
// the writer thread). The cycle thread never takes it. Made at first use,
// kept for the life of the process; not recursive.
class StoreSection {
 public:
  StoreSection();
  ~StoreSection();
  StoreSection(const StoreSection&) = delete;
  StoreSection& operator=(const StoreSection&) = delete;
};

enum class ReadResult { kRead, kFailed, kNoMemory };
// Reads from the file's position to its end into a heap block (std::free
// it; null when the file is empty). kFailed (errno holds the code) when a
// read fails before the end: the bytes are then not given out.
ReadResult read_to_end(plat::File file, std::uint8_t** bytes, std::size_t* size);

// Writes one sealed image; true when it is durable. Caller holds the
// StoreSection. Logs every failed call at level 0 with its error code.
bool write_image(const std::uint8_t* image, std::size_t size);

// Whether the next save may trust the primary (no call of a save has
// failed since the last save that completed). For tests.
bool primary_trusted();
// Back to trusting the primary, as at load. For tests; holds no lock.
void reset_file_state();

}  // namespace retain
}  // namespace plc
