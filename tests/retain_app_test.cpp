// The retained test application end to end, as a host runs it: the library
// plcapp_retain_test is loaded at run time and started at a 1 ms tick in a
// directory of the test's own. Its program changes a retained DINT, STRING
// and BOOL in every cycle (fixtures/retain/retain_program.h), so the real cycle's
// save path runs: saves while running, the save at stop on the disk before
// stopPLC returns, the values back after a restart, a host's checks of the
// files while it runs. The soak repeats start and stop with a debugger
// client, a Python host thread and a log reader busy in every round;
// PLC_SOAK_ROUNDS sets the number of rounds (100 by default; the long form
// is 1000, see README).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/library_loader.h"
#include "tests/fixtures/retain/retain_program.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string library_path() {
  const std::string shipped = host::default_library_path();
  return shipped.substr(0, shipped.find_last_of("\\/") + 1) + PLC_RETAIN_LIBRARY;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <class T>
T relaxed(T& object) {
  return std::atomic_ref<T>(object).load(std::memory_order_relaxed);
}

// The exported calls the tests use, found by name as any host finds them.
struct Plc {
  std::unique_ptr<host::Library> lib;
  int32_t (*start)(int32_t, char**) = nullptr;
  int32_t (*stop)() = nullptr;
  int32_t (*check_file)(const char*) = nullptr;
  int32_t (*remind)(uint32_t, uint32_t, void*) = nullptr;
  int32_t (*suspend_debug)(int32_t) = nullptr;
  int32_t (*resume_debug)() = nullptr;
  int32_t (*register_variable)(int32_t, void*) = nullptr;
  void (*reset_variables)() = nullptr;
  int32_t (*get_debug_data)(uint32_t*, uint32_t*, void**) = nullptr;
  void (*free_debug_data)() = nullptr;
  const char* (*python_iterator)(const char*, void**) = nullptr;
  int32_t (*log_message)(uint8_t, const char*, uint32_t) = nullptr;
  uint32_t (*log_count)(uint8_t) = nullptr;
  uint32_t (*get_log_message)(uint8_t, uint32_t, char*, uint32_t, uint32_t*, uint32_t*, uint32_t*) = nullptr;
  uint64_t* ticktime = nullptr;
  RETAINED* program = nullptr;

  bool open(std::string* error) {
    lib = host::Library::open(library_path(), error);
    if (!lib) return false;
    start = lib->get<int32_t(int32_t, char**)>("startPLC");
    stop = lib->get<int32_t()>("stopPLC");
    check_file = lib->get<int32_t(const char*)>("CheckRetainFile");
    remind = lib->get<int32_t(uint32_t, uint32_t, void*)>("Remind");
    suspend_debug = lib->get<int32_t(int32_t)>("suspendDebug");
    resume_debug = lib->get<int32_t()>("resumeDebug");
    register_variable = lib->get<int32_t(int32_t, void*)>("RegisterDebugVariable");
    reset_variables = lib->get<void()>("ResetDebugVariables");
    get_debug_data = lib->get<int32_t(uint32_t*, uint32_t*, void**)>("GetDebugData");
    free_debug_data = lib->get<void()>("FreeDebugData");
    python_iterator = lib->get<const char*(const char*, void**)>("PythonIterator");
    log_message = lib->get<int32_t(uint8_t, const char*, uint32_t)>("LogMessage");
    log_count = lib->get<uint32_t(uint8_t)>("GetLogCount");
    get_log_message =
        lib->get<uint32_t(uint8_t, uint32_t, char*, uint32_t, uint32_t*, uint32_t*, uint32_t*)>("GetLogMessage");
    ticktime = lib->get<uint64_t>("common_ticktime__");
    program = lib->get<RETAINED>("RES0__INSTANCE2");
    return start && stop && check_file && remind && suspend_debug && resume_debug && register_variable &&
           reset_variables && get_debug_data && free_debug_data && python_iterator && log_message &&
           log_count && get_log_message && ticktime && program;
  }
};

