// The retain store under faults: the order of file calls that makes a save
// durable, a failure of every file call of a load and a save in turn, a
// crash at every file call of a save (and again in the first save after
// the recovery), a full disk, a host's check while the PLC runs, and that
// the cycle itself never makes a file call. A power-cut model replays the
// calls the interposer recorded and loads every state a POSIX file system
// may leave after a cut at any call (every write not made durable by a
// successful sync lost, or kept, or torn): each loads the newest image that
// was durable at that moment or a newer one. A host's checks race start and
// stop rounds. After each, the next start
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
#include <fstream>
#include <iterator>
#include <map>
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
  friend struct RetainDurabilityPublic;
};
// The fixture's start and save for the helpers outside it.
struct RetainDurabilityPublic {
  static int start_for_model() { return RetainDurability::start(); }
  static void save_for_model(int n) { RetainDurability::save(n); }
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
// failed read of the save's check too);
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
        if (in_save) {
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
    // The first on the primary; once that failed, each on the new file.
    EXPECT_EQ(level0_records_with("write of retain_buffer_file failed, error " + std::to_string(ENOSPC)), 1);
    EXPECT_GE(level0_records_with("write of retain_buffer_file.new failed, error " + std::to_string(ENOSPC)), 2);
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

// ---- A power cut at any call ----------------------------------------------------------
//
// The model of the file system under a power cut, fed with the calls the
// interposer recorded (only those that were made and succeeded change
// anything). Each file has what the disk holds for sure (`durable`: its
// content at its last successful sync) and what reads return (`cached`).
// A failed sync drops the dirty pages (as Linux does after a failed
// write-back): the disk may hold the old content or garbage, and a later
// sync, which finds nothing dirty, makes none of it durable, until the file
// is written anew from its start. Names change in the cache; the disk holds
// the names of the last successful directory sync or any later state of
// them in order (metadata is journalled in order). After a cut, each file
// under a name holds its durable content, or (if it was written since) the
// cache's, or garbage; a torn file is garbage as far as the CRC goes.

constexpr char kNewFile[] = "retain_buffer_file.new";

struct ModelFile {
  Bytes durable;
  Bytes cached;
  bool dirty = false;  // written since its last sync that reached the disk
  bool lost = false;   // a failed sync dropped the pages written before it
};
using Names = std::map<std::string, int>;

struct FsModel {
  std::vector<ModelFile> files;
  Names names;                    // the cache's names
  std::vector<Names> disk_names{Names{}};  // every state since the last directory sync
  std::map<std::uintptr_t, int> streams;

  void lay(const std::string& name, const Bytes& bytes) {
    files.push_back({bytes, bytes});
    names[name] = static_cast<int>(files.size()) - 1;
    disk_names = {names};
  }
  void apply(const FileCall& c) {
    auto stream = [&]() -> ModelFile* {
      const auto at = streams.find(c.file);
      return at != streams.end() ? &files[static_cast<std::size_t>(at->second)] : nullptr;
    };
    if (!c.done) {
      if (c.name == "file_sync") {
        if (ModelFile* f = stream(); f != nullptr && f->dirty) f->lost = true;
      }
      return;
    }
    const std::size_t space = c.what.find(' ');
    const std::string first = c.what.substr(0, space);
    const std::string second = space == std::string::npos ? "" : c.what.substr(space + 1);
    if (c.name == "file_open") {
      if (second == "wb+") {
        const auto at = names.find(first);
        if (at == names.end()) {
          files.push_back({});
          names[first] = static_cast<int>(files.size()) - 1;
          disk_names.push_back(names);
        }
        ModelFile& f = files[static_cast<std::size_t>(names[first])];
        f.cached.clear();
        f.dirty = true;
        f.lost = false;  // every page is new
      }
      const auto at = names.find(first);
      ASSERT_NE(at, names.end()) << "an open of " << first << " that the model has no file for";
      streams[c.file] = at->second;
    } else if (c.name == "file_write") {
      ModelFile* f = stream();
      ASSERT_NE(f, nullptr);
      f->cached.insert(f->cached.end(), c.bytes.begin(), c.bytes.end());
      f->dirty = true;
    } else if (c.name == "file_sync") {
      ModelFile* f = stream();
      ASSERT_NE(f, nullptr);
      if (!f->lost) {
        f->durable = f->cached;
        f->dirty = false;
      }
    } else if (c.name == "file_rename") {
      const auto at = names.find(first);
      ASSERT_NE(at, names.end());
      names[second] = at->second;
      names.erase(first);
      disk_names.push_back(names);
    } else if (c.name == "file_remove") {
      names.erase(first);
      disk_names.push_back(names);
    } else if (c.name == "dir_sync") {
      disk_names = {names};
    }
  }

  // Every pair of (primary, backup) contents a cut now may leave; a
  // missing file is nullopt-like: an empty vector marked absent.
  struct Cut {
    bool has_primary;
    Bytes primary;
    bool has_backup;
    Bytes backup;
    bool operator<(const Cut& o) const {
      return std::tie(has_primary, primary, has_backup, backup) < std::tie(o.has_primary, o.primary, o.has_backup, o.backup);
    }
  };
  std::vector<Bytes> contents(int index) const {
    const ModelFile& f = files[static_cast<std::size_t>(index)];
    std::vector<Bytes> out = {f.durable};
    if (f.dirty) {
      out.push_back(Bytes{});  // torn: fails the CRC as an empty file does
      if (!f.lost) out.push_back(f.cached);
    }
    return out;
  }
  // unsynced_lost: only the states in which every unsynced write is lost.
  std::set<Cut> cuts(bool unsynced_lost) const {
    std::set<Cut> out;
    const std::vector<Names> dirs = unsynced_lost ? std::vector<Names>{disk_names.front()} : disk_names;
    for (const Names& d : dirs) {
      const auto p = d.find(plc::kRetainFile);
      const auto b = d.find(plc::kRetainBackupFile);
      std::vector<Bytes> ps = {Bytes{}}, bs = {Bytes{}};
      if (p != d.end()) ps = unsynced_lost ? std::vector<Bytes>{files[static_cast<std::size_t>(p->second)].durable} : contents(p->second);
      if (b != d.end()) bs = unsynced_lost ? std::vector<Bytes>{files[static_cast<std::size_t>(b->second)].durable} : contents(b->second);
      for (const Bytes& pb : ps) {
        for (const Bytes& bb : bs) {
          // Both names on one file: they hold the same bytes.
          if (p != d.end() && b != d.end() && p->second == b->second && pb != bb) continue;
          out.insert({p != d.end(), pb, b != d.end(), bb});
        }
      }
    }
    return out;
  }
};

// The saves of one run as the writer reported them, and when: the number
// of file calls recorded before each report.
struct SaveReport {
  int image;
  bool durable;
  std::size_t after_calls;
};
std::vector<SaveReport> reports;
const FileFaults* watched_files = nullptr;
std::size_t calls_before_arm = 0;
void record_save(const std::uint8_t* image, std::size_t, bool durable) {
  int n = 0;
  std::memcpy(&n, image + 8, sizeof n);  // the DINT, first in the data
  reports.push_back({n, durable, calls_before_arm + static_cast<std::size_t>(watched_files->calls())});
}

// Loads the files of a cut; which image.
int load_cut(const FsModel::Cut& cut) {
  std::remove(plc::kRetainFile);
  std::remove(plc::kRetainBackupFile);
  std::remove(kNewFile);
  if (cut.has_primary) write_file(plc::kRetainFile, cut.primary);
  if (cut.has_backup) write_file(plc::kRetainBackupFile, cut.backup);
  return RetainDurabilityPublic::start_for_model();
}

Bytes file_bytes(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs saves 7, 8, 9 from the laid-out files, the call `fail_at` of save 7
// failed (0: none); then a power cut after every recorded call, in every
// state the model allows. Each must load an image of the test's, never
// older than the newest one whose save was reported durable before the
// cut (the laid-out newest before any), never the defaults once one was.
// Returns how many states were loaded; *failed_call names the call failed.
int explore(const Start& s, int fail_at, std::string* failed_call, std::string* failures) {
  lay_out(s);
  FsModel model;
  if (s.primary != 0) model.lay(plc::kRetainFile, file_bytes(plc::kRetainFile));
  if (s.backup != 0) model.lay(plc::kRetainBackupFile, file_bytes(plc::kRetainBackupFile));
  std::vector<FileCall> log;
  reports.clear();
  {
    FileFaults files;
    files.skip_syncs_to_disk(true);
    watched_files = &files;
    calls_before_arm = 0;
    plc::set_save_observer(record_save);
    RetainDurabilityPublic::start_for_model();
    files.arm(FileFaults::Mode::kFailOne, fail_at, EIO);
    RetainDurabilityPublic::save_for_model(7);
    *failed_call = files.injected();
    log = files.log();
    calls_before_arm = log.size();
    files.arm(FileFaults::Mode::kCount, 0);
    RetainDurabilityPublic::save_for_model(8);
    RetainDurabilityPublic::save_for_model(9);
    plc::stop_cycle_saves();
    plc::set_save_observer(nullptr);
    const auto rest = files.log();
    log.insert(log.end(), rest.begin(), rest.end());
  }
  int loaded_states = 0;
  std::set<std::pair<int, FsModel::Cut>> seen;  // (newest durable, cut)
  for (std::size_t k = 0; k <= log.size(); ++k) {
    if (k > 0) model.apply(log[k - 1]);
    if (::testing::Test::HasFatalFailure()) return loaded_states;
    int newest_durable = s.newest;
    for (const SaveReport& r : reports) {
      if (r.durable && r.after_calls <= k) newest_durable = std::max(newest_durable, r.image);
    }
    for (bool lost : {true, false}) {
      for (const FsModel::Cut& cut : model.cuts(lost)) {
        if (!seen.insert({newest_durable, cut}).second) continue;
        ++loaded_states;
        const int got = load_cut(cut);
        const bool made = got == kDefaults || got == s.primary || got == s.backup || got == 7 || got == 8 || got == 9;
        if (!made || got < newest_durable) {
          *failures += "cut after call " + std::to_string(k) + (k > 0 ? " (" + entry_text(log[k - 1]) + ")" : "") +
                       (lost ? ", unsynced writes lost" : "") + ": loaded " + std::to_string(got) +
                       ", newest durable " + std::to_string(newest_durable) + "\n";
        }
      }
    }
  }
  return loaded_states;
}

TEST_F(RetainDurability, PowerCutAtAnyCallAfterAFailedCallLoadsTheNewestDurableImage) {
  int states = 0;
  int runs = 0;
  for (const Start& s : kStarts) {
    for (int n = 0;; ++n) {
      std::string failed, failures;
      states += explore(s, n, &failed, &failures);
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_EQ(failures, "") << s.what << ", call " << n << " of save 7 failed (" << failed << ")";
      ++runs;
      if (n > 0 && failed.empty()) break;
    }
  }
  EXPECT_GT(runs, 40);
  std::printf("power-cut model: %d runs, %d distinct states loaded\n", runs, states);
}

// The call number of the `which`-th call named `entry` in a save of image 7
// from these files (counted from 1), found by a run that fails nothing.
int call_number(const Start& s, const std::string& entry, const std::string& what, int which) {
  lay_out(s);
  FileFaults files;
  files.skip_syncs_to_disk(true);
  RetainDurabilityPublic::start_for_model();
  files.arm(FileFaults::Mode::kCount, 0);
  RetainDurabilityPublic::save_for_model(7);
  plc::stop_cycle_saves();
  const auto log = files.log();
  int seen = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].name == entry && (what.empty() || log[i].what == what) && ++seen == which) return static_cast<int>(i) + 1;
  }
  return 0;
}

