// The retain store under faults: the order of file calls that makes a save
// durable, a failure of every file call of a load and a save in turn, a
// crash at every file call of a save (and again in the first save after
// the recovery), a full disk, a host's check while the PLC runs, and that
// the cycle itself never makes a file call. After each, the next start
// must load the newest image or the one before it, never a wrong one and
// never the defaults while a good image existed.
//
// Images are told apart by the retained DINT n: the STRING holds "v<n>" and
// the BOOL n's parity, so any loaded state either is one of the images the
// test made or is caught as wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library/cells.h"
#include "debugger/debugger.h"
#include "runtime/retain.h"
#include "tests/file_faults.h"
#include "tests/shipped_app_support.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using plctest::FileCall;
using plctest::FileFaults;

constexpr int kDefaults = -1;  // what loaded() reports for the default values
constexpr int kWrong = -2;     // a state no image of the test holds

PLC_DINT_CELL counter;
PLC_STRING_CELL label;
PLC_BOOL_CELL lamp;
const PLC_DEBUG_VARIABLE kRetained[] = {
    {&counter, PLC_TYPE_DINT}, {&label, PLC_TYPE_STRING}, {&lamp, PLC_TYPE_BOOL}};

std::string label_of(int n) { return "v" + std::to_string(n); }

void set_image_values(int n) {
  counter.value = n;
  std::memset(&label.value, 0, sizeof label.value);
  const std::string text = label_of(n);
  label.value.len = static_cast<std::int8_t>(text.size());
  std::memcpy(label.value.body, text.data(), text.size());
  lamp.value = static_cast<IEC_BOOL>(n & 1);
}
void set_defaults() {
  counter.value = 0;
  std::memset(&label.value, 0, sizeof label.value);
  lamp.value = 0;
}
// Which image the variables hold now.
int loaded() {
  const std::string text(reinterpret_cast<const char*>(label.value.body), static_cast<std::size_t>(label.value.len));
  if (counter.value == 0 && text.empty() && lamp.value == 0) return kDefaults;
  if (text != label_of(counter.value) || lamp.value != (counter.value & 1)) return kWrong;
  return counter.value;
}

