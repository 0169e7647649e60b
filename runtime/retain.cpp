// The retain store: the retain file, its CRC-32 and identity header, and
// the save timing.
//
//   CRC-32              the table, GenerateCRC32Sum, CheckFileCRC
//   identity            InitRetain, CheckFilehash, CleanupRetain
//   loading             CheckRetainFile, CheckRetainBuffer, Remind
//   saving              RetainSaveNeeded, InValidateRetainBuffer, Retain,
//                       ValidateRetainBuffer
//
// File format, integers little-endian: data length (4), identity length L
// (4), L identity bytes, the retained data, CRC-32 of everything before
// (4). The debugger drives every step: start-up on the starting thread
// before the cycle thread exists, saves on the cycle thread, clean-up after
// it has ended; so the store takes no lock. Every file call goes through
// the platform table.
#include "runtime/retain.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "include/plcapp.h"
#include "platform/platform.h"
#include "runtime/relaxed.h"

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
std::uint32_t retain_crc;    // running CRC-32 of the file being saved
plat::File retain_buffer;    // the open retain file, or null
std::uint32_t file_data_length;  // data bytes Remind may read from the file open for reading
IEC_TIMESPEC last_save;      // moment of the last save decided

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
}

// The header as a save writes it: data length, identity length, identity.
void write_header() {
  std::uint8_t lengths[8];
  put_le32(lengths, retain_info.data_length);
  put_le32(lengths + 4, retain_info.id_length);
  plat::file_write(lengths, sizeof lengths, retain_buffer);
  if (retain_info.id_length != 0) plat::file_write(retain_info.id_bytes, retain_info.id_length, retain_buffer);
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
  std::uint8_t chunk[256];
  for (;;) {
    const std::size_t n = plat::file_read(chunk, sizeof chunk, file);
    if (n == 0) break;
    crc = GenerateCRC32Sum(chunk, static_cast<std::uint32_t>(n), crc);
    *bytes_read += n;
  }
  return crc == kCrcResidue;
}

}  // namespace

void reset_retain_store() {
  close_retain_buffer();
  std::free(retain_info.id_bytes);
  retain_info = RetainInfo{};
  retain_crc = 0;
  file_data_length = 0;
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
  if (plat::file_seek(retain_buffer, 0, SEEK_SET) != 0 || plat::file_seek(retain_buffer, 4, SEEK_SET) != 0) {
    return 0;
  }
  std::uint8_t length[4];
  if (plat::file_read(length, sizeof length, retain_buffer) != sizeof length) return 0;
  if (get_le32(length) != retain_info.id_length) return 0;
  for (std::uint32_t i = 0; i < retain_info.id_length; ++i) {
    std::uint8_t byte;
    if (plat::file_read(&byte, 1, retain_buffer) != 1) return 0;
    if (byte != retain_info.id_bytes[i]) return 0;
  }
  return 1;
}

void InitRetain(void) {
  std::free(retain_info.id_bytes);  // a second start without clean-up
  retain_info = RetainInfo{};
  retain_info.data_length = static_cast<std::uint32_t>(GetRetainSize());

  const char* id = load(PLC_ID);
  if (id != nullptr) {
    const std::size_t pairs = std::strlen(id) / 2;
    retain_info.id_bytes = static_cast<std::uint8_t*>(std::malloc(pairs == 0 ? 1 : pairs));
    if (retain_info.id_bytes == nullptr) {
      LogMessage(0, "Retain identity: out of memory", 30);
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
}

void CleanupRetain(void) {
  close_retain_buffer();  // a reading handle no save replaced
  std::free(retain_info.id_bytes);
  retain_info.id_bytes = nullptr;
  retain_info.id_length = 0;
}

int32_t CheckRetainFile(const char* name) {
  close_retain_buffer();
  if (name == nullptr) return 0;
  retain_buffer = plat::file_open(name, "rb");
  if (retain_buffer == nullptr) return 0;
  std::uint64_t file_length = 0;
  if (file_crc_passes(retain_buffer, &file_length) && CheckFilehash() != 0) {
    std::uint8_t length[4];
    if (plat::file_seek(retain_buffer, 0, SEEK_SET) == 0 &&
        plat::file_read(length, sizeof length, retain_buffer) == sizeof length) {
      // The data Remind may read: what the file says it holds, but never
      // more than lies between the header and the trailing CRC.
      const std::uint64_t framing = std::uint64_t{retain_info.data_start} + 4;
      const std::uint64_t present = file_length > framing ? file_length - framing : 0;
      file_data_length = static_cast<std::uint32_t>(std::min<std::uint64_t>(get_le32(length), present));
      return 1;
    }
  }
  close_retain_buffer();
  return 0;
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
  std::int32_t ds = now.tv_sec - last_save.tv_sec;
  std::int32_t dn = now.tv_nsec - last_save.tv_nsec;
  if (dn < -1000000000 || (ds > 0 && dn < 0)) {
    dn += 1000000000;
    ds -= 1;
  }
  if (dn > 1000000000 || (ds < 0 && dn > 0)) {
    dn -= 1000000000;
    ds += 1;
  }
  const double elapsed = static_cast<double>(ds) + static_cast<double>(dn) * 1e-9;
  if (elapsed > 1.0 || ForceSaveRetainReq() != 0) {
    last_save = now;
    return 1;
  }
  return 0;
}

void InValidateRetainBuffer(void) {
  if (RetainSaveNeeded() == 0) return;
  // The reading handle of the start-up check goes first: an open file
  // cannot be renamed on every platform.
  close_retain_buffer();
  plat::file_rename(kRetainFile, kRetainBackupFile);  // nothing to move before the first save
  retain_crc = retain_info.header_checksum;
  retain_buffer = plat::file_open(kRetainFile, "wb+");
  if (retain_buffer == nullptr) {
    std::fprintf(stderr, "Failed to create retain file : %s\n", kRetainFile);
    return;
  }
  write_header();
}

void Retain(uint32_t offset, uint32_t count, void* bytes) {
  if (retain_buffer == nullptr || bytes == nullptr) return;
  retain_crc = GenerateCRC32Sum(bytes, count, retain_crc);
  plat::file_seek(retain_buffer, static_cast<long>(retain_info.data_start + offset), SEEK_SET);
  plat::file_write(bytes, count, retain_buffer);
}

void ValidateRetainBuffer(void) {
  if (retain_buffer == nullptr) return;
  std::uint8_t crc[4];
  put_le32(crc, retain_crc);
  plat::file_seek(retain_buffer, 0, SEEK_END);
  plat::file_write(crc, sizeof crc, retain_buffer);
  plat::file_flush(retain_buffer);
  close_retain_buffer();
}

int32_t Remind(uint32_t offset, uint32_t count, void* destination) {
  if (retain_buffer == nullptr || destination == nullptr) return 0;
  // A file written with a shorter data length holds its CRC where the
  // rest of the data would be: never read that as a value.
  if (offset > file_data_length || count > file_data_length - offset) return 0;
  if (plat::file_seek(retain_buffer, static_cast<long>(retain_info.data_start + offset), SEEK_SET) != 0) {
    return 0;
  }
  return plat::file_read(destination, count, retain_buffer) == count ? 1 : 0;
}

}  // extern "C"
