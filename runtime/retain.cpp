// The retain store: the retain file, its CRC-32 and identity header, the
// save timing, and the saves themselves.
//
//   CRC-32              the table, GenerateCRC32Sum, CheckFileCRC
//   identity            InitRetain, CheckFilehash, CleanupRetain
//   the durable save    write_image: the order of file calls that keeps a
//                       complete image on the disk at every instant
//   the cycle's save    three images in memory and the writer thread
//   loading             CheckRetainFile, CheckRetainBuffer, Remind
//   a host's save       RetainSaveNeeded, InValidateRetainBuffer, Retain,
//                       ValidateRetainBuffer
//
// File format, integers little-endian: data length (4), identity length L
// (4), L identity bytes, the retained data, CRC-32 of everything before
// (4). Every save, the cycle's and a host's, builds the whole file as an
// image in memory first and writes it with one sequence of file calls
// (write_image), under the store's file lock; the cycle itself only copies
// values into an image and never takes that lock. A host's check
// (CheckRetainFile) takes the lock too, so it never sees a save halfway,
// and its reading handle is its own: no save opens, closes or shares it.
// Every file call goes through the platform table.
#include "runtime/retain.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "include/plcapp.h"
#include "platform/platform.h"
#include "common/relaxed.h"
#include "common/time_value.h"
#include "runtime/report.h"

