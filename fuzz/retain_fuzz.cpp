// Fuzz target for the retain store: the input gives a PLC_ID text, the
// primary and backup files, and retained values to save. Checked against a
// model of the format and of the save:
//   - InitRetain takes strlen/2 identity bytes from PLC_ID; a pair of hex
//     digits gives its value;
//   - CheckRetainBuffer loads the primary when it is valid (CRC-32 over the
//     whole file is the residue, the identity is this one), else the
//     backup when it is, else reports 0;
//   - Remind reads a retained value only when all of it lies within the
//     data the loaded file holds (its stored data length, and never the
//     CRC), and then exactly that file's bytes; otherwise the destination
//     is untouched;
//   - a host's save (InValidateRetainBuffer, Retain, ValidateRetainBuffer)
//     leaves the new image as the primary, moves a valid primary to the
//     backup and keeps the backup otherwise, and the next load gives back
//     exactly the values saved.
// Input: flags (1), identity text length (1), identity text, share (1),
// then the files' bytes: the first share/255 of the rest are the primary,
// the others the backup. Flags: 1 PLC_ID set, 2 a backup exists, 4 save,
// 8 and 16 seal the primary or backup with its own CRC (so mutations reach
// the identity and length checks).
//
// The target works in a temporary directory of its own, made in
// LLVMFuzzerInitialize, after it has turned the relative paths among its
// arguments (the corpus) into absolute ones, so two instances can run at
// once from any directory.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "library/cells.h"
#include "debugger/debugger.h"
#include "application/plcapp/plcapp_app.h"
#include "platform/platform.h"
#include "runtime/retain.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The retained data of a small application: a DINT, a STRING and a BOOL.
PLC_DINT_CELL counter;
PLC_STRING_CELL label;
PLC_BOOL_CELL lamp;
const PLC_DEBUG_VARIABLE kRetained[] = {
    {&counter, PLC_TYPE_DINT}, {&label, PLC_TYPE_STRING}, {&lamp, PLC_TYPE_BOOL}};
struct Variable {
  std::uint32_t offset;
  std::uint32_t width;
};
constexpr Variable kVariables[] = {{0, 4}, {4, 127}, {131, 1}};
constexpr std::uint32_t kDataLength = 132;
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
void put_le32(Bytes& to, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) to.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid(const Bytes& f, const Bytes& id) {
  return f.size() >= 8 + id.size() && GenerateCRC32Sum(f.data(), static_cast<std::uint32_t>(f.size()), 0) == plc::kCrcResidue &&
         le32(f.data() + 4) == id.size() && std::equal(id.begin(), id.end(), f.begin() + 8);
}

void write_file(const char* name, const Bytes& bytes) {
  if (std::FILE* f = std::fopen(name, "wb")) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}
bool read_file(const char* name, Bytes* bytes) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The durability calls reach the disk in the real store; here they would
// only slow every input down, and what is on the disk is all we look at.
std::int32_t no_file_sync(plat::File) { return 0; }
std::int32_t no_dir_sync(const char*) { return 0; }