std::vector<std::string> changes(const std::vector<FileCall>& log) {
  std::vector<std::string> out;
  for (const auto& c : log) {
    if (c.name != "file_read" && c.name != "file_seek") out.push_back(entry_text(c));
  }
  return out;
}

// The new primary's sync fails: the next save writes its image under the
// new name and renames it over the primary once it is durable; the backup,
// the last durable image, is never written over meanwhile. The save after
// that trusts the primary again.
TEST_F(RetainDurability, AfterAFailedSyncTheNextSaveLeavesTheBackupUntilItsImageIsDurable) {
  const Start& s = kStarts[2];  // primary 2, backup 1
  const int sync_call = call_number(s, "file_sync", "", 2);  // the first syncs the checked primary
  ASSERT_GT(sync_call, 0);
  lay_out(s);
  std::vector<FileCall> second;
  {
    FileFaults files;
    files.skip_syncs_to_disk(true);
    ASSERT_EQ(start(), 2);
    files.arm(FileFaults::Mode::kFailOne, sync_call, EIO);
    ResetLogCount();
    save(7);
    ASSERT_EQ(files.injected(), "file_sync");
    EXPECT_EQ(level0_records_with("sync of retain_buffer_file failed, error " + std::to_string(EIO)), 1);
    EXPECT_EQ(file_bytes(plc::kRetainBackupFile), image_file(2)) << "the backup is the last durable image";
    EXPECT_FALSE(plc::retain::primary_trusted());
    files.arm(FileFaults::Mode::kCount, 0);
    save(8);
    EXPECT_TRUE(plc::retain::primary_trusted()) << "a save with every call succeeding";
    second = files.log();
    EXPECT_EQ(file_bytes(plc::kRetainBackupFile), image_file(2)) << "the backup stays until the new image is durable";
    EXPECT_EQ(file_bytes(plc::kRetainFile), image_file(8));
    EXPECT_FALSE(fs::exists(kNewFile)) << "renamed over the primary";
    files.arm(FileFaults::Mode::kCount, 0);
    save(9);
    plc::stop_cycle_saves();
    EXPECT_EQ(file_bytes(plc::kRetainBackupFile), image_file(8)) << "trusted again: the primary moves to the backup";
    EXPECT_EQ(file_bytes(plc::kRetainFile), image_file(9));
  }
  const std::vector<std::string> expected = {
      "file_open retain_buffer_file.new wb+", "file_write", "file_flush", "file_sync", "file_close",
      "file_rename retain_buffer_file.new retain_buffer_file", "dir_sync ."};
  EXPECT_EQ(changes(second), expected);
}

