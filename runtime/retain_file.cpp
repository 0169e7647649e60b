// The durable write of a retain image, and the store's lock.
//
// The order of calls keeps, at every instant, a complete image on the disk
// (not only in a cache) under one of the names; a power cut at any moment
// leaves the newest image that was durable, or a newer one.
//
// While the primary is trusted (every call of every save so far
// succeeded, or none ran yet in this process):
//   1. the primary is read whole and checked; only a complete image of
//      ours is kept, and it is synced before anything else happens to it;
//      a read that fails ends the save (a primary that could not be read
//      is never taken for a bad one and written over);
//   2. such a primary is renamed over the backup and the directory synced:
//      the backup now is that image. Any other primary is left to be
//      written over: then the backup already is the last good image, and
//      renaming a torn primary over it would destroy it;
//   3. the new primary is created, written, flushed, synced and closed, and
//      the directory synced again, so that the name is durable too.
// A failed call ends the save where it stands and the primary is no
// longer trusted: its content may be only in the cache (Linux reports a
// failed write-back once and drops the pages; a later sync on a new
// descriptor succeeds without writing them), and the last durable image
// may be either file. So the next save touches neither name until its own
// image is durable:
//   4. the new image is written to retain_buffer_file.new, flushed, synced
//      and closed, renamed over the primary and the directory synced; when
//      every call succeeded the primary is trusted again.
// Every failed call is logged at level 0 with its error code. On Windows
// the rename is written through and there is no directory to sync.
#include "runtime/retain_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "include/plcapp.h"
#include "runtime/report.h"
#include "runtime/retain_format.h"

namespace plc::retain {
namespace {

constexpr char kDirectory[] = ".";

struct Lock {
  Lock() { plat::critical_section_init(storage); }
  alignas(8) unsigned char storage[plat::kCriticalSectionBytes];
};
Lock& store_lock() {
  static Lock lock;
  return lock;
}

bool trusted = true;  // under the StoreSection

void report(const char* call, const char* name, int code) {
  char text[96];
  const int n = std::snprintf(text, sizeof text, "Retain save: %s of %s failed, error %d", call, name, code);
  if (n > 0) plc::log_text(PLC_LOG_LEVEL_CRITICAL, text, plc::Terminator::kLeftOut);
}

enum class Primary { kGood, kOther, kFailed };

// Step 1: whether the primary is a complete image with this identity, made
// durable; kFailed when that could not be told or it could not be synced.
Primary check_primary(Identity id) {
  errno = 0;
  plat::File current = plat::file_open(kRetainFile, "rb+");
  if (current == nullptr) {
    if (errno == ENOENT) return Primary::kOther;  // no primary yet
    report("open", kRetainFile, errno);
    return Primary::kFailed;
  }
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  Primary result = Primary::kOther;
  switch (read_to_end(current, &bytes, &size)) {
    case ReadResult::kRead:
      if (decode(bytes, size, id).valid) result = Primary::kGood;
      break;
    case ReadResult::kFailed:
      report("read", kRetainFile, errno);
      result = Primary::kFailed;
      break;
    case ReadResult::kNoMemory:
      report("read", kRetainFile, ENOMEM);
      result = Primary::kFailed;
      break;
  }
  std::free(bytes);
  if (result == Primary::kGood && plat::file_sync(current) != 0) {
    report("sync", kRetainFile, errno);
    result = Primary::kFailed;
  }
  if (plat::file_close(current) != 0) {
    report("close", kRetainFile, errno);
    result = Primary::kFailed;
  }
  return result;
}

// Creates `name` and writes the image into it, durably; the directory is
// synced after when `sync_directory` (otherwise the caller's rename does).
bool write_file(const char* name, const std::uint8_t* image, std::size_t size, bool sync_directory) {
  plat::File file = plat::file_open(name, "wb+");
  if (file == nullptr) {
    const int code = errno;
    plc::print_error("Failed to create retain file : %s\n", name);
    report("create", name, code);
    return false;
  }
  bool durable = false;
  if (plat::file_write(image, size, file) != size) {
    report("write", name, errno);
  } else if (plat::file_flush(file) != 0) {
    report("flush", name, errno);
  } else if (plat::file_sync(file) != 0) {
    report("sync", name, errno);
  } else {
    durable = true;
  }
  if (plat::file_close(file) != 0) {
    report("close", name, errno);
    durable = false;
  }
  if (durable && sync_directory && plat::dir_sync(kDirectory) != 0) {
    report("sync", kDirectory, errno);
    durable = false;
  }
  return durable;
}

bool write_trusted(const std::uint8_t* image, std::size_t size) {
  const Identity id{image + 8, get_le32(image + 4)};
  switch (check_primary(id)) {
    case Primary::kGood:
      if (plat::file_rename(kRetainFile, kRetainBackupFile) != 0) {
        report("rename", kRetainFile, errno);
        return false;
      }
      if (plat::dir_sync(kDirectory) != 0) {
        report("sync", kDirectory, errno);
        return false;
      }
      break;
    case Primary::kOther:
      break;
    case Primary::kFailed:
      return false;
  }
  return write_file(kRetainFile, image, size, true);
}

bool write_untrusted(const std::uint8_t* image, std::size_t size) {
  if (!write_file(kRetainNewFile, image, size, false)) return false;
  if (plat::file_rename(kRetainNewFile, kRetainFile) != 0) {
    report("rename", kRetainNewFile, errno);
    return false;
  }
  if (plat::dir_sync(kDirectory) != 0) {
    report("sync", kDirectory, errno);
    return false;
  }
  return true;
}

}  // namespace

StoreSection::StoreSection() { plat::critical_section_enter(store_lock().storage); }
StoreSection::~StoreSection() { plat::critical_section_leave(store_lock().storage); }

ReadResult read_to_end(plat::File file, std::uint8_t** bytes, std::size_t* size) {
  *bytes = nullptr;
  *size = 0;
  std::size_t capacity = 0;
  std::uint8_t chunk[4096];
  for (;;) {
    // A short count is the end of the file, or a read error: only the
    // latter sets errno.
    errno = 0;
    const std::size_t n = plat::file_read(chunk, sizeof chunk, file);
    const int code = errno;
    if (n != 0) {
      if (*size + n > capacity) {
        capacity = std::max(capacity * 2, *size + n);
        auto* grown = static_cast<std::uint8_t*>(std::realloc(*bytes, capacity));
        if (grown == nullptr) {
          std::free(*bytes);
          *bytes = nullptr;
          *size = 0;
          return ReadResult::kNoMemory;
        }
        *bytes = grown;
      }
      std::memcpy(*bytes + *size, chunk, n);
      *size += n;
    }
    if (n == sizeof chunk) continue;
    if (code == 0) return ReadResult::kRead;
    std::free(*bytes);
    *bytes = nullptr;
    *size = 0;
    errno = code;
    return ReadResult::kFailed;
  }
}

bool write_image(const std::uint8_t* image, std::size_t size) {
  const bool durable = trusted ? write_trusted(image, size) : write_untrusted(image, size);
  trusted = durable;
  return durable;
}

bool primary_trusted() {
  StoreSection section;
  return trusted;
}

void reset_file_state() { trusted = true; }

}  // namespace plc::retain
