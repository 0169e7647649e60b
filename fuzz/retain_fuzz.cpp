// Fuzz target for the retain store's load path: the input is the primary
// retain file. Checked against a model of the format:
//   - CheckRetainBuffer accepts exactly the files whose CRC-32 over the
//     whole file is the residue and whose identity is this one (C0 FF EE);
//   - Remind reads a retained value only when all of it lies within the
//     data the file holds (its stored data length, and never the CRC), and
//     then exactly the file's bytes; otherwise the destination is untouched.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>

#include "include/plcapp.h"
#include "runtime/retain.h"

namespace {

// The retained data of a small application: a DINT, a STRING and a BOOL.
struct Variable {
  std::uint32_t offset;
  std::uint32_t width;
};
constexpr Variable kVariables[] = {{0, 4}, {4, 127}, {131, 1}};
constexpr std::uint8_t kIdentity[] = {0xC0, 0xFF, 0xEE};
constexpr std::uint8_t kUntouched = 0x5A;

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

// Once: a directory of our own and the identity. The checks below do not
// depend on the size of the application's retained data.
void prepare() {
  static bool ready = false;
  if (ready) return;
  ready = true;
  const auto dir = std::filesystem::temp_directory_path() / "plc_retain_fuzz";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  std::atexit([] {
    CheckRetainFile(nullptr);
    std::remove(plc::kRetainFile);
    std::remove(plc::kRetainBackupFile);
  });
  static char id[] = "c0ffee";
  PLC_ID = id;
  InitRetain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  prepare();
  CheckRetainFile(nullptr);  // closes what the last input left open
  std::remove(plc::kRetainBackupFile);
  if (std::FILE* f = std::fopen(plc::kRetainFile, "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  bool accepted = size >= 11 && GenerateCRC32Sum(data, static_cast<std::uint32_t>(size), 0) == plc::kCrcResidue &&
                  le32(data + 4) == sizeof kIdentity && std::memcmp(data + 8, kIdentity, sizeof kIdentity) == 0;
  check(CheckRetainFile(plc::kRetainFile) == (accepted ? 1 : 0), "CheckRetainFile disagrees with the model");

  const std::uint64_t framing = 8 + sizeof kIdentity + 4;
  const std::uint64_t present = size > framing ? size - framing : 0;
  const std::uint64_t available = accepted ? std::min<std::uint64_t>(le32(data), present) : 0;
  for (const Variable& v : kVariables) {
    std::uint8_t value[127];
    std::memset(value, kUntouched, sizeof value);
    const int32_t read = Remind(v.offset, v.width, value);
    const bool expected = accepted && v.offset + v.width <= available;
    check(read == (expected ? 1 : 0), "Remind disagrees with the model");
    if (expected) {
      check(std::memcmp(value, data + 8 + sizeof kIdentity + v.offset, v.width) == 0, "Remind read other bytes");
    } else {
      for (std::uint8_t b : value) check(b == kUntouched, "a refused Remind wrote its destination");
    }
  }
  return 0;
}