// A read that fails while the save checks the primary is a failure, logged
// at level 0: the save neither renames nor writes over that primary.
TEST_F(RetainDurability, ReadErrorWhileCheckingThePrimaryFailsTheSaveAndKeepsThePrimary) {
  const Start& s = kStarts[2];  // primary 2, backup 1
  const int read_call = call_number(s, "file_read", "", 1);
  ASSERT_GT(read_call, 0);
  lay_out(s);
  std::vector<FileCall> log;
  {
    FileFaults files;
    files.skip_syncs_to_disk(true);
    ASSERT_EQ(start(), 2);
    files.arm(FileFaults::Mode::kFailOne, read_call, EIO);
    ResetLogCount();
    save(7);
    plc::stop_cycle_saves();
    ASSERT_EQ(files.injected(), "file_read");
    EXPECT_FALSE(plc::retain::primary_trusted());
    log = files.log();
  }
  EXPECT_EQ(level0_records_with("read of retain_buffer_file failed, error " + std::to_string(EIO)), 1);
  EXPECT_EQ(changes(log), (std::vector<std::string>{"file_open retain_buffer_file rb+", "file_close"}));
  EXPECT_EQ(file_bytes(plc::kRetainFile), image_file(2));
  EXPECT_EQ(file_bytes(plc::kRetainBackupFile), image_file(1));
  EXPECT_EQ(start(), 2);
}