// The image a file holds, by the program's rules; -1 when it breaks them.
struct Image {
  bool valid = false;
  int32_t count = 0;
};
Image image_in(const std::vector<std::uint8_t>& file) {
  Image image;
  if (file.size() != 12 + RETAINED_DATA_LENGTH) return image;
  std::int32_t count;
  std::memcpy(&count, file.data() + 8, 4);
  const std::uint8_t len = file[12];
  const std::string text(reinterpret_cast<const char*>(file.data() + 13), len);
  image.valid = text == "n=" + std::to_string(count) && file[12 + 127] == (count & 1);
  image.count = count;
  return image;
}
std::vector<std::uint8_t> read_file(const fs::path& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
bool program_consistent(RETAINED& p) {
  // Read between cycles only: the caller has stopped the PLC.
  const std::string text(reinterpret_cast<const char*>(p.TEXT.value.body),
                         static_cast<std::size_t>(p.TEXT.value.len));
  return text == "n=" + std::to_string(p.COUNT.value) && p.FLAG.value == (p.COUNT.value & 1);
}

class RetainApp : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("plc_retain_app_" + std::string(info->name()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    std::string error;
    ASSERT_TRUE(plc_.open(&error)) << error;
    *plc_.ticktime = 1000000;
  }
  void TearDown() override {
    plc_.lib.reset();
    fs::current_path(home_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Plc plc_;
  fs::path home_, dir_;
};

TEST_F(RetainApp, SavesWhileRunningAndAtStopAndRestoresAfterARestart) {
  RETAINED& p = *plc_.program;
  ASSERT_EQ(plc_.start(0, nullptr), 0);
  ASSERT_TRUE(wait_until([&] { return relaxed(p.CYCLES) > 0; }));
  EXPECT_EQ(relaxed(p.RESTORED), 0) << "no file: the defaults, COUNT 0";
  // More than a second: the first save and at least one periodic one.
  ASSERT_TRUE(wait_until([&] { return relaxed(p.CYCLES) > 1300; })) << "the cycle runs";
  const Image running = image_in(read_file("retain_buffer_file"));
  EXPECT_TRUE(running.valid);
  EXPECT_GT(running.count, 500) << "a periodic save while running";

  // A host's checks while the cycle saves: each one answers from its own handle.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(plc_.check_file("retain_buffer_file"), 1) << "check " << i;
    std::int32_t count = 0;
    EXPECT_EQ(plc_.remind(0, 4, &count), 1);
    EXPECT_GT(count, 0);
    std::this_thread::sleep_for(2ms);
  }
  plc_.check_file(nullptr);

  EXPECT_NE(plc_.stop(), 0);
  const Image at_stop = image_in(read_file("retain_buffer_file"));
  EXPECT_TRUE(at_stop.valid);
  EXPECT_EQ(at_stop.count, p.COUNT.value) << "the final cycle's values, on the disk when stopPLC returned";
  EXPECT_TRUE(program_consistent(p));
  EXPECT_TRUE(image_in(read_file("retain_buffer_file.bak")).valid);

  ASSERT_EQ(plc_.start(0, nullptr), 0);
  ASSERT_TRUE(wait_until([&] { return relaxed(p.CYCLES) > 3; }));
  EXPECT_NE(plc_.stop(), 0);
  EXPECT_EQ(p.RESTORED, at_stop.count) << "the restart found the values saved at stop";
  EXPECT_EQ(p.COUNT.value, at_stop.count + static_cast<int32_t>(p.CYCLES));
  *plc_.ticktime = 20000000;
}

// ---- Soak -------------------------------------------------------------------------

// A log record the test makes: "soak <round> <k> <checksum>"; eight a round.
constexpr int kSoakRecords = 8;
std::string soak_record(int round, int k) {
  const unsigned checksum = (static_cast<unsigned>(round) * 2654435761u) ^ (static_cast<unsigned>(k) * 40503u);
  return "soak " + std::to_string(round) + " " + std::to_string(k) + " " + std::to_string(checksum);
}

// What one round's log reader saw (written by the reader only, read after
// its join).
struct RoundLog {
  int read = 0;                    // records found and checked
  int found_first_try = 0;         // ... at the first attempt
  int not_found_while_logged = 0;  // attempts that found nothing while that record was being logged
  int lost = 0;                    // attempts that found nothing once it had been logged
  int bad = 0;                     // found, but not the text written
  int count_ahead = 0;             // level 3's count past the round's records
};

struct ProcessCounts {
  long rss_kb = -1;
  long threads = -1;
  long fds = -1;
};
// What /proc says of this process; -1 where there is no /proc (Windows).
ProcessCounts process_counts() {
  ProcessCounts c;
#ifdef _WIN32
  return c;  // under wine, /proc shows the emulator's process, not ours
#endif
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) c.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) c.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  std::error_code ec;
  if (fs::exists("/proc/self/fd", ec)) {
    c.fds = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); it != fs::directory_iterator(); ++it) ++c.fds;
  }
  return c;
}