std::filesystem::path work_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The corpus and any other relative path, made absolute before we leave
  // the directory they are relative to.
  static std::vector<std::string> absolute;
  absolute.reserve(static_cast<std::size_t>(*argc));
  for (int i = 1; i < *argc; ++i) {
    const char* arg = (*argv)[i];
    std::error_code ec;
    if (arg[0] == '-' || std::filesystem::path(arg).is_absolute() || !std::filesystem::exists(arg, ec)) continue;
    absolute.push_back(std::filesystem::absolute(arg).string());
    (*argv)[i] = absolute.back().data();
  }
  std::random_device entropy;
  work_dir = std::filesystem::temp_directory_path() /
             ("plc_retain_fuzz_" + std::to_string(entropy()) + "_" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(work_dir);
  std::filesystem::current_path(work_dir);
  std::atexit([] {
    CheckRetainFile(nullptr);
    std::error_code ignored;
    std::filesystem::current_path(work_dir.parent_path(), ignored);
    std::filesystem::remove_all(work_dir, ignored);
  });
  plc::set_retained_variables({kRetained, 3});
  plat::syscalls().file_sync = no_file_sync;
  plat::syscalls().dir_sync = no_dir_sync;
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);  // "Retain size" at every start
  return 0;
}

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
  PLC_ID = (flags & 1) != 0 ? id_text.data() : nullptr;
  CheckRetainFile(nullptr);
  InitRetain();
  Bytes id;
  if (PLC_ID != nullptr) {
    for (std::size_t i = 0; i + 1 < id_text.size(); i += 2) {
      const int hi = hex_digit(id_text[i]), lo = hex_digit(id_text[i + 1]);
      id.push_back(hi >= 0 && lo >= 0 ? static_cast<std::uint8_t>(hi * 16 + lo) : 0);
    }
  }

  // The files, sealed with their own CRC when asked.
  auto seal = [](Bytes& f) {
    if (f.size() < 4) return;
    f.resize(f.size() - 4);
    put_le32(f, GenerateCRC32Sum(f.data(), static_cast<std::uint32_t>(f.size()), 0));
  };
  if ((flags & 8) != 0) seal(primary);
  if ((flags & 16) != 0) seal(backup);
  std::remove(plc::kRetainFile);
  std::remove(plc::kRetainBackupFile);
  write_file(plc::kRetainFile, primary);
  if (has_backup) write_file(plc::kRetainBackupFile, backup);

  const Bytes& model_id = id;

  // The load: primary, else backup, else nothing.
  const Bytes* loaded = nullptr;
  bool hex_only = true;
  for (char c : id_text.substr(0, id.size() * 2)) hex_only = hex_only && hex_digit(c) >= 0;
  if (hex_only) {
    if (valid(primary, model_id)) {
      loaded = &primary;
    } else if (has_backup && valid(backup, model_id)) {
      loaded = &backup;
    }
    const int32_t result = CheckRetainBuffer();
    check(result == (loaded != nullptr ? 1 : 0), "CheckRetainBuffer disagrees with the model");
    const std::uint64_t framing = 8 + model_id.size() + 4;
    const std::uint64_t present = loaded != nullptr && loaded->size() > framing ? loaded->size() - framing : 0;
    const std::uint64_t available = loaded != nullptr ? std::min<std::uint64_t>(le32(loaded->data()), present) : 0;
    for (const Variable& v : kVariables) {
      std::uint8_t value[127];
      std::memset(value, kUntouched, sizeof value);
      const int32_t read = Remind(v.offset, v.width, value);
      const bool expected = loaded != nullptr && v.offset + v.width <= available;
      check(read == (expected ? 1 : 0), "Remind disagrees with the model");
      if (expected) {
        check(std::memcmp(value, loaded->data() + 8 + model_id.size() + v.offset, v.width) == 0,
              "Remind read other bytes");
      } else {
        for (std::uint8_t b : value) check(b == kUntouched, "a refused Remind wrote its destination");
      }
    }
  } else {
    CheckRetainBuffer();  // any identity of a non-hex pair: only that nothing breaks
  }

  // A host's save of values taken from the input, forced by the shutdown flag.
  if ((flags & 4) != 0) {
    Bytes values(kDataLength, 0);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = rest.empty() ? 0 : rest[(i * 7) % rest.size()];
    Bytes primary_before, backup_before;
    const bool had_primary = read_file(plc::kRetainFile, &primary_before);
    const bool had_backup = read_file(plc::kRetainBackupFile, &backup_before);
    Bytes header;
    put_le32(header, kDataLength);
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    for (const Variable& v : kVariables) Retain(v.offset, v.width, values.data() + v.offset);
    ValidateRetainBuffer();
    PLC_shutdown = 0;
    Bytes written;
    check(read_file(plc::kRetainFile, &written), "no primary after a save");
    check(written.size() >= 12 + kDataLength, "the saved file is too short");
    const std::uint32_t id_length = le32(written.data() + 4);
    check(id_length == id.size(), "the saved identity length is not strlen(PLC_ID)/2");
    Bytes taken_id(written.begin() + 8, written.begin() + 8 + id_length);
    if (hex_only) check(taken_id == id, "a hex pair of PLC_ID converted to another byte");
    Bytes expected = header;
    put_le32(expected, id_length);
    expected.insert(expected.end(), taken_id.begin(), taken_id.end());
    expected.insert(expected.end(), values.begin(), values.end());
    put_le32(expected, GenerateCRC32Sum(expected.data(), static_cast<std::uint32_t>(expected.size()), 0));
    check(written == expected, "the saved file is not the image of the values");
    Bytes backup_after;
    const bool has_backup_after = read_file(plc::kRetainBackupFile, &backup_after);
    if (had_primary && valid(primary_before, taken_id)) {
      check(has_backup_after && backup_after == primary_before, "a valid primary did not become the backup");
    } else {
      check(has_backup_after == had_backup && (!had_backup || backup_after == backup_before),
            "the backup changed although the primary was not a good image");
    }
    check(CheckRetainBuffer() == 1, "the saved file does not load");
    for (const Variable& v : kVariables) {
      std::uint8_t value[127];
      check(Remind(v.offset, v.width, value) == 1 && std::memcmp(value, values.data() + v.offset, v.width) == 0,
            "the saved values do not come back");
    }
  }
  CheckRetainFile(nullptr);
  CleanupRetain();
  PLC_ID = nullptr;
  return 0;
}
