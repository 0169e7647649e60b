// The retain format's encode and decode (see retain_format.h), and the
// CRC-32 table they and GenerateCRC32Sum use.
#include "runtime/retain_format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace plc::retain {
namespace {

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

// One identity byte from the two characters of a pair, as "%02X" reads
// them; the pair is scanned on its own so that the scan cannot run on into
// the next one.
std::uint8_t identity_byte(const char* pair) {
  const char text[3] = {pair[0], pair[1], '\0'};
  unsigned int value = 0;
  std::sscanf(text, "%02X", &value);
  return static_cast<std::uint8_t>(value & 0xFFu);
}

}  // namespace

std::uint32_t crc32(const void* data, std::size_t length, std::uint32_t previous) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (bytes == nullptr) return previous;  // no bytes: nothing to add
  std::uint32_t reg = ~previous;
  for (std::size_t i = 0; i < length; ++i) reg = (reg >> 8) ^ crc32_table[(reg ^ bytes[i]) & 0xFFu];
  return ~reg;
}

std::uint32_t identity_length(const char* text) {
  return text == nullptr ? 0 : static_cast<std::uint32_t>(std::strlen(text) / 2);
}

void parse_identity(const char* text, std::uint8_t* bytes, std::uint32_t length) {
  for (std::uint32_t i = 0; i < length; ++i) bytes[i] = identity_byte(text + 2 * std::size_t{i});
}

void encode_header(std::uint8_t* image, std::uint32_t data_length, Identity id) {
  put_le32(image, data_length);
  put_le32(image + 4, id.length);
  if (id.length != 0) std::memcpy(image + 8, id.bytes, id.length);
}

std::uint32_t header_checksum(std::uint32_t data_length, Identity id) {
  std::uint8_t lengths[8];
  put_le32(lengths, data_length);
  put_le32(lengths + 4, id.length);
  const std::uint32_t crc = crc32(lengths, sizeof lengths, 0);
  return id.length != 0 ? crc32(id.bytes, id.length, crc) : crc;
}

void seal(std::uint8_t* image, std::size_t size) {
  put_le32(image + size - 4, crc32(image, size - 4, 0));
}

Decoded decode(const std::uint8_t* bytes, std::size_t size, Identity id) {
  Decoded d{false, data_start(id.length), 0};
  if (bytes == nullptr || size < std::size_t{8} + id.length) return d;
  if (crc32(bytes, size, 0) != kCrcResidue) return d;
  if (get_le32(bytes + 4) != id.length) return d;
  if (id.length != 0 && std::memcmp(bytes + 8, id.bytes, id.length) != 0) return d;
  d.valid = true;
  // A file written with a shorter data length holds its CRC where the rest
  // of the data would be: that is never data.
  const std::uint64_t framing = std::uint64_t{d.data_start} + 4;
  const std::uint64_t present = size > framing ? size - framing : 0;
  d.data_length = static_cast<std::uint32_t>(std::min<std::uint64_t>(get_le32(bytes), present));
  return d;
}

}  // namespace plc::retain