TEST_F(RetainApp, SoakOfStartStopRoundsWithEveryHostThreadBusy) {
  const char* env = std::getenv("PLC_SOAK_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 100;
  RETAINED& p = *plc_.program;
  ProcessCounts warm;
  int32_t last_count = 0;
  long long buffers = 0, records = 0, not_found_while_logged = 0;
  int rounds_none_found_first_try = 0;
  const auto began = std::chrono::steady_clock::now();
  int rounds_run = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 5) warm = process_counts();
    ASSERT_EQ(plc_.start(0, nullptr), 0);
    std::atomic<bool> over{false};
    std::atomic<int> bad_buffers{0}, good_buffers{0};

    // The debugger client: INSTANCE0's BIT5 forced TRUE (and so traced),
    // IN5 and OUT5 traced. Every buffer holds those three bytes; once the
    // force shows in all three, it stays.
    std::thread debugger([&] {
      std::uint8_t on = 1;
      plc_.suspend_debug(0);
      plc_.reset_variables();
      plc_.register_variable(36, &on);
      plc_.register_variable(5, nullptr);
      plc_.register_variable(21, nullptr);
      plc_.resume_debug();
      bool forced_seen = false;
      while (!over.load()) {
        uint32_t tick = 0, size = 0;
        void* buffer = nullptr;
        if (plc_.get_debug_data(&tick, &size, &buffer) != 0) break;
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        if (size == 0 && good_buffers.load() == 0) {  // made before the registration
          plc_.free_debug_data();
          continue;
        }
        const bool all_on = size == 3 && bytes[0] == 1 && bytes[1] == 1 && bytes[2] == 1;
        if (size != 3 || bytes[0] != 1 || bytes[1] > 1 || bytes[2] > 1 || (forced_seen && !all_on)) {
          ++bad_buffers;
        } else {
          ++good_buffers;
          forced_seen = forced_seen || all_on;
        }
        plc_.free_debug_data();
      }
      plc_.suspend_debug(0);
      plc_.reset_variables();
      plc_.resume_debug();
    });
    // The Python host thread: no block asks anything, so it waits until
    // stopPLC closes the bridge and then gets null.
    std::atomic<bool> python_done{false};
    std::thread python([&] {
      void* identity = nullptr;
      while (plc_.python_iterator(nullptr, &identity) != nullptr) {
      }
      python_done = true;
    });
    // The log reader: attached for this round, reads each of the round's
    // records at level 3 (nothing else logs there) and checks it against the
    // text the test made. A record still being logged reads as not found and
    // is tried again; one whose LogMessage has returned must be found and
    // exact (the round's eight are far fewer bytes than the ring), or it was
    // lost.
    const uint32_t first_record = plc_.log_count(3);
    std::atomic<int> logged{0};  // the round's LogMessage calls returned so far
    RoundLog log;
    std::thread reader([&] {
      bool found[kSoakRecords] = {};
      bool tried[kSoakRecords] = {};
      auto attempt = [&](int k) {
        char text[128];
        uint32_t tick, sec, nsec;
        const bool logged_before = logged.load() > k;  // record k's LogMessage had returned
        const uint32_t n = plc_.get_log_message(3, first_record + k, text, sizeof text, &tick, &sec, &nsec);
        const bool first_try = !tried[k];
        tried[k] = true;
        if (n == 0) {
          ++(logged_before ? log.lost : log.not_found_while_logged);
          return;
        }
        found[k] = true;
        if (first_try) ++log.found_first_try;
        if (n > sizeof text || std::string(text, n) != soak_record(round, k)) ++log.bad;
      };
      while (!over.load()) {
        const uint32_t count = plc_.log_count(3);
        if (count - first_record > kSoakRecords) ++log.count_ahead;
        for (int k = 0; k < kSoakRecords && first_record + k < count; ++k) {
          if (!found[k]) attempt(k);
        }
        std::this_thread::sleep_for(200us);
      }
      // Every LogMessage of the round returned before `over` was set.
      if (plc_.log_count(3) - first_record != kSoakRecords) ++log.count_ahead;
      for (int k = 0; k < kSoakRecords; ++k) {
        if (!found[k]) attempt(k);
        if (found[k]) ++log.read;
      }
    });
    for (int k = 0; k < kSoakRecords; ++k) {
      const std::string text = soak_record(round, k);
      plc_.log_message(3, text.c_str(), static_cast<uint32_t>(text.size()));
      ++logged;
    }
    const bool cycled = wait_until([&] { return relaxed(p.CYCLES) >= 8 && good_buffers.load() >= 2; });
    over = true;
    debugger.join();
    reader.join();
    EXPECT_NE(plc_.stop(), 0);
    EXPECT_TRUE(wait_until([&] { return python_done.load(); }, 5s)) << "PythonIterator returned at stop";
    if (!python_done.load()) std::abort();  // a thread left in the library cannot be joined
    python.join();

    EXPECT_TRUE(cycled) << "cycles and trace buffers came";
    EXPECT_EQ(bad_buffers.load(), 0);
    EXPECT_EQ(log.bad, 0) << "records that read back other than written";
    EXPECT_EQ(log.lost, 0) << "reads that did not find a record whose LogMessage had returned";
    EXPECT_EQ(log.count_ahead, 0) << "level 3's count went past the round's records";
    EXPECT_EQ(log.read, kSoakRecords);
    if (round > 0) {
      EXPECT_EQ(p.RESTORED, last_count) << "the values saved at the last stop came back";
    }
    EXPECT_TRUE(program_consistent(p));
    const Image at_stop = image_in(read_file("retain_buffer_file"));
    EXPECT_TRUE(at_stop.valid);
    EXPECT_EQ(at_stop.count, p.COUNT.value);
    last_count = p.COUNT.value;
    buffers += good_buffers.load();
    records += log.read;
    not_found_while_logged += log.not_found_while_logged;
    if (log.found_first_try == 0) ++rounds_none_found_first_try;
    ++rounds_run;
    if (HasFailure()) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const ProcessCounts end = process_counts();
  if (rounds > 5 && warm.threads >= 0) {
    // Under qemu-user a joined thread's host thread ends a moment after the
    // join, and every ended thread's translated code stays resident: thread
    // count and memory are judged natively only.
    const bool emulated = std::getenv("PLC_UNDER_EMULATION") != nullptr;
    if (emulated) {
      std::printf("under emulation: thread count and resident memory not judged (the emulator's own)\n");
    } else {
      EXPECT_EQ(end.threads, warm.threads) << "no thread left behind";
    }
    EXPECT_EQ(end.fds, warm.fds) << "no descriptor left open";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizers keep freed memory in quarantine; LeakSanitizer checks leaks there.)
    if (!emulated) {
      EXPECT_LT(end.rss_kb - warm.rss_kb, 4096) << "resident memory kept growing";
    }
#endif
  }
  std::printf("soak: %d rounds in %.1f s, %lld trace buffers and %lld log records checked, RSS %ld -> %ld kB\n",
              rounds_run, seconds, buffers, records, warm.rss_kb, end.rss_kb);
  std::printf("soak: %lld reads of a record still being logged found nothing (tried again), %d rounds with no "
              "record found at its first try\n",
              not_found_while_logged, rounds_none_found_first_try);
  *plc_.ticktime = 20000000;
}

}  // namespace