// A retain file of image n, as a save writes it (no identity).
Bytes image_file(int n) {
  Bytes f;
  auto le32 = [&f](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le32(4 + 127 + 1);
  le32(0);
  le32(static_cast<std::uint32_t>(n));
  IEC_STRING s{};
  const std::string text = label_of(n);
  s.len = static_cast<std::int8_t>(text.size());
  std::memcpy(s.body, text.data(), text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(&s);
  f.insert(f.end(), p, p + sizeof s);
  f.push_back(static_cast<std::uint8_t>(n & 1));
  le32(GenerateCRC32Sum(f.data(), static_cast<std::uint32_t>(f.size()), 0));
  return f;
}
void write_file(const char* name, const Bytes& bytes) {
  std::FILE* f = std::fopen(name, "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

// The files a sweep starts from, and the image a start loads from them.
struct Start {
  const char* what;
  int primary;       // image n, 0 none
  bool torn;         // the primary cut in half, as a crash leaves it
  int backup;        // image n, 0 none
  int newest;        // what a start loads from these files
};
const Start kStarts[] = {
    {"no files", 0, false, 0, kDefaults},
    {"a primary", 1, false, 0, 1},
    {"a primary and a backup", 2, false, 1, 2},
    {"a torn primary and a backup", 2, true, 1, 1},
};
void lay_out(const Start& s) {
  std::remove(plc::kRetainFile);
  std::remove(plc::kRetainBackupFile);
  if (s.primary != 0) {
    Bytes f = image_file(s.primary);
    if (s.torn) f.resize(f.size() / 2);
    write_file(plc::kRetainFile, f);
  }
  if (s.backup != 0) write_file(plc::kRetainBackupFile, image_file(s.backup));
}

plat::WallClock fake_now{1700000000, 0};
plctest::SpinLock clock_lock;
void fake_clock(plat::WallClock* out) {
  std::lock_guard<plctest::SpinLock> lock(clock_lock);
  *out = fake_now;
}
void advance_ms(int ms) {
  std::lock_guard<plctest::SpinLock> lock(clock_lock);
  const int total = fake_now.millis + ms;
  fake_now.seconds += total / 1000;
  fake_now.millis = static_cast<std::uint16_t>(total % 1000);
}
// A clock that moves on 1.1 s at every reading: every cycle's save is due.
void racing_clock(plat::WallClock* out) {
  advance_ms(1100);
  fake_clock(out);
}

int level0_records_with(const std::string& text) {
  int found = 0;
  const uint32_t count = GetLogCount(PLC_LOG_LEVEL_CRITICAL);
  for (uint32_t i = 0; i < count; ++i) {
    char buffer[256] = {};
    uint32_t tick, sec, nsec;
    const uint32_t n = GetLogMessage(PLC_LOG_LEVEL_CRITICAL, i, buffer, sizeof buffer - 1, &tick, &sec, &nsec);
    if (n != 0 && std::string(buffer, n).find(text) != std::string::npos) ++found;
  }
  return found;
}

class RetainDurability : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("plc_durable_" + std::string(info->name()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    plc::reset_retain_store();
    plc::reset_debugger();
    plc::set_retained_variables({kRetained, 3});
    saved_id_ = PLC_ID;
    PLC_ID = nullptr;
    PLC_shutdown = 0;
    sys_.table().wall_clock = fake_clock;
    ResetLogCount();
  }
  void TearDown() override {
    plc::reset_retain_store();
    plc::reset_debugger();
    PLC_ID = saved_id_;
    PLC_shutdown = 0;
    fs::current_path(home_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // A start as the debugger makes it; which image it loaded.
  static int start() {
    plc::reset_retain_store();
    set_defaults();
    plctest::capture_output();
    __init_debug();
    plctest::captured_output();
    return loaded();
  }
  // A cycle that saves image n, and the wait for the writer.
  static void save(int n) {
    set_image_values(n);
    advance_ms(1500);
    plctest::capture_output();  // "Failed to create retain file" when a fault says so
    __publish_debug();
    const bool written = plctest::wait_for(plc::cycle_saves_written);
    plctest::captured_errors();
    ASSERT_TRUE(written) << "the writer did not finish";
  }

  plctest::SyscallsGuard sys_;
  fs::path home_, dir_;
  char* saved_id_ = nullptr;
};

std::string entry_text(const plctest::FileCall& c) { return c.what.empty() ? c.name : c.name + " " + c.what; }

// ---- Order of calls -------------------------------------------------------------

TEST_F(RetainDurability, SaveIsDurableBeforeItCountsAndNeverRenamesATornPrimary) {
  const std::vector<std::string> create = {"file_open retain_buffer_file wb+", "file_write", "file_flush",
                                           "file_sync", "file_close", "dir_sync ."};
  struct Row {
    const Start* files;
    std::vector<std::string> calls;  // reads and seeks left out
    int backup_after;                // image under the backup name afterwards
  } const rows[] = {
      {&kStarts[0], {"file_open retain_buffer_file rb+"}, 0},
      // A good primary is synced, then moved over the backup, and the move
      // made durable, before the new primary is created.
      {&kStarts[2],
       {"file_open retain_buffer_file rb+", "file_sync", "file_close",
        "file_rename retain_buffer_file retain_buffer_file.bak", "dir_sync ."},
       2},
      // A torn primary is written over: the backup stays the good image.
      {&kStarts[3], {"file_open retain_buffer_file rb+", "file_close"}, 1},
  };
  for (const Row& r : rows) {
    lay_out(*r.files);
    std::vector<FileCall> log;
    {
      FileFaults files;  // installed and removed while no writer runs
      ASSERT_EQ(start(), r.files->newest) << r.files->what;
      files.arm(FileFaults::Mode::kCount, 0);
      save(7);
      plc::stop_cycle_saves();
      log = files.log();
    }
    std::vector<std::string> calls;
    for (const auto& c : log) {
      if (c.name != "file_read" && c.name != "file_seek") calls.push_back(entry_text(c));
    }
    std::vector<std::string> expected = r.calls;
    expected.insert(expected.end(), create.begin(), create.end());
    EXPECT_EQ(calls, expected) << r.files->what;
    EXPECT_EQ(start(), 7) << r.files->what;
    if (r.backup_after != 0) {
      std::remove(plc::kRetainFile);
      EXPECT_EQ(start(), r.backup_after) << r.files->what << ": the backup";
    }
  }
}

// ---- A failure of each file call ----------------------------------------------------

// Every file call of a start's load and of the save after it fails in turn.
// The failed call of a save is logged at level 0 with its error code (a
// failed read or seek of the check just makes the primary count as bad);
// nothing is left open; the next start loads the new image or the newest
// one before it.
TEST_F(RetainDurability, FailingAnyFileCallOfALoadOrASaveLosesNothing) {
  int points = 0;
  for (const Start& s : kStarts) {
    for (int n = 1;; ++n) {
      lay_out(s);
      int first = 0;
      std::string failed;
      int load_calls = 0;
      {
        FileFaults files;
        files.skip_syncs_to_disk(true);
        files.arm(FileFaults::Mode::kFailOne, n, EIO);
        ResetLogCount();
        first = start();
        load_calls = files.calls();
        save(7);
        plc::stop_cycle_saves();
        failed = files.injected();
        EXPECT_EQ(files.open_files(), 0u) << s.what << ", call " << n << " (" << failed << ") failed";
        if (failed.empty()) break;
        ++points;
        const bool in_save = n > load_calls;
        const bool checked = failed != "file_read" && failed != "file_seek";
        if (in_save && checked) {
          EXPECT_GE(level0_records_with("failed, error " + std::to_string(EIO)), 1)
              << s.what << ", call " << n << " (" << failed << ")";
        }
      }
      const std::set<int> from_files = {kDefaults, s.primary, s.backup};
      EXPECT_TRUE(from_files.count(first) != 0 || first == kDefaults)
          << s.what << ", call " << n << " (" << failed << "): the faulty load gave " << first;
      const int next = start();
      EXPECT_TRUE(next == 7 || next == s.newest) << s.what << ", call " << n << " (" << failed << "): loaded " << next;
    }
  }
  EXPECT_GT(points, 40);
  std::printf("fault sweep: %d file calls failed in turn\n", points);
}

// ---- A crash at each file call -------------------------------------------------------

// The process dies at call n of a save: nothing after it happens. Then,
// from what that left, the first save after the recovery dies at call m.
// Each start loads a good image, never the defaults once one existed.
TEST_F(RetainDurability, CrashAtAnyFileCallOfASaveOrOfTheSaveAfterRecoveryLeavesAGoodImage) {
  // Lays out the files, starts and saves 7 dying at call n; whether it died.
  auto crash_once = [](const Start& s, int n) {
    lay_out(s);
    FileFaults files;
    files.skip_syncs_to_disk(true);
    EXPECT_EQ(start(), s.newest) << s.what;
    files.arm(FileFaults::Mode::kDie, n);
    save(7);
    plc::stop_cycle_saves();
    return !files.injected().empty();
  };
  int points = 0;
  for (const Start& s : kStarts) {
    for (int n = 1;; ++n) {
      const bool died = crash_once(s, n);
      const int recovered = start();
      EXPECT_TRUE(recovered == 7 || recovered == s.newest) << s.what << ", died at " << n << ": " << recovered;
      if (!died) break;
      ++points;
      if (s.primary == 0) continue;
      for (int m = 1;; ++m) {
        crash_once(s, n);
        bool died_again = false;
        int first = 0;
        {
          FileFaults files;
          files.skip_syncs_to_disk(true);
          first = start();
          files.arm(FileFaults::Mode::kDie, m);
          save(8);
          plc::stop_cycle_saves();
          died_again = !files.injected().empty();
        }
        const int again = start();
        EXPECT_TRUE(again == 8 || again == first || again == s.newest)
            << s.what << ", died at " << n << " then at " << m << ": loaded " << again << " after " << first;
        EXPECT_NE(again, kDefaults) << s.what << ", died at " << n << " then at " << m;
        if (!died_again) break;
        ++points;
      }
    }
  }
  EXPECT_GT(points, 100);
  std::printf("crash sweep: %d crash points\n", points);
}

// ---- A full disk -------------------------------------------------------------------

TEST_F(RetainDurability, FullDiskIsReportedAndKeepsTheLastGoodImage) {
  lay_out(kStarts[0]);
  {
    FileFaults files;
    start();
    save(3);
    files.arm(FileFaults::Mode::kDiskFull, 1);
    ResetLogCount();
    save(4);
    save(5);
    save(6);
    EXPECT_EQ(files.injected(), "file_write");
    EXPECT_GE(level0_records_with("write of retain_buffer_file failed, error " + std::to_string(ENOSPC)), 3);
    plc::stop_cycle_saves();
  }
  EXPECT_EQ(start(), 3) << "the image before the disk filled";
  save(9);
  EXPECT_EQ(start(), 9) << "saves work again once there is room";
}

// ---- While the PLC runs --------------------------------------------------------------

thread_local bool in_cycle_step = false;
std::atomic<int> cycle_file_calls{0};
plat::Syscalls under_watch;  // the table beneath the watch
void watched_publish() {
  in_cycle_step = true;
  __publish_debug();
  in_cycle_step = false;
}
plat::File watch_open(const char* name, const char* mode) {
  if (in_cycle_step) ++cycle_file_calls;
  return under_watch.file_open(name, mode);
}
std::size_t watch_write(const void* from, std::size_t bytes, plat::File file) {
  if (in_cycle_step) ++cycle_file_calls;
  return under_watch.file_write(from, bytes, file);
}
std::int32_t watch_rename(const char* from, const char* to) {
  if (in_cycle_step) ++cycle_file_calls;
  return under_watch.file_rename(from, to);
}

struct RunningPlc {
  explicit RunningPlc(plat::Syscalls& table) : saved_ticktime(common_ticktime__) {
    table.wall_clock = racing_clock;
    common_ticktime__ = 1000000;
    plctest::capture_output();
    started = startPLC(0, nullptr) == 0;
  }
  ~RunningPlc() { stop(); }
  void stop() {
    if (!started) return;
    started = false;
    stopPLC();
    plctest::captured_output();
    common_ticktime__ = saved_ticktime;
    plctest::clear_application();
  }
  std::uint64_t saved_ticktime;
  bool started = false;
};

int creations(const FileFaults& files) {
  int n = 0;
  for (const auto& c : files.log()) n += c.what == "retain_buffer_file wb+" ? 1 : 0;
  return n;
}

TEST_F(RetainDurability, CycleMakesNoFileCallWhileItsSavesAreWritten) {
  plctest::HooksGuard hooks;
  hooks.hooks().publish_debug = watched_publish;
  FileFaults files;
  under_watch = plat::syscalls();
  sys_.table().file_open = watch_open;
  sys_.table().file_write = watch_write;
  sys_.table().file_rename = watch_rename;
  cycle_file_calls = 0;
  set_image_values(41);
  RunningPlc plc(sys_.table());
  ASSERT_TRUE(plc.started);
  EXPECT_TRUE(plctest::wait_for([&] { return creations(files) >= 5; })) << "the cycle's saves go on";
  plc.stop();
  EXPECT_EQ(cycle_file_calls.load(), 0);
  EXPECT_EQ(start(), 41) << "the save at stop is on the disk";
  plc::stop_cycle_saves();  // before the watch and the interposer go
}

TEST_F(RetainDurability, HostChecksWhileThePlcRunsGetTheirOwnHandleAndAnswer) {
  set_image_values(52);
  lay_out(kStarts[0]);
  RunningPlc plc(sys_.table());
  ASSERT_TRUE(plc.started);
  ASSERT_TRUE(plctest::wait_for([] { return fs::exists(plc::kRetainFile); }));
  int answered = 0;
  for (int i = 0; i < 60; ++i) {
    const char* name = i % 2 == 0 ? plc::kRetainFile : plc::kRetainBackupFile;
    const int32_t result = CheckRetainFile(name);
    if (name == plc::kRetainFile) {
      EXPECT_EQ(result, 1) << "check " << i;
    }
    if (result == 1) {
      std::uint8_t value[4] = {};
      EXPECT_EQ(Remind(0, 4, value), 1);
      EXPECT_EQ(value[0], 52);
      ++answered;
    }
    std::this_thread::sleep_for(200us);
  }
  CheckRetainFile(nullptr);  // lets go of the last file
  plc.stop();
  EXPECT_GE(answered, 30);
  EXPECT_EQ(start(), 52);
  plc::stop_cycle_saves();
}

}  // namespace