namespace plc {
namespace {

// ---- CRC-32 -------------------------------------------------------------------

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t reg = i;
    for (int round = 0; round < 8; ++round) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    table[i] = reg;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> crc32_table = make_crc32_table();
static_assert(crc32_table[1] == 0x77073096u && crc32_table[255] == 0x2D02EF8Du);

// ---- State ------------------------------------------------------------------

struct RetainInfo {
  std::uint32_t data_length;      // bytes of retained data
  std::uint32_t id_length;        // identity bytes
  std::uint8_t* id_bytes;         // heap block of id_length bytes, or null
  std::uint32_t data_start;       // file offset of the data: id_length + 8
  std::uint32_t header_checksum;  // CRC-32 of the header
};

RetainInfo retain_info;
plat::File retain_buffer;        // the file a host's (or the start-up) check left open, or null
std::uint8_t* checked_bytes;     // that file's bytes as the check read them (heap), or null
std::uint32_t file_data_length;  // data bytes Remind may read from them
IEC_TIMESPEC last_save;          // moment of the last save decided; relaxed fields

// A host's own save through the exported calls: its image, and whether a
// save is in progress between InValidateRetainBuffer and ValidateRetainBuffer.
std::uint8_t* host_image;
bool host_saving;

std::size_t image_size(std::uint32_t id_length, std::uint32_t data_length) {
  return std::size_t{12} + id_length + data_length;
}

void put_le32(std::uint8_t* to, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) to[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t get_le32(const std::uint8_t* from) {
  return std::uint32_t{from[0]} | std::uint32_t{from[1]} << 8 | std::uint32_t{from[2]} << 16 |
         std::uint32_t{from[3]} << 24;
}

void close_retain_buffer() {
  if (retain_buffer != nullptr) plat::file_close(retain_buffer);
  retain_buffer = nullptr;
  std::free(checked_bytes);
  checked_bytes = nullptr;
  file_data_length = 0;
}

// Reads the whole file into a heap block; false (nothing kept) when a
// block cannot be had. A read error ends the file as end of file does.
bool read_whole(plat::File file, std::uint8_t** bytes, std::size_t* size) {
  *bytes = nullptr;
  *size = 0;
  std::size_t capacity = 0;
  std::uint8_t chunk[4096];
  for (;;) {
    const std::size_t n = plat::file_read(chunk, sizeof chunk, file);
    if (n == 0) return true;
    if (*size + n > capacity) {
      capacity = std::max(capacity * 2, *size + n);
      auto* grown = static_cast<std::uint8_t*>(std::realloc(*bytes, capacity));
      if (grown == nullptr) {
        std::free(*bytes);
        *bytes = nullptr;
        *size = 0;
        return false;
      }
      *bytes = grown;
    }
    std::memcpy(*bytes + *size, chunk, n);
    *size += n;
  }
}

// The header as a save writes it: data length, identity length, identity.
void write_header(std::uint8_t* image) {
  put_le32(image, retain_info.data_length);
  put_le32(image + 4, retain_info.id_length);
  if (retain_info.id_length != 0) std::memcpy(image + 8, retain_info.id_bytes, retain_info.id_length);
}

// One identity byte from the two characters of a pair, as "%02X" reads
// them; the pair is scanned on its own so that the scan cannot run on into
// the next one. A pair that does not convert gives 0.
std::uint8_t identity_byte(const char* pair) {
  const char text[3] = {pair[0], pair[1], '\0'};
  unsigned int value = 0;
  std::sscanf(text, "%02X", &value);
  return static_cast<std::uint8_t>(value & 0xFFu);
}

// The CRC-32 check over the bytes from the file's position to its end,
// and how many bytes those were. Ends at end of file and equally at a read
// error: either way the bytes read so far decide.
bool file_crc_passes(plat::File file, std::uint64_t* bytes_read) {
  *bytes_read = 0;
  if (file == nullptr) return false;
  std::uint32_t crc = 0;
  std::uint8_t chunk[4096];
  for (;;) {
    const std::size_t n = plat::file_read(chunk, sizeof chunk, file);
    if (n == 0) break;
    crc = GenerateCRC32Sum(chunk, static_cast<std::uint32_t>(n), crc);
    *bytes_read += n;
  }
  return crc == kCrcResidue;
}

// Whether the file's identity length and bytes are these.
bool identity_matches(plat::File file, const std::uint8_t* id, std::uint32_t id_length) {
  // One seek: it also clears the end-of-file state the CRC pass left, so
  // going back to the start first would add nothing.
  if (plat::file_seek(file, 4, SEEK_SET) != 0) return false;
  std::uint8_t length[4];
  if (plat::file_read(length, sizeof length, file) != sizeof length) return false;
  if (get_le32(length) != id_length) return false;
  for (std::uint32_t i = 0; i < id_length; ++i) {
    std::uint8_t byte;
    if (plat::file_read(&byte, 1, file) != 1) return false;
    if (byte != id[i]) return false;
  }
  return true;
}

// ---- The durable save ----------------------------------------------------------
//
// The order of calls keeps, at every instant, a complete image under one of
// the two names, on the disk and not only in a cache:
//   1. the primary is checked; only a complete image of ours is kept, and
//      it is synced before anything else happens to it;
//   2. such a primary is renamed over the backup and the directory synced:
//      the backup now is that image. Any other primary is left to be
//      written over: then the backup already is the last good image, and
//      renaming a torn primary over it would destroy it;
//   3. the new primary is created, written, flushed, synced and closed, and
//      the directory synced again, so that the name is durable too.
// A failed call ends the save where it stands and is logged at level 0
// with its error code; whatever has happened so far leaves the last good
// image under one of the names. On Windows the rename is written through
// and there is no directory to sync.

// The file lock: every save and every check of a file holds it. The cycle
// never takes it. Made at first use and kept for the life of the process.
struct FileLock {
  FileLock() { plat::critical_section_init(storage); }
  alignas(8) unsigned char storage[plat::kCriticalSectionBytes];
};
FileLock& file_lock() {
  static FileLock lock;
  return lock;
}
struct FileSection {
  FileSection() { plat::critical_section_enter(file_lock().storage); }
  ~FileSection() { plat::critical_section_leave(file_lock().storage); }
  FileSection(const FileSection&) = delete;
  FileSection& operator=(const FileSection&) = delete;
};

constexpr char kDirectory[] = ".";

void report(const char* call, const char* name, int code) {
  char text[96];
  const int n = std::snprintf(text, sizeof text, "Retain save: %s of %s failed, error %d", call, name, code);
  if (n > 0) plc::log_text(PLC_LOG_LEVEL_CRITICAL, text, plc::Terminator::kLeftOut);
}

// Step 1: whether the primary is a complete image with this identity, made
// durable; false with *failed set when it could not be told or not synced.
bool primary_is_good(const std::uint8_t* id, std::uint32_t id_length, bool* failed) {
  *failed = false;
  errno = 0;
  plat::File current = plat::file_open(kRetainFile, "rb+");
  if (current == nullptr) {
    if (errno == ENOENT) return false;  // no primary yet
    report("open", kRetainFile, errno);
    *failed = true;
    return false;
  }
  std::uint64_t length = 0;
  bool good = file_crc_passes(current, &length) && identity_matches(current, id, id_length);
  if (good && plat::file_sync(current) != 0) {
    report("sync", kRetainFile, errno);
    *failed = true;
    good = false;
  }
  if (plat::file_close(current) != 0) {
    report("close", kRetainFile, errno);
    *failed = true;
    good = false;
  }
  return good;
}

// Writes one whole image (header, data, CRC); true when it is durable.
bool write_image(const std::uint8_t* image, std::size_t size) {
  const std::uint32_t id_length = get_le32(image + 4);
  FileSection section;
  bool failed = false;
  if (primary_is_good(image + 8, id_length, &failed)) {
    if (plat::file_rename(kRetainFile, kRetainBackupFile) != 0) {
      report("rename", kRetainFile, errno);
      return false;
    }
    if (plat::dir_sync(kDirectory) != 0) {
      report("sync", kDirectory, errno);
      return false;
    }
  } else if (failed) {
    return false;
  }
  plat::File file = plat::file_open(kRetainFile, "wb+");
  if (file == nullptr) {
    const int code = errno;
    plc::print_error("Failed to create retain file : %s\n", kRetainFile);
    report("create", kRetainFile, code);
    return false;
  }
  bool durable = false;
  if (plat::file_write(image, size, file) != size) {
    report("write", kRetainFile, errno);
  } else if (plat::file_flush(file) != 0) {
    report("flush", kRetainFile, errno);
  } else if (plat::file_sync(file) != 0) {
    report("sync", kRetainFile, errno);
  } else {
    durable = true;
  }
  if (plat::file_close(file) != 0) {
    report("close", kRetainFile, errno);
    durable = false;
  }
  if (durable && plat::dir_sync(kDirectory) != 0) {
    report("sync", kDirectory, errno);
    durable = false;
  }
  return durable;
}

// Puts the CRC-32 of everything before it at the image's end.
void seal(std::uint8_t* image, std::size_t size) {
  put_le32(image + size - 4, GenerateCRC32Sum(image, static_cast<std::uint32_t>(size - 4), 0));
}

// ---- The cycle's save ------------------------------------------------------------
//
// Three images of the whole file, so that the cycle, the writer and one
// image waiting between them never share one. The cycle fills `fill` and
// swaps it into `pending` marked fresh; the writer swaps a fresh `pending`
// with its own `writing`. Both swaps are one atomic exchange, so the cycle
// never waits, and an image the writer has not taken yet is replaced by
// the newer one. Only the data part changes; the header is written into
// each image once, at start, and the CRC by the writer.

constexpr int kFresh = 4;
constexpr int kIndex = 3;

struct CycleSaves {
  std::uint8_t* images[3];
  std::uint32_t generation[3];  // which commit each image holds
  std::size_t size;             // bytes of each image, CRC included
  std::uint32_t data_start;
  std::uint32_t data_length;
  bool running;                 // sized at start, until stop; set only while no cycle runs
  bool synchronous;             // no writer thread: the cycle writes its images itself
  bool filling;                 // the cycle: this cycle saves
  int fill;                     // the cycle's image
  int writing;                  // the writer's image
  std::uint32_t next_generation;  // the cycle's commit count
  std::atomic<int> pending;
  std::atomic<std::uint32_t> committed;  // generation last handed over
  std::atomic<std::uint32_t> written;    // generation last written (or failed)
  std::atomic<bool> stopping;
  plat::Handle wake;    // released by each commit and by stop
  plat::Handle thread;  // the writer
  std::atomic<SaveObserver> observer;
};
CycleSaves saves;

void write_and_report(int index) {
  std::uint8_t* image = saves.images[index];
  seal(image, saves.size);
  const bool durable = write_image(image, saves.size);
  if (const SaveObserver observer = saves.observer.load(std::memory_order_acquire)) {
    observer(image, saves.size, durable);
  }
  saves.written.store(saves.generation[index], std::memory_order_release);
}

void write_pending() {
  while ((saves.pending.load(std::memory_order_acquire) & kFresh) != 0) {
    saves.writing = saves.pending.exchange(saves.writing, std::memory_order_acq_rel) & kIndex;
    write_and_report(saves.writing);
  }
}

std::uint32_t writer_main(void*) {
  for (;;) {
    const std::uint32_t woke = plat::wait(saves.wake, plat::kInfinite);
    write_pending();
    if (saves.stopping.load(std::memory_order_acquire)) break;
    if (woke != plat::kWaitObject0) {
      char text[64];
      const int n = std::snprintf(text, sizeof text, "Retain writer: wait failed, error %u",
                                  static_cast<unsigned>(plat::last_error()));
      if (n > 0) plc::log_text(PLC_LOG_LEVEL_CRITICAL, text, plc::Terminator::kLeftOut);
      break;
    }
  }
  write_pending();
  return 0;
}

void free_images() {
  for (std::uint8_t*& image : saves.images) {
    std::free(image);
    image = nullptr;
  }
}

}  // namespace

void start_cycle_saves() {
  stop_cycle_saves();     // a start without a stop
  close_retain_buffer();  // the start-up check is done; a save must be free to rename the file
  if (retain_info.data_length == 0) return;
  saves.size = image_size(retain_info.id_length, retain_info.data_length);
  for (std::uint8_t*& image : saves.images) {
    image = static_cast<std::uint8_t*>(std::calloc(saves.size, 1));
    if (image == nullptr) {
      free_images();
      plc::log_text(PLC_LOG_LEVEL_CRITICAL, "Retain save: out of memory, nothing is saved", plc::Terminator::kLeftOut);
      return;
    }
    write_header(image);
  }
  saves.data_start = retain_info.data_start;
  saves.data_length = retain_info.data_length;
  saves.generation[0] = saves.generation[1] = saves.generation[2] = 0;
  saves.fill = 0;
  saves.writing = 2;
  saves.pending.store(1, std::memory_order_relaxed);
  saves.filling = false;
  saves.next_generation = 0;
  saves.committed.store(0, std::memory_order_relaxed);
  saves.written.store(0, std::memory_order_relaxed);
  saves.stopping.store(false, std::memory_order_relaxed);
  saves.synchronous = false;
  saves.running = true;
  saves.wake = plat::semaphore_create(0, 1);
  saves.thread = saves.wake != nullptr ? plat::thread_create(writer_main, nullptr) : nullptr;
  if (saves.thread == nullptr) {
    // Saving on the cycle thread is slow; saving nothing would lose data.
    char text[96];
    const int n = std::snprintf(text, sizeof text, "Retain writer could not start, error %u: the cycle saves itself",
                                static_cast<unsigned>(plat::last_error()));
    if (n > 0) plc::log_text(PLC_LOG_LEVEL_CRITICAL, text, plc::Terminator::kLeftOut);
    if (saves.wake != nullptr) plat::close(saves.wake);
    saves.wake = nullptr;
    saves.synchronous = true;
  }
}

void stop_cycle_saves() {
  if (!saves.running) return;
  if (saves.thread != nullptr) {
    saves.stopping.store(true, std::memory_order_release);
    plat::semaphore_release(saves.wake);  // fails only when a wake-up is already there
    plat::wait(saves.thread, plat::kInfinite);
    plat::close(saves.thread);
    saves.thread = nullptr;
  }
  if (saves.wake != nullptr) plat::close(saves.wake);
  saves.wake = nullptr;
  free_images();
  saves.running = false;
}

bool begin_cycle_save() {
  if (!saves.running || RetainSaveNeeded() == 0) return false;
  saves.filling = true;
  return true;
}

void copy_into_cycle_save(std::uint32_t offset, std::uint32_t count, const void* bytes) {
  if (!saves.filling || bytes == nullptr) return;
  if (offset > saves.data_length || count > saves.data_length - offset) return;
  std::memcpy(saves.images[saves.fill] + saves.data_start + offset, bytes, count);
}

void commit_cycle_save() {
  if (!saves.filling) return;
  saves.filling = false;
  const std::uint32_t generation = ++saves.next_generation;
  saves.generation[saves.fill] = generation;
  if (saves.synchronous) {
    write_and_report(saves.fill);
    saves.committed.store(generation, std::memory_order_release);
    return;
  }
  saves.committed.store(generation, std::memory_order_release);
  saves.fill = saves.pending.exchange(saves.fill | kFresh, std::memory_order_acq_rel) & kIndex;
  plat::semaphore_release(saves.wake);  // a wake-up already there is enough
}

bool cycle_saves_written() {
  return saves.written.load(std::memory_order_acquire) == saves.committed.load(std::memory_order_acquire);
}

void set_save_observer(SaveObserver observer) { saves.observer.store(observer, std::memory_order_release); }

void reset_retain_store() {
  stop_cycle_saves();
  close_retain_buffer();
  std::free(retain_info.id_bytes);
  retain_info = RetainInfo{};
  std::free(host_image);
  host_image = nullptr;
  host_saving = false;
  last_save = IEC_TIMESPEC{};
}

}  // namespace plc

using namespace plc;

extern "C" {

uint32_t GenerateCRC32Sum(const void* data, uint32_t length, uint32_t previous) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (bytes == nullptr) return previous;  // no bytes: nothing to add
  std::uint32_t reg = ~previous;
  for (uint32_t i = 0; i < length; ++i) reg = (reg >> 8) ^ crc32_table[(reg ^ bytes[i]) & 0xFFu];
  return ~reg;
}

int32_t CheckFileCRC(FILE* file) {
  std::uint64_t ignored;
  return file_crc_passes(file, &ignored) ? 1 : 0;
}

int32_t CheckFilehash(void) {
  if (retain_buffer == nullptr) return 0;
  return identity_matches(retain_buffer, retain_info.id_bytes, retain_info.id_length) ? 1 : 0;
}

void InitRetain(void) {
  std::free(retain_info.id_bytes);  // a second start without clean-up
  std::free(host_image);
  host_image = nullptr;
  host_saving = false;
  retain_info = RetainInfo{};
  retain_info.data_length = static_cast<std::uint32_t>(std::max<int32_t>(GetRetainSize(), 0));

  const char* id = load(PLC_ID);
  if (id != nullptr) {
    const std::size_t pairs = std::strlen(id) / 2;
    retain_info.id_bytes = static_cast<std::uint8_t*>(std::malloc(pairs == 0 ? 1 : pairs));
    if (retain_info.id_bytes == nullptr) {
      plc::log_text(PLC_LOG_LEVEL_CRITICAL, "Retain identity: out of memory", plc::Terminator::kLeftOut);
    } else {
      retain_info.id_length = static_cast<std::uint32_t>(pairs);
      for (std::size_t i = 0; i < pairs; ++i) retain_info.id_bytes[i] = identity_byte(id + 2 * i);
    }
  }
  retain_info.data_start = retain_info.id_length + 8;

  std::uint8_t lengths[8];
  put_le32(lengths, retain_info.data_length);
  put_le32(lengths + 4, retain_info.id_length);
  std::uint32_t crc = GenerateCRC32Sum(lengths, sizeof lengths, 0);
  if (retain_info.id_length != 0) crc = GenerateCRC32Sum(retain_info.id_bytes, retain_info.id_length, crc);
  retain_info.header_checksum = crc;

  if (retain_info.data_length != 0) {
    host_image = static_cast<std::uint8_t*>(
        std::calloc(image_size(retain_info.id_length, retain_info.data_length), 1));
    if (host_image != nullptr) write_header(host_image);
  }
}

void CleanupRetain(void) {
  close_retain_buffer();  // a reading handle left open by a check
  std::free(retain_info.id_bytes);
  retain_info.id_bytes = nullptr;
  retain_info.id_length = 0;
  std::free(host_image);
  host_image = nullptr;
  host_saving = false;
}

// The file is read once, whole: the CRC, the identity and later every
// Remind use those bytes, so a value is never read from a file other than
// the one checked, and a read that fails after the check cannot give a
// mix of file and default values.
int32_t CheckRetainFile(const char* name) {
  FileSection section;  // never a file halfway through a save
  close_retain_buffer();
  if (name == nullptr) return 0;
  retain_buffer = plat::file_open(name, "rb");
  if (retain_buffer == nullptr) return 0;
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (!read_whole(retain_buffer, &bytes, &size)) {
    plc::log_text(PLC_LOG_LEVEL_CRITICAL, "Retain check: out of memory", plc::Terminator::kLeftOut);
  }
  const std::uint32_t id_length = retain_info.id_length;
  const bool good = size >= 8 + std::size_t{id_length} &&
                    GenerateCRC32Sum(bytes, static_cast<std::uint32_t>(size), 0) == kCrcResidue &&
                    get_le32(bytes + 4) == id_length &&
                    (id_length == 0 || std::memcmp(bytes + 8, retain_info.id_bytes, id_length) == 0);
  if (!good) {
    std::free(bytes);
    close_retain_buffer();
    return 0;
  }
  // The data Remind may read: what the file says it holds, but never more
  // than lies between the header and the trailing CRC.
  const std::uint64_t framing = std::uint64_t{retain_info.data_start} + 4;
  const std::uint64_t present = size > framing ? size - framing : 0;
  checked_bytes = bytes;
  file_data_length = static_cast<std::uint32_t>(std::min<std::uint64_t>(get_le32(bytes), present));
  return 1;
}

int32_t CheckRetainBuffer(void) {
  close_retain_buffer();
  if (retain_info.data_length == 0) return 1;
  if (CheckRetainFile(kRetainFile) != 0) return 1;
  if (CheckRetainFile(kRetainBackupFile) != 0) return 1;
  return 0;
}

int32_t RetainSaveNeeded(void) {
  if (retain_info.data_length == 0) return 0;
  IEC_TIMESPEC now;
  PLC_GetTime(&now);
  const IEC_TIMESPEC last{load(last_save.tv_sec), load(last_save.tv_nsec)};
  // Seconds read as unsigned (common/time_value.h): no jump in 2038.
  if (plc::ns_between(now, last) > 1000000000 || ForceSaveRetainReq() != 0) {
    store(last_save.tv_sec, now.tv_sec);
    store(last_save.tv_nsec, now.tv_nsec);
    return 1;
  }
  return 0;
}

// A host's own save: the same image and the same durable writing as the
// cycle's, done on the host's thread in ValidateRetainBuffer.
void InValidateRetainBuffer(void) {
  if (RetainSaveNeeded() == 0) return;
  // A reading handle left by a check: an open file cannot be renamed on
  // every platform.
  close_retain_buffer();
  if (host_image == nullptr) return;
  std::memset(host_image + retain_info.data_start, 0, retain_info.data_length);
  host_saving = true;
}

void Retain(uint32_t offset, uint32_t count, void* bytes) {
  if (!host_saving || bytes == nullptr) return;
  // Bytes beyond the retained data have no place in the file.
  if (offset >= retain_info.data_length) return;
  count = std::min(count, retain_info.data_length - offset);
  std::memcpy(host_image + retain_info.data_start + offset, bytes, count);
}

void ValidateRetainBuffer(void) {
  if (!host_saving) return;
  host_saving = false;
  const std::size_t size = image_size(retain_info.id_length, retain_info.data_length);
  seal(host_image, size);
  write_image(host_image, size);
}

int32_t Remind(uint32_t offset, uint32_t count, void* destination) {
  if (retain_buffer == nullptr || checked_bytes == nullptr || destination == nullptr) return 0;
  // A file written with a shorter data length holds its CRC where the
  // rest of the data would be: never read that as a value.
  if (offset > file_data_length || count > file_data_length - offset) return 0;
  std::memcpy(destination, checked_bytes + retain_info.data_start + offset, count);
  return 1;
}

}  // extern "C"
