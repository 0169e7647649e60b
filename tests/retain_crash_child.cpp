// The crash test's child: the retained test application, run with a clock
// that makes every cycle's save due, in the directory given. It reports on
// standard output, one line each, written whole with write():
//   "restored <COUNT> <1 if the loaded values keep the program's rules>"
//   "saved <COUNT>"   after each save that reached the disk
// and runs until it is killed. With a second argument N it kills itself
// with SIGKILL at the Nth file call after its start (the start's load
// done), so that a kill falls between every pair of file calls of a save.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "application/plcapp/plcapp_app.h"
#include "platform/platform.h"
#include "runtime/retain.h"
#include "tests/fixtures/retain/retain_program.h"

namespace {

int report_fd = 1;
void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(report_fd, text.data(), text.size()) < 0) std::_Exit(3);
}

std::atomic<std::int64_t> clock_ms{1700000000000LL};  // 64 bits: a long has 32 on armhf
void racing_clock(plat::WallClock* out) {
  const std::int64_t ms = clock_ms.fetch_add(1100) + 1100;
  out->seconds = static_cast<std::int32_t>(ms / 1000);
  out->millis = static_cast<std::uint16_t>(ms % 1000);
}

void report_save(const std::uint8_t* image, std::size_t, bool durable) {
  if (!durable) return;
  std::int32_t count;
  std::memcpy(&count, image + 8, 4);
  say("saved " + std::to_string(count));
}

std::atomic<long> kill_at{0};
std::atomic<long> file_calls{0};
plat::Syscalls real;
void count_call() {
  const long at = kill_at.load();
  if (at != 0 && file_calls.fetch_add(1) + 1 == at) ::kill(::getpid(), SIGKILL);
}
#define PLC_COUNTED(name, R, params, args) \
  R counted_##name params {                \
    count_call();                          \
    return real.name args;                 \
  }
PLC_COUNTED(file_open, plat::File, (const char* n, const char* m), (n, m))
PLC_COUNTED(file_read, std::size_t, (void* t, std::size_t b, plat::File f), (t, b, f))
PLC_COUNTED(file_write, std::size_t, (const void* t, std::size_t b, plat::File f), (t, b, f))
PLC_COUNTED(file_seek, std::int32_t, (plat::File f, long o, int w), (f, o, w))
PLC_COUNTED(file_flush, std::int32_t, (plat::File f), (f))
PLC_COUNTED(file_sync, std::int32_t, (plat::File f), (f))
PLC_COUNTED(file_close, std::int32_t, (plat::File f), (f))
PLC_COUNTED(file_rename, std::int32_t, (const char* a, const char* b), (a, b))
PLC_COUNTED(dir_sync, std::int32_t, (const char* d), (d))
#undef PLC_COUNTED

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || ::chdir(argv[1]) != 0) return 2;
  real = plat::syscalls();
  plat::Syscalls& live = plat::syscalls();
  live.wall_clock = racing_clock;
  live.file_open = counted_file_open;
  live.file_read = counted_file_read;
  live.file_write = counted_file_write;
  live.file_seek = counted_file_seek;
  live.file_flush = counted_file_flush;
  live.file_sync = counted_file_sync;
  live.file_close = counted_file_close;
  live.file_rename = counted_file_rename;
  live.dir_sync = counted_dir_sync;
  plc::set_save_observer(report_save);
  // "Retain size" goes nowhere: only our own lines reach the parent.
  report_fd = ::dup(1);
  if (report_fd < 0 || std::freopen("/dev/null", "w", stdout) == nullptr) return 5;
  common_ticktime__ = 1000000;
  RETAINED& p = RES0__INSTANCE2;
  if (startPLC(0, nullptr) != 0) return 4;
  while (std::atomic_ref<uint32_t>(p.CYCLES).load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // The restore happened before the first cycle; RESTORED is its COUNT.
  const int32_t restored = std::atomic_ref<int32_t>(p.RESTORED).load();
  kill_at = argc > 2 ? std::atol(argv[2]) : 0;
  say("restored " + std::to_string(restored) + " " + std::to_string(std::atomic_ref<int32_t>(p.RESTORED_OK).load()));
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