// ---- A host's checks against start and stop -------------------------------------------

// A host thread checks the files and reads the retained data while another
// starts and stops the PLC in rounds (each start checks, restores and
// starts the writer; each stop saves and frees the identity). Each round
// has an identity of its own, so its start rejects the last round's files
// and keeps the values the round set, which its cycles then save. Every answer
// read whole must be one of the images the rounds saved; nothing crashes,
// and the sanitizers see no race. Bounded in rounds and time.
TEST_F(RetainDurability, HostChecksRacingStartAndStopOnlyEverReadSavedImages) {
  constexpr int kRounds = 60;
  lay_out(kStarts[0]);
  std::atomic<bool> done{false};
  std::atomic<int> answers{0}, bad{0}, highest_seen{0};
  std::atomic<int> highest_saved{0};
  std::string bad_text;
  plctest::SpinLock bad_lock;
  std::thread host([&] {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; !done.load() && std::chrono::steady_clock::now() < until; ++i) {
      const int32_t valid = i % 3 == 2 ? CheckRetainBuffer() : CheckRetainFile(i % 3 == 0 ? plc::kRetainFile : plc::kRetainBackupFile);
      std::uint8_t data[4 + 127 + 1];
      if (valid == 1 && Remind(0, sizeof data, data) == 1) {
        // The whole data in one read: the DINT, "v<n>" and n's parity.
        std::int32_t n;
        std::memcpy(&n, data, 4);
        IEC_STRING text;
        std::memcpy(&text, data + 4, sizeof text);
        const bool ok = n >= 1 && n <= highest_saved.load() && text.len >= 0 &&
                        std::string(reinterpret_cast<const char*>(text.body), static_cast<std::size_t>(text.len)) == label_of(n) &&
                        data[131] == (n & 1);
        if (!ok) {
          ++bad;
          std::lock_guard<plctest::SpinLock> lock(bad_lock);
          if (bad_text.empty()) bad_text = "read " + std::to_string(n) + " with the label " + std::to_string(text.len);
        }
        highest_seen.store(std::max(highest_seen.load(), n));
        ++answers;
      }
      if (i % 8 == 0) CheckRetainFile(nullptr);
    }
  });
  int rounds = 0;
  std::vector<std::string> ids;
  for (int round = 1; round <= kRounds; ++round) ids.push_back(std::to_string(10000000 + round));
  for (int round = 1; round <= kRounds; ++round) {
    highest_saved.store(round);  // before the values can reach a file
    set_image_values(round);
    PLC_ID = ids[static_cast<std::size_t>(round) - 1].data();
    RunningPlc plc(sys_.table());
    ASSERT_TRUE(plc.started);
    std::this_thread::sleep_for(1ms);
    plc.stop();
    ++rounds;
  }
  done.store(true);
  host.join();
  EXPECT_EQ(bad.load(), 0) << bad_text;
  EXPECT_EQ(rounds, kRounds);
  EXPECT_GT(answers.load(), 0) << "the host's checks found a saved image";
  EXPECT_GT(highest_seen.load(), 1) << "the host's checks saw the rounds' images";
  EXPECT_EQ(start(), kRounds) << "the last round's save at stop";
  plc::stop_cycle_saves();
  std::printf("race: %d rounds, %d answers, newest seen %d\n", rounds, answers.load(), highest_seen.load());
}

