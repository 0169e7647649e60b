// The retain file's format, as a pure encode and decode of an image in
// memory: no file, no lock, no state. The store, the durable write and the
// fuzz target all work through it.
//
// An image is the whole file, integers little-endian:
//   offset 0        data length (4): bytes of retained data the writer had
//   offset 4        identity length L (4)
//   offset 8        L identity bytes (PLC_ID's hexadecimal pairs)
//   offset 8 + L    the retained data, each value at its own offset
//   the last 4      CRC-32 of every byte before them
// so a file is 12 + L + data length bytes, and the CRC-32 taken over all of
// it is the residue kCrcResidue.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plc {

// The CRC-32 over a whole file that ends with its own little-endian CRC-32.
inline constexpr std::uint32_t kCrcResidue = 0x2144DF1Cu;

namespace retain {

// The reflected CRC-32 of IEEE 802.3 continued from `previous` (0 starts a
// new one), as GenerateCRC32Sum gives it.
std::uint32_t crc32(const void* bytes, std::size_t length, std::uint32_t previous);

inline void put_le32(std::uint8_t* to, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) to[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint32_t get_le32(const std::uint8_t* from) {
  return std::uint32_t{from[0]} | std::uint32_t{from[1]} << 8 | std::uint32_t{from[2]} << 16 |
         std::uint32_t{from[3]} << 24;
}

struct Identity {
  const std::uint8_t* bytes;  // length bytes, or null when length is 0
  std::uint32_t length;
};

// The identity a PLC_ID text names: strlen/2 bytes (a last unpaired
// character left out), each pair read as "%02X" reads it, 0 when it does
// not convert. identity_length(null) is 0.
std::uint32_t identity_length(const char* text);
void parse_identity(const char* text, std::uint8_t* bytes, std::uint32_t length);

constexpr std::uint32_t data_start(std::uint32_t id_length) { return 8 + id_length; }
constexpr std::size_t image_size(std::uint32_t id_length, std::uint32_t data_length) {
  return std::size_t{12} + id_length + data_length;
}

// The header (data length, identity length, identity) at the image's start.
void encode_header(std::uint8_t* image, std::uint32_t data_length, Identity id);
// The CRC-32 of exactly those header bytes.
std::uint32_t header_checksum(std::uint32_t data_length, Identity id);
// Puts the CRC-32 of everything before it into the image's last 4 bytes.
void seal(std::uint8_t* image, std::size_t size);

// What a file's bytes hold for this identity.
struct Decoded {
  bool valid;                  // the CRC-32 and the identity are right
  std::uint32_t data_start;    // where the data begins in the bytes
  std::uint32_t data_length;   // data bytes a value may be read from: the
                               // stored data length, never past the CRC
};
Decoded decode(const std::uint8_t* bytes, std::size_t size, Identity id);

}  // namespace retain
}  // namespace plc
