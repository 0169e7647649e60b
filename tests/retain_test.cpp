// The retain store: CRC-32, the identity from PLC_ID, the file format, the
// load checks with their fallback to the backup, the save timing, and that
// the shipped application (nothing retained) never touches a file. Non-zero
// retained sizes come from a retained list of the test's own, saved and
// restored by the debugger as in a real run. Each test works in a fresh
// directory of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "library/cells.h"
#include "debugger/debugger.h"
#include "runtime/retain.h"
#include "tests/shipped_app_support.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A missing file and an empty one both come back as an empty vector, so a caller that needs to
// tell them apart has to ask exists().
Bytes read_file(const char* name) {
  Bytes bytes;
  if (std::FILE* f = std::fopen(name, "rb")) {
    std::uint8_t chunk[512];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
  }
  return bytes;
}
// An ASSERT that fails here leaves this helper and not the calling test, which goes on with the
// failure recorded.
void write_file(const char* name, const Bytes& bytes) {
  std::FILE* f = std::fopen(name, "wb");
  ASSERT_NE(f, nullptr);
  // An empty vector may hand out a null data pointer, so the write is skipped. The open alone has
  // already created the file with length zero, which is what the empty-file cases need.
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}
bool exists(const char* name) { return fs::exists(name); }

// Shifting out the low byte first fixes the order whatever the host is: 132 becomes 84 00 00 00 in
// hex.
void put_le32(Bytes& to, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) to.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t crc_of(const Bytes& bytes, std::size_t count) {
  return GenerateCRC32Sum(bytes.data(), static_cast<std::uint32_t>(count), 0);
}
// A retain file as a save writes it.
Bytes retain_file(std::uint32_t data_length, const Bytes& id, const Bytes& data) {
  Bytes f;
  put_le32(f, data_length);
  put_le32(f, static_cast<std::uint32_t>(id.size()));
  f.insert(f.end(), id.begin(), id.end());
  f.insert(f.end(), data.begin(), data.end());
  // The checksum is computed before put_le32 appends anything, so it covers both length words, the
  // identity and the data, but not itself. One identity byte and three data bytes give 4 + 4 + 1 +
  // 3 + 4 = 16 bytes.
  put_le32(f, crc_of(f, f.size()));
  return f;
}

// ---- Retained variables of the test's own -------------------------------------

PLC_DINT_CELL counter;
PLC_STRING_CELL label;
PLC_BOOL_CELL lamp;
// The order here is the order of the values in the file. data_of and kDataLength repeat it by hand
// and must change together with it.
const PLC_DEBUG_VARIABLE kRetained[] = {
    {&counter, PLC_TYPE_DINT}, {&label, PLC_TYPE_STRING}, {&lamp, PLC_TYPE_BOOL}};
// The string counts with its whole 127-byte structure, however short its text is: 4 + 127 + 1 =
// 132.
constexpr std::uint32_t kDataLength = 4 + 127 + 1;

void set_values(IEC_DINT n, const char* text, IEC_BOOL on) {
  counter.value = n;
  // The whole string structure is saved, unused body bytes included. Without the clearing, the
  // tail of a longer earlier text would reach the file and the comparison with data_of would fail.
  std::memset(&label.value, 0, sizeof label.value);
  label.value.len = static_cast<std::int8_t>(std::strlen(text));
  std::memcpy(label.value.body, text, std::strlen(text));
  lamp.value = on;
}
// The retained data of those values, as the file holds it.
Bytes data_of(IEC_DINT n, const char* text, IEC_BOOL on) {
  Bytes d;
  // The cast keeps the two's complement pattern, so -2 is expected as FE FF FF FF.
  put_le32(d, static_cast<std::uint32_t>(n));
  // Zero initialisation gives the same unused body bytes as the memset in set_values. The text
  // must fit the body, since the length is not checked.
  IEC_STRING s{};
  s.len = static_cast<std::int8_t>(std::strlen(text));
  std::memcpy(s.body, text, std::strlen(text));
  const auto* p = reinterpret_cast<const std::uint8_t*>(&s);
  d.insert(d.end(), p, p + sizeof s);
  d.push_back(on);
  return d;
}
// The text is cut by the stored length and not at a terminator, so a wrongly restored length shows
// up as well as wrong characters.
std::string label_text() { return std::string(reinterpret_cast<const char*>(label.value.body), label.value.len); }

// ---- Recorded file calls --------------------------------------------------------