// ---- Values forced while the cycle saves ---------------------------------------------

// A host forces 2-, 4- and 8-byte retained values back and forth between
// two patterns (through the debugger, as a host does) while every cycle
// saves. The cycle copies them word-wise into its image; every image the
// writer puts on the disk must hold each value whole: its initial value or
// one of the two patterns, never a mix of their bytes.
struct alignas(8) LintCell {
  std::int64_t value;
  std::uint8_t flags;
};
struct alignas(2) IntCell {
  std::int16_t value;
  std::uint8_t flags;
};
LintCell wide;
PLC_DINT_CELL middle;
IntCell narrow;
PLC_BOOL_CELL first;
const PLC_DEBUG_VARIABLE kMixed[] = {{&first, PLC_TYPE_BOOL},
                                     {&wide, PLC_TYPE_LINT},
                                     {&narrow, PLC_TYPE_INT},
                                     {&middle, PLC_TYPE_DINT}};
constexpr std::int64_t kWideA = 0x0102030405060708, kWideB = ~kWideA;
constexpr std::int32_t kMiddleA = 0x11223344, kMiddleB = ~kMiddleA;
constexpr std::int16_t kNarrowA = 0x5566, kNarrowB = ~kNarrowA;
std::atomic<int> images_seen{0}, torn_images{0};
void check_mixed_image(const std::uint8_t* image, std::size_t, bool) {
  const std::uint8_t* data = image + 8;  // no identity
  std::int64_t w;
  std::int16_t n;
  std::int32_t m;
  std::memcpy(&w, data + 1, 8);
  std::memcpy(&n, data + 9, 2);
  std::memcpy(&m, data + 11, 4);
  const bool whole = (w == 0 || w == kWideA || w == kWideB) && (n == 0 || n == kNarrowA || n == kNarrowB) &&
                     (m == 0 || m == kMiddleA || m == kMiddleB);
  ++images_seen;
  if (!whole) ++torn_images;
}

TEST_F(RetainDurability, ValuesForcedWhileTheCycleSavesAreSavedWhole) {
  lay_out(kStarts[0]);
  plc::set_debug_variables({kMixed, 4});
  plc::set_retained_variables({kMixed, 4});
  wide = {};
  middle = {};
  narrow = {};
  first = {};
  images_seen = 0;
  torn_images = 0;
  plc::set_save_observer(check_mixed_image);
  RunningPlc plc(sys_.table());
  ASSERT_TRUE(plc.started);
  int forces = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while ((images_seen.load() < 200 || forces < 2000) && std::chrono::steady_clock::now() < until) {
    const bool a = forces % 2 == 0;
    const std::int64_t w = a ? kWideA : kWideB;
    const std::int32_t m = a ? kMiddleA : kMiddleB;
    const std::int16_t n = a ? kNarrowA : kNarrowB;
    if (suspendDebug(0) == 0) {
      ResetDebugVariables();
      EXPECT_EQ(RegisterDebugVariable(1, const_cast<std::int64_t*>(&w)), 0);
      EXPECT_EQ(RegisterDebugVariable(2, const_cast<std::int16_t*>(&n)), 0);
      EXPECT_EQ(RegisterDebugVariable(3, const_cast<std::int32_t*>(&m)), 0);
      resumeDebug();
      ++forces;
    }
    std::this_thread::yield();  // the cycle and the writer share the machine
  }
  plc.stop();
  plc::set_save_observer(nullptr);
  EXPECT_GE(images_seen.load(), 20) << "the cycle's saves ran while the host forced";
  EXPECT_GT(forces, 100);
  EXPECT_EQ(torn_images.load(), 0) << "of " << images_seen.load() << " images";
  std::printf("forced while saving: %d forces, %d images\n", forces, images_seen.load());
}

}  // namespace
