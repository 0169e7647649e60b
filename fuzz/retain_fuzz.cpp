// Fuzz target for the retain format, fed bytes: the pure encode and decode
// of an image in memory (runtime/retain_format.h), with no file and no
// store state. The input gives a PLC_ID text, a primary and a backup file's
// bytes, and values to save; checked against a model of the format:
//   - the identity is strlen/2 bytes of PLC_ID; a pair of hex digits gives
//     its value;
//   - a file decodes as valid exactly when the CRC-32 over all of it is the
//     residue and its identity length and bytes are this identity's; the
//     data a value may be read from starts after the identity and is the
//     stored data length long, never reaching into the trailing CRC;
//   - the store loads the primary when it is valid, else the backup when it
//     is (the choice made from the two decodes);
//   - an image encoded from the values (header, data, seal) decodes as
//     valid with exactly those values, its header checksum is the CRC-32
//     of its header bytes, and one changed byte anywhere in it, or another
//     identity, makes it invalid.
// Input: flags (1), identity text length (1), identity text, share (1),
// then the files' bytes: the first share/255 of the rest are the primary,
// the others the backup. Flags: 1 PLC_ID set, 2 a backup exists, 4 save,
// 8 and 16 seal the primary or backup with its own CRC (so mutations reach
// the identity and length checks).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/retain_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace retain = plc::retain;

constexpr std::uint32_t kDataLength = 132;  // a DINT, a STRING and a BOOL

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "retain fuzz: %s\n", what);
    std::abort();
  }
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
void put_le32(Bytes& to, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) to.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The CRC-32 bit by bit, apart from the table the format uses.
std::uint32_t model_crc(const Bytes& bytes) {
  std::uint32_t reg = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    reg ^= b;
    for (int i = 0; i < 8; ++i) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return ~reg;
}

bool model_valid(const Bytes& f, const Bytes& id) {
  return f.size() >= 8 + id.size() && model_crc(f) == plc::kCrcResidue && le32(f.data() + 4) == id.size() &&
         std::equal(id.begin(), id.end(), f.begin() + 8);
}

// What decode must say of these bytes.
void check_decode(const Bytes& f, const Bytes& id, const retain::Decoded& d) {
  const bool valid = model_valid(f, id);
  check(d.valid == valid, "decode disagrees with the model on validity");
  if (!valid) return;
  check(d.data_start == 8 + id.size(), "the data does not start after the identity");
  const std::uint64_t framing = 8 + id.size() + 4;
  const std::uint64_t present = f.size() > framing ? f.size() - framing : 0;
  check(d.data_length == std::min<std::uint64_t>(le32(f.data()), present),
        "the readable data is not the stored length within the file");
}

retain::Decoded decode(const Bytes& f, const Bytes& id) {
  return retain::decode(f.data(), f.size(), {id.empty() ? nullptr : id.data(), static_cast<std::uint32_t>(id.size())});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t id_text_length = std::min<std::size_t>(data[1], size - 2);
  std::string id_text(reinterpret_cast<const char*>(data + 2), id_text_length);
  id_text = id_text.substr(0, id_text.find('\0'));
  std::size_t at = 2 + id_text_length;
  const std::uint8_t share = at < size ? data[at++] : 0;
  const Bytes rest(data + at, data + size);
  const std::size_t primary_length = rest.size() * share / 255;
  Bytes primary(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(primary_length));
  Bytes backup(rest.begin() + static_cast<std::ptrdiff_t>(primary_length), rest.end());
  const bool has_backup = (flags & 2) != 0;

  // The identity.
  const char* text = (flags & 1) != 0 ? id_text.c_str() : nullptr;
  const std::uint32_t id_length = retain::identity_length(text);
  check(id_length == (text != nullptr ? id_text.size() / 2 : 0), "the identity is not strlen/2 bytes");
  Bytes id(id_length);
  retain::parse_identity(text, id.data(), id_length);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int hi = hex_digit(id_text[2 * i]), lo = hex_digit(id_text[2 * i + 1]);
    if (hi >= 0 && lo >= 0) check(id[i] == hi * 16 + lo, "a hex pair converted to another byte");
  }

  // The files, sealed with their own CRC when asked, and the load's choice.
  auto seal = [](Bytes& f) {
    if (f.size() < 4) return;
    f.resize(f.size() - 4);
    put_le32(f, model_crc(f));
  };
  if ((flags & 8) != 0) seal(primary);
  if ((flags & 16) != 0) seal(backup);
  const retain::Decoded from_primary = decode(primary, id);
  check_decode(primary, id, from_primary);
  const Bytes* loaded = nullptr;
  if (from_primary.valid) {
    loaded = &primary;
  } else if (has_backup) {
    const retain::Decoded from_backup = decode(backup, id);
    check_decode(backup, id, from_backup);
    if (from_backup.valid) loaded = &backup;
  }
  if (loaded != nullptr) {
    check(decode(*loaded, id).valid, "the file chosen does not decode");
  }

  // An image of values taken from the input, encoded as a save writes it.
  if ((flags & 4) != 0) {
    Bytes values(kDataLength, 0);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = rest.empty() ? 0 : rest[(i * 7) % rest.size()];
    const retain::Identity identity{id.empty() ? nullptr : id.data(), id_length};
    Bytes image(retain::image_size(id_length, kDataLength));
    retain::encode_header(image.data(), kDataLength, identity);
    std::copy(values.begin(), values.end(), image.begin() + retain::data_start(id_length));
    retain::seal(image.data(), image.size());

    Bytes expected;
    put_le32(expected, kDataLength);
    put_le32(expected, id_length);
    expected.insert(expected.end(), id.begin(), id.end());
    check(retain::header_checksum(kDataLength, identity) == model_crc(expected), "the header checksum is not the header's CRC");
    expected.insert(expected.end(), values.begin(), values.end());
    put_le32(expected, model_crc(expected));
    check(image == expected, "the encoded image is not header, data and CRC");

    const retain::Decoded d = decode(image, id);
    check(d.valid && d.data_length == kDataLength, "an encoded image does not decode whole");
    check(std::equal(values.begin(), values.end(), image.begin() + d.data_start), "the values do not come back");

    // One changed byte, at a place and by a difference from the input.
    Bytes damaged = image;
    const std::size_t where = (primary_length * 31 + share) % damaged.size();
    damaged[where] = static_cast<std::uint8_t>(damaged[where] ^ (1u + flags % 255u));
    check(!decode(damaged, id).valid, "an image with a changed byte decodes");
    // Another identity: one byte more, or a byte changed.
    Bytes other = id;
    if (other.empty() || (flags & 32) != 0) {
      other.push_back(static_cast<std::uint8_t>(share));
    } else {
      other[share % other.size()] ^= 0x80u;
    }
    check(!decode(image, other).valid, "an image decodes for another identity");
  }
  return 0;
}
