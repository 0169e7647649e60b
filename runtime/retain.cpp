// The retain store's exported calls and its state: the identity, the
// start-up check and the file it leaves for Remind, the save timing, and a
// host's own save. The format, the durable write, the cycle's images and
// the retained rows are modules of their own (retain.h).
//
//   state               retain_info, the checked file, a host's image
//   identity            InitRetain, CheckFilehash, CleanupRetain
//   loading             CheckRetainFile, CheckRetainBuffer, Remind, load_newest
//   the save timing     RetainSaveNeeded
//   the cycle's save    start_cycle_saves .. commit_cycle_save
//   a host's save       InValidateRetainBuffer, Retain, ValidateRetainBuffer
//
// Every path that opens, closes, reads or changes the store's state holds
// the store's lock (retain::StoreSection), so a host's check on one thread
// and a start or stop on another never meet halfway; the writer thread
// holds it for each write. The cycle never takes it: it reads only the
// retained length and the last save's time, which are relaxed atomics, and
// the images of retain_saves.
#include "runtime/retain.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/relaxed.h"
#include "common/time_value.h"
#include "include/plcapp.h"
#include "platform/platform.h"
#include "runtime/report.h"

namespace plc {
namespace {

using retain::StoreSection;

// ---- State (under the StoreSection) ------------------------------------------------

struct RetainInfo {
  std::uint32_t data_length;      // bytes of retained data; relaxed, the cycle reads it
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

retain::Identity identity() { return {retain_info.id_bytes, retain_info.id_length}; }
std::uint32_t data_length() { return load(retain_info.data_length); }

void close_retain_buffer() {
  if (retain_buffer != nullptr) plat::file_close(retain_buffer);
  retain_buffer = nullptr;
  std::free(checked_bytes);
  checked_bytes = nullptr;
  file_data_length = 0;
}

// Back to no identity and no data; the length through a relaxed store, as
// the cycle may read it.
void clear_info() {
  store(retain_info.data_length, 0u);
  retain_info.id_length = 0;
  retain_info.id_bytes = nullptr;
  retain_info.data_start = 0;
  retain_info.header_checksum = 0;
}

void free_identity() {
  std::free(retain_info.id_bytes);
  retain_info.id_bytes = nullptr;
  retain_info.id_length = 0;
  std::free(host_image);
  host_image = nullptr;
  host_saving = false;
}

void report_check(const char* call, const char* name, int code) {
  char text[96];
  const int n = std::snprintf(text, sizeof text, "Retain check: %s of %s failed, error %d", call,
                              name != nullptr ? name : "(null)", code);
  if (n > 0) plc::log_text(PLC_LOG_LEVEL_CRITICAL, text, plc::Terminator::kLeftOut);
}

// Whether the file's identity length and bytes are these.
bool identity_matches(plat::File file, retain::Identity id) {
  // One seek: it also clears the end-of-file state of an earlier read.
  if (plat::file_seek(file, 4, SEEK_SET) != 0) return false;
  std::uint8_t length[4];
  if (plat::file_read(length, sizeof length, file) != sizeof length) return false;
  if (retain::get_le32(length) != id.length) return false;
  for (std::uint32_t i = 0; i < id.length; ++i) {
    std::uint8_t byte;
    if (plat::file_read(&byte, 1, file) != 1) return false;
    if (byte != id.bytes[i]) return false;
  }
  return true;
}

// The file is read once, whole: the CRC, the identity and later every
// Remind use those bytes, so a value is never read from a file other than
// the one checked, and a read that fails after the check cannot give a
// mix of file and default values. A read error fails the check, logged.
bool check_file(const char* name) {
  close_retain_buffer();
  if (name == nullptr) return false;
  retain_buffer = plat::file_open(name, "rb");
  if (retain_buffer == nullptr) return false;
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  switch (retain::read_to_end(retain_buffer, &bytes, &size)) {
    case retain::ReadResult::kRead:
      break;
    case retain::ReadResult::kFailed:
      report_check("read", name, errno);
      break;
    case retain::ReadResult::kNoMemory:
      report_check("read", name, ENOMEM);
      break;
  }
  const retain::Decoded decoded = retain::decode(bytes, size, identity());
  if (!decoded.valid) {
    std::free(bytes);
    close_retain_buffer();
    return false;
  }
  checked_bytes = bytes;
  file_data_length = decoded.data_length;
  return true;
}

bool check_buffer() {
  close_retain_buffer();
  if (data_length() == 0) return true;
  return check_file(kRetainFile) || check_file(kRetainBackupFile);
}

}  // namespace

// ---- The start's load and the cycle's save --------------------------------------------

bool retain::load_newest(LoadVisitor visit, void* context) {
  StoreSection section;
  if (!check_buffer()) return false;
  if (checked_bytes != nullptr && visit != nullptr) {
    visit(checked_bytes + retain_info.data_start, file_data_length, context);
  }
  return true;
}

void start_cycle_saves() {
  retain::stop_saves();  // a start without a stop; the writer takes the lock
  std::uint8_t* header = nullptr;
  std::size_t header_size = 0;
  std::uint32_t length = 0;
  {
    StoreSection section;
    close_retain_buffer();  // the start-up check is done; a save must be free to rename the file
    length = data_length();
    if (length != 0) {
      header_size = retain::data_start(retain_info.id_length);
      header = static_cast<std::uint8_t*>(std::malloc(header_size));
      if (header != nullptr) retain::encode_header(header, length, identity());
    }
  }
  if (length == 0) return;
  if (header == nullptr) {
    plc::log_text(PLC_LOG_LEVEL_CRITICAL, "Retain save: out of memory, nothing is saved", plc::Terminator::kLeftOut);
    return;
  }
  retain::start_saves(header, header_size, length);
  std::free(header);
}

void stop_cycle_saves() { retain::stop_saves(); }

bool begin_cycle_save() {
  if (!retain::saves_running() || RetainSaveNeeded() == 0) return false;
  return retain::begin_fill() != nullptr;
}

void copy_into_cycle_save(std::uint32_t offset, std::uint32_t count, const void* bytes) {
  std::uint8_t* data = retain::filling();
  const std::uint32_t length = retain::fill_length();
  if (data == nullptr || bytes == nullptr) return;
  if (offset > length || count > length - offset) return;
  std::memcpy(data + offset, bytes, count);
}

void commit_cycle_save() { retain::commit_fill(); }

void reset_retain_store() {
  retain::stop_saves();
  {
    StoreSection section;
    close_retain_buffer();
    free_identity();
    clear_info();
    retain::reset_file_state();
  }
  store(last_save.tv_sec, 0);
  store(last_save.tv_nsec, 0);
}

}  // namespace plc

using namespace plc;

extern "C" {

uint32_t GenerateCRC32Sum(const void* data, uint32_t length, uint32_t previous) {
  return retain::crc32(data, length, previous);
}

// A read error before the end fails the check.
int32_t CheckFileCRC(FILE* file) {
  if (file == nullptr) return 0;
  std::uint32_t crc = 0;
  std::uint8_t chunk[4096];
  for (;;) {
    errno = 0;
    const std::size_t n = plat::file_read(chunk, sizeof chunk, file);
    const int code = errno;
    crc = retain::crc32(chunk, n, crc);
    if (n == sizeof chunk) continue;
    if (code != 0) return 0;
    break;
  }
  return crc == kCrcResidue ? 1 : 0;
}

int32_t CheckFilehash(void) {
  StoreSection section;
  if (retain_buffer == nullptr) return 0;
  return identity_matches(retain_buffer, identity()) ? 1 : 0;
}

void InitRetain(void) {
  StoreSection section;
  free_identity();  // a second start without clean-up
  const std::uint32_t length = static_cast<std::uint32_t>(std::max<int32_t>(GetRetainSize(), 0));
  clear_info();
  store(retain_info.data_length, length);

  const char* id = load(PLC_ID);
  if (id != nullptr) {
    const std::uint32_t pairs = retain::identity_length(id);
    retain_info.id_bytes = static_cast<std::uint8_t*>(std::malloc(pairs == 0 ? 1 : pairs));
    if (retain_info.id_bytes == nullptr) {
      plc::log_text(PLC_LOG_LEVEL_CRITICAL, "Retain identity: out of memory", plc::Terminator::kLeftOut);
    } else {
      retain_info.id_length = pairs;
      retain::parse_identity(id, retain_info.id_bytes, pairs);
    }
  }
  retain_info.data_start = retain::data_start(retain_info.id_length);
  retain_info.header_checksum = retain::header_checksum(length, identity());

  if (length != 0) {
    host_image = static_cast<std::uint8_t*>(std::calloc(retain::image_size(retain_info.id_length, length), 1));
    if (host_image != nullptr) retain::encode_header(host_image, length, identity());
  }
}

void CleanupRetain(void) {
  StoreSection section;
  close_retain_buffer();  // a reading handle left open by a check
  free_identity();
}

int32_t CheckRetainFile(const char* name) {
  StoreSection section;  // never a file halfway through a save, nor a start's state halfway
  return check_file(name) ? 1 : 0;
}

int32_t CheckRetainBuffer(void) {
  StoreSection section;
  return check_buffer() ? 1 : 0;
}

int32_t RetainSaveNeeded(void) {
  if (data_length() == 0) return 0;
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
  StoreSection section;
  // A reading handle left by a check: an open file cannot be renamed on
  // every platform.
  close_retain_buffer();
  if (host_image == nullptr) return;
  std::memset(host_image + retain_info.data_start, 0, data_length());
  host_saving = true;
}

void Retain(uint32_t offset, uint32_t count, void* bytes) {
  StoreSection section;
  if (!host_saving || bytes == nullptr) return;
  // Bytes beyond the retained data have no place in the file.
  const std::uint32_t length = data_length();
  if (offset >= length) return;
  count = std::min(count, length - offset);
  std::memcpy(host_image + retain_info.data_start + offset, bytes, count);
}

void ValidateRetainBuffer(void) {
  StoreSection section;
  if (!host_saving) return;
  host_saving = false;
  const std::size_t size = retain::image_size(retain_info.id_length, data_length());
  retain::seal(host_image, size);
  retain::write_image(host_image, size);
}

int32_t Remind(uint32_t offset, uint32_t count, void* destination) {
  StoreSection section;
  if (retain_buffer == nullptr || checked_bytes == nullptr || destination == nullptr) return 0;
  // A file written with a shorter data length holds its CRC where the
  // rest of the data would be: never read that as a value.
  if (offset > file_data_length || count > file_data_length - offset) return 0;
  std::memcpy(destination, checked_bytes + retain_info.data_start + offset, count);
  return 1;
}

}  // extern "C"