int creations = 0;  // "wb+" opens
int file_calls = 0; // any file call at all
int refuse_creation = 0;
// Stands in for the table's file_open, counts, and passes the call on to the real one. Only "wb+"
// opens can be refused; reading goes on working while creation fails.
plat::File counting_open(const char* name, const char* mode) {
  ++file_calls;
  if (std::strcmp(mode, "wb+") == 0) {
    // Counted before the refusal, so creations tells how many saves were attempted, not how many
    // succeeded.
    ++creations;
    if (refuse_creation != 0) return nullptr;
  }
  return plat::native_syscalls().file_open(name, mode);
}

plat::WallClock fake_now{0, 0};
void fake_clock(plat::WallClock* out) { *out = fake_now; }
// Carries whole seconds out of the milliseconds: at 600 ms, a step of 1500 gives 2100, so the
// seconds grow by 2 and 100 ms stay. Meant for steps forward; tests that set the clock back change
// the seconds directly.
void advance_ms(int ms) {
  const int total = fake_now.millis + ms;
  fake_now.seconds += total / 1000;
  fake_now.millis = static_cast<std::uint16_t>(total % 1000);
}

// Gives each test an empty current directory, a reset store and debugger, a null PLC_ID and a
// clock that stands still until the test moves it. A test that retains something calls
// retain_test_variables first, then start_debugger, because the store is sized at that start, and
// then cycle for each scan.
class RetainStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home_ = fs::current_path();
    // The test name and the clock count together keep repeated runs of one test from meeting each
    // other's leftovers.
    dir_ = fs::temp_directory_path() /
           ("plc_retain_" + std::string(info->name()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    // The retain files are opened by relative names, so changing the current directory is what
    // keeps them inside the test's own one.
    fs::current_path(dir_);
    plc::reset_retain_store();
    plc::reset_debugger();
    saved_id_ = PLC_ID;
    PLC_ID = nullptr;
    PLC_shutdown = 0;
    creations = file_calls = refuse_creation = 0;
    sys_.table().file_open = counting_open;
    sys_.table().wall_clock = fake_clock;
    // Any fixed start will do for most tests, as they depend on the differences between times; the
    // 2038 test sets its own.
    fake_now = {1700000000, 0};
    set_values(0, "", 0);
  }
  void TearDown() override {
    plc::reset_retain_store();
    plc::reset_debugger();
    PLC_ID = saved_id_;
    PLC_shutdown = 0;
    // Leaves the directory before deleting it, since some platforms refuse to remove the current
    // one. The error_code overload keeps a failed removal from throwing.
    fs::current_path(home_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // The count is given by hand and must follow the length of kRetained.
  static void retain_test_variables() { plc::set_retained_variables({kRetained, 3}); }
  // The debugger's start: sizes the store, checks the files, restores.
  // Returns whether the notice of invalid retained data was logged.
  static bool start_debugger() {
    // The notice is detected by the growth of the warning count, and the newest entry, at after -
    // 1, must then be exactly that text.
    const std::uint32_t before = GetLogCount(PLC_LOG_LEVEL_WARNING);
    plctest::capture_output();
    __init_debug();
    plctest::captured_output();
    const std::uint32_t after = GetLogCount(PLC_LOG_LEVEL_WARNING);
    if (after == before) return false;
    char text[64] = {};
    uint32_t tick, sec, nsec;
    // 38 is the 37 characters of the message plus its terminating zero, which the comparison below
    // includes.
    EXPECT_EQ(GetLogMessage(PLC_LOG_LEVEL_WARNING, after - 1, text, sizeof text, &tick, &sec, &nsec), 38u);
    EXPECT_EQ(std::memcmp(text, "RETAIN memory invalid - defaults used\0", 38), 0);
    return true;
  }
  // One cycle, then until the store's writer has put its save on the disk.
  static void cycle() {
    __publish_debug();
    // The save is put on the disk by a separate writer, so a test that read the file straight
    // after the cycle could see it missing or incomplete.
    ASSERT_TRUE(plctest::wait_for(plc::cycle_saves_written)) << "the writer did not finish the save";
  }

  plctest::SyscallsGuard sys_;
  fs::path home_, dir_;
  char* saved_id_ = nullptr;
};

// ---- CRC-32 -------------------------------------------------------------------------

TEST_F(RetainStore, Crc32IsTheReflectedIeeeChecksumContinuedAcrossCalls) {
  struct Row {
    const char* text;
    std::uint32_t crc;
  } const rows[] = {{"", 0x00000000u}, {"a", 0xE8B7BE43u}, {"123456789", 0xCBF43926u},
                    {"The quick brown fox jumps over the lazy dog", 0x414FA339u}};
  for (const Row& r : rows) {
    const auto n = static_cast<std::uint32_t>(std::strlen(r.text));
    EXPECT_EQ(GenerateCRC32Sum(r.text, n, 0), r.crc) << r.text;
    // Both ends are included, so an empty first piece and an empty second piece are tried too. The
    // result of the first piece is the start value of the second, which is why a fresh calculation
    // starts from 0.
    for (std::uint32_t split = 0; split <= n; ++split) {
      const std::uint32_t first = GenerateCRC32Sum(r.text, split, 0);
      EXPECT_EQ(GenerateCRC32Sum(r.text + split, n - split, first), r.crc) << r.text << " split " << split;
    }
  }
}

TEST_F(RetainStore, FileCheckAcceptsOnlyBytesEndingWithTheirOwnCrc) {
  const Bytes valid = retain_file(3, {0xAB}, {1, 2, 3});
  Bytes flipped = valid;
  // Index 9 is the first data byte, after 8 bytes of lengths and 1 of identity; it turns from 0x01
  // into 0x11 while the stored checksum stays.
  flipped[9] ^= 0x10;
  Bytes prefixed = {0xFF, 0xEE};
  prefixed.insert(prefixed.end(), valid.begin(), valid.end());
  struct Row {
    const char* what;
    Bytes bytes;
    long start;  // position the check starts from
    int32_t expected;
  } const rows[] = {{"valid", valid, 0, 1},          {"one flipped bit", flipped, 0, 0},
                    {"empty", {}, 0, 0},             {"three bytes", {1, 2, 3}, 0, 0},
                    {"from the position", prefixed, 2, 1}, {"prefix included", prefixed, 0, 0}};
  for (const Row& r : rows) {
    write_file("crc_case", r.bytes);
    std::FILE* f = std::fopen("crc_case", "rb");
    ASSERT_NE(f, nullptr);
    // The check runs from the current position to the end. With the two extra bytes in front,
    // starting at 2 sees a valid file, while starting at 0 takes them into the checksum and fails.
    std::fseek(f, r.start, SEEK_SET);
    EXPECT_EQ(CheckFileCRC(f), r.expected) << r.what;
    std::fclose(f);
  }
  EXPECT_EQ(CheckFileCRC(nullptr), 0);
}

// ---- Identity and file format ---------------------------------------------------------

TEST_F(RetainStore, SaveWritesHeaderIdentityDataAndCrc) {
  struct Row {
    const char* id;  // PLC_ID, or null
    Bytes identity;
  } const rows[] = {
      {nullptr, {}},
      {"", {}},
      {"A", {}},                                         // a last unpaired character is ignored
      {"0a1B", {0x0A, 0x1B}},                            // lower case converts too
      {"C0FFEE7", {0xC0, 0xFF, 0xEE}},
      {"zz1 ", {0x00, 0x01}},                            // a pair that does not convert gives 0
      {" 123", {0x01, 0x23}},                            // each pair is read on its own
      {"00112233445566778899AABBCCDDEEFF",
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
  };
  retain_test_variables();
  for (const Row& r : rows) {
    plc::reset_retain_store();
    // A file left by the previous row would be found by the next start, so both names are cleared
    // before it.
    std::remove(plc::kRetainFile);
    std::remove(plc::kRetainBackupFile);
    PLC_ID = const_cast<char*>(r.id);
    start_debugger();
    // Set after the start, so that loading cannot overwrite the values this row expects to see
    // saved.
    set_values(-2, "retained", 1);
    cycle();  // the first cycle after load saves
    const Bytes file = read_file(plc::kRetainFile);
    const Bytes expected = retain_file(kDataLength, r.identity, data_of(-2, "retained", 1));
    EXPECT_EQ(file, expected) << (r.id ? r.id : "(null)");
    // The 12 is two length words and the checksum. For the 16-byte identity the file has 12 + 16 +
    // 132 = 160 bytes.
    EXPECT_EQ(file.size(), 12 + r.identity.size() + kDataLength);
    EXPECT_EQ(CheckRetainFile(plc::kRetainFile), 1) << "the file reads back";
    CleanupRetain();
  }
}

// ---- Loading ----------------------------------------------------------------------------

TEST_F(RetainStore, LoadUsesTheFirstValidFileElseDefaults) {
  const Bytes id = {0xC0, 0xFF, 0xEE};
  const Bytes a = retain_file(kDataLength, id, data_of(11, "primary", 1));
  const Bytes b = retain_file(kDataLength, id, data_of(22, "backup", 0));
  Bytes a_flipped = a;
  // With a 3-byte identity the data starts at 11 and the label at 15, so byte 20 is the fifth
  // character of "primary". The lengths and identity stay right and the checksum alone gives the
  // damage away.
  a_flipped[20] ^= 0x01;
  Bytes b_flipped = b;
  // The last byte belongs to the stored checksum, so here the contents are intact and the checksum
  // is wrong.
  b_flipped[b.size() - 1] ^= 0x80;
  // This file and the next two carry correct checksums, so their rejection rests on the identity
  // alone. The longer one begins with the right three bytes, which shows that the length is
  // compared as well.
  const Bytes other_id = retain_file(kDataLength, {0xC0, 0xFF, 0xEF}, data_of(33, "other", 1));
  const Bytes longer_id = retain_file(kDataLength, {0xC0, 0xFF, 0xEE, 0x00}, data_of(33, "other", 1));
  const Bytes no_id = retain_file(kDataLength, {}, data_of(33, "other", 1));
  // Holds the counter and nothing else: its data length of 4 is less than the 132 of the retained
  // list.
  const Bytes shorter_data = retain_file(4, id, {44, 0, 0, 0});
  // Equal in content to empty_file and told apart by address: a row pointing here gets no file
  // written, while empty_file produces one of zero length.
  const Bytes none;  // no file
  const Bytes empty_file;
  const Bytes seven_bytes = {1, 2, 3, 4, 5, 6, 7};
  struct Row {
    const char* what;
    const Bytes* primary;
    const Bytes* backup;
    bool valid;
    IEC_DINT counter;
    const char* label;
  } const rows[] = {
      {"valid primary", &a, &b, true, 11, "primary"},
      {"primary with a flipped byte", &a_flipped, &b, true, 22, "backup"},
      {"no primary", &none, &b, true, 22, "backup"},
      {"both damaged", &a_flipped, &b_flipped, false, 0, ""},
      {"other identity bytes", &other_id, &none, false, 0, ""},
      {"longer identity", &longer_id, &none, false, 0, ""},
      {"no identity", &no_id, &none, false, 0, ""},
      {"empty file", &empty_file, &none, false, 0, ""},
      {"seven bytes", &seven_bytes, &none, false, 0, ""},
      {"no file at all", &none, &none, false, 0, ""},
      // Accepted; only what the file holds is taken, the rest keeps its default.
      {"shorter data", &shorter_data, &none, true, 44, ""},
  };
  // Lower case on purpose: it converts to the same bytes C0 FF EE that the files carry.
  PLC_ID = const_cast<char*>("c0ffee");
  retain_test_variables();
  for (const Row& r : rows) {
    plc::reset_retain_store();
    std::remove(plc::kRetainFile);
    std::remove(plc::kRetainBackupFile);
    if (r.primary != &none) write_file(plc::kRetainFile, *r.primary);
    if (r.backup != &none) write_file(plc::kRetainBackupFile, *r.backup);
    // Puts the defaults in place before loading, so 0 and an empty label afterwards mean that
    // nothing was restored.
    set_values(0, "", 0);
    EXPECT_EQ(start_debugger(), !r.valid) << r.what << ": the notice";
    EXPECT_EQ(counter.value, r.counter) << r.what;
    EXPECT_EQ(label_text(), r.label) << r.what;
    CleanupRetain();
  }
}

// ---- Saving -------------------------------------------------------------------------------

TEST_F(RetainStore, SavesInTheFirstCycleThenWhenMoreThanOneSecondHasPassed) {
  retain_test_variables();
  start_debugger();
  std::vector<int> saved_in;
  for (int c = 0; c <= 110; ++c) {
    const int before = creations;
    cycle();
    if (creations != before) saved_in.push_back(c);
    // The clock moves after the cycle, so cycle c runs at c * 20 ms. Cycle 51 is at 1020 ms, the
    // first beyond a second, and the next save falls 51 cycles later, at 102.
    advance_ms(20);
  }
  // Cycle 50 is exactly 1.0 s after cycle 0: not enough.
  EXPECT_EQ(saved_in, (std::vector<int>{0, 51, 102}));
}

TEST_F(RetainStore, ClockSetBackDelaysPeriodicSavesButNotTheFinalOne) {
  retain_test_variables();
  start_debugger();
  cycle();
  ASSERT_EQ(creations, 1);
  const plat::WallClock saved_at = fake_now;
  // The five cycles below run at 5, 4, 3, 2 and 1 seconds before the last save, and none of them
  // may save.
  fake_now.seconds -= 5;
  for (int i = 0; i < 5; ++i) {
    cycle();
    advance_ms(1000);
  }
  fake_now = saved_at;
  advance_ms(1000);
  cycle();
  EXPECT_EQ(creations, 1) << "exactly one second after the last save";
  advance_ms(20);
  cycle();
  EXPECT_EQ(creations, 2);
  // Far before the last save, where a periodic save would be held back; the shutdown flag must
  // force one regardless.
  fake_now.seconds -= 100;
  PLC_shutdown = 1;  // the final cycle
  cycle();
  EXPECT_EQ(creations, 3);
}

// The clock's seconds are signed 32-bit: on 2038-01-19 they jump from
// 2^31 - 1 to -2^31. The throttle reads them as unsigned, so the second
// that passes there is one second, not minus 136 years.
TEST_F(RetainStore, SaveThrottleCountsTheSecondsAcrossThe2038Wrap) {
  retain_test_variables();
  start_debugger();
  // Takes the seconds as unsigned so that the values on both sides of the wrap can be written in
  // order; the cast makes 0x80000000 the most negative signed value.
  const auto at = [](std::uint32_t seconds, std::uint16_t millis) {
    return plat::WallClock{static_cast<std::int32_t>(seconds), millis};
  };
  fake_now = at(0x7FFFFFFFu, 500);
  cycle();
  ASSERT_EQ(creations, 1);
  fake_now = at(0x80000000u, 400);  // 0.9 s later, the field now negative
  cycle();
  EXPECT_EQ(creations, 1) << "less than a second since the save";
  fake_now = at(0x80000000u, 600);  // 1.1 s after the save
  cycle();
  EXPECT_EQ(creations, 2) << "more than a second since the save";
  fake_now = at(0x80000001u, 600);  // exactly one second later
  cycle();
  EXPECT_EQ(creations, 2);
  // One millisecond past the full second is enough: the limit itself is excluded, and the
  // milliseconds take part in the comparison.
  fake_now = at(0x80000001u, 601);
  cycle();
  EXPECT_EQ(creations, 3);
}

TEST_F(RetainStore, EachSaveMovesThePreviousFileToTheBackup) {
  PLC_ID = const_cast<char*>("0102");
  retain_test_variables();
  start_debugger();
  set_values(1, "first", 0);
  cycle();
  const Bytes first = read_file(plc::kRetainFile);
  advance_ms(1500);
  set_values(2, "second", 1);
  cycle();
  // The backup is the earlier primary byte for byte, with its own identity and checksum, so it can
  // be loaded by the same checks.
  EXPECT_EQ(read_file(plc::kRetainBackupFile), first);
  EXPECT_EQ(read_file(plc::kRetainFile), retain_file(kDataLength, {1, 2}, data_of(2, "second", 1)));
  advance_ms(1500);
  set_values(3, "third", 1);
  cycle();
  // One generation is kept: the third save replaces the first file in the backup with the second.
  EXPECT_EQ(read_file(plc::kRetainBackupFile), retain_file(kDataLength, {1, 2}, data_of(2, "second", 1)));
}

TEST_F(RetainStore, PrimaryThatCannotBeCreatedIsReportedAndSkipped) {
  retain_test_variables();
  start_debugger();
  set_values(5, "kept", 1);
  cycle();
  const Bytes first = read_file(plc::kRetainFile);
  ASSERT_FALSE(first.empty());

  refuse_creation = 1;
  advance_ms(1500);
  plctest::capture_output();
  cycle();
  EXPECT_EQ(plctest::captured_errors(), "Failed to create retain file : retain_buffer_file\n");
  // The old primary is moved to the backup before the new one is created, so a refused creation
  // leaves no primary, and the backup is then the sole copy of the values.
  EXPECT_FALSE(exists(plc::kRetainFile));
  EXPECT_EQ(read_file(plc::kRetainBackupFile), first) << "the previous file is the backup";
  EXPECT_EQ(Remind(0, 4, &counter.value), 0) << "no file open";

  refuse_creation = 0;
  // The failed attempt counts for the timing too: 500 ms after it no new one is made, and the
  // further 600 ms bring the distance to 1100 ms, past the limit.
  advance_ms(500);
  cycle();
  EXPECT_FALSE(exists(plc::kRetainFile)) << "the next attempt waits for the next due save";
  advance_ms(600);
  set_values(6, "again", 0);
  cycle();
  EXPECT_EQ(read_file(plc::kRetainFile), retain_file(kDataLength, {}, data_of(6, "again", 0)));
}

TEST_F(RetainStore, RetainedValuesSurviveARestartOfThePlc) {
  retain_test_variables();
  // The PLC runs its own cycles here, and the fixture's clock would stand still during them.
  sys_.table().wall_clock = plat::native_syscalls().wall_clock;
  const uint64_t saved_ticktime = common_ticktime__;
  common_ticktime__ = 2000000;
  // No file exists yet, so this first start leaves the values alone, and they are what the save at
  // the stop must hold.
  set_values(77, "at stop", 1);
  plctest::capture_output();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_NE(stopPLC(), 0);
  plctest::captured_output();
  EXPECT_EQ(read_file(plc::kRetainFile), retain_file(kDataLength, {}, data_of(77, "at stop", 1)));

  // Clears the variables between the runs, so 77 and "at stop" can come back only from the file.
  set_values(0, "", 0);
  plctest::capture_output();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_EQ(counter.value, 77);
  EXPECT_EQ(label_text(), "at stop");
  EXPECT_NE(stopPLC(), 0);
  plctest::captured_output();
  common_ticktime__ = saved_ticktime;
  plctest::clear_application();
}

// ---- Nothing retained -------------------------------------------------------------------

int any_file_call() { return ++file_calls; }

TEST_F(RetainStore, ApplicationThatRetainsNothingNeverTouchesAFile) {
  auto& t = sys_.table();
  // These replacements count the call and report failure without touching the disk. The test never
  // calls retain_test_variables, so the application's own list, which is empty, is in force.
  t.file_open = [](const char*, const char*) -> plat::File { any_file_call(); return nullptr; };
  t.file_read = [](void*, std::size_t, plat::File) -> std::size_t { return any_file_call(), 0; };
  t.file_write = [](const void*, std::size_t, plat::File) -> std::size_t { return any_file_call(), 0; };
  t.file_seek = [](plat::File, long, int) -> std::int32_t { return any_file_call(), -1; };
  t.file_flush = [](plat::File) -> std::int32_t { return any_file_call(), -1; };
  t.file_close = [](plat::File) -> std::int32_t { return any_file_call(), -1; };
  t.file_rename = [](const char*, const char*) -> std::int32_t { return any_file_call(), -1; };
  t.file_remove = [](const char*) -> std::int32_t { return any_file_call(), -1; };
  t.wall_clock = plat::native_syscalls().wall_clock;

  const uint64_t saved_ticktime = common_ticktime__;
  common_ticktime__ = 2000000;
  const uint32_t notices = GetLogCount(PLC_LOG_LEVEL_WARNING);
  plctest::capture_output();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  // Waits for five ticks, so that ordinary cycles are covered as well as the start and the stop.
  // The unsigned difference stays right if the tick counter wraps.
  const uint32_t first = plc::load(__tick);
  while (plc::load(__tick) - first < 5) std::this_thread::sleep_for(1ms);
  EXPECT_NE(stopPLC(), 0);  // the final cycle forces a save if anything is retained
  const std::string out = plctest::captured_output();
  EXPECT_NE(out.find("Retain size 0 \n"), std::string::npos);
  EXPECT_EQ(GetLogCount(PLC_LOG_LEVEL_WARNING), notices) << "no retained data: nothing invalid";

  // With nothing retained the buffer check succeeds, and no save is needed even with the shutdown
  // flag set. The calls are made directly, after the PLC has stopped, so that the count below
  // covers them too.
  EXPECT_EQ(CheckRetainBuffer(), 1);
  PLC_shutdown = 1;
  EXPECT_EQ(RetainSaveNeeded(), 0);
  InValidateRetainBuffer();
  ValidateRetainBuffer();
  EXPECT_EQ(file_calls, 0);
  // Looks at the directory itself, which would also show a file created without going through the
  // replaced calls.
  EXPECT_TRUE(fs::is_empty(fs::current_path()));
  common_ticktime__ = saved_ticktime;
  plctest::clear_application();
}

}  // namespace
