// The cycle's images and the writer thread.
//
// Three images of the whole file, so that the cycle, the writer and one
// image waiting between them never share one. The cycle fills `fill` and
// swaps it into `pending` marked fresh; the writer swaps a fresh `pending`
// with its own `writing`. Both swaps are one atomic exchange, so the cycle
// never waits, and an image the writer has not taken yet is replaced by
// the newer one. Only the data part changes; the header is written into
// each image once, at start, and the CRC by the writer.
//
// start_saves and stop_saves run on the thread that starts and stops the
// PLC while no cycle runs; the fields they set are read by the cycle and
// the writer only between them.
#include "runtime/retain_saves.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "include/plcapp.h"
#include "platform/platform.h"
#include "runtime/report.h"
#include "runtime/retain_file.h"
#include "runtime/retain_format.h"

namespace plc {
namespace {

constexpr int kFresh = 4;
constexpr int kIndex = 3;

struct CycleSaves {
  std::uint8_t* images[3];
  std::uint32_t generation[3];  // which commit each image holds
  std::size_t size;             // bytes of each image, CRC included
  std::uint32_t data_start;
  std::uint32_t data_length;
  bool running;                 // sized at start, until stop; set only while no cycle runs
  bool synchronous;             // no writer thread: the cycle writes its images itself
  bool filling;                 // the cycle: this cycle saves
  int fill;                     // the cycle's image
  int writing;                  // the writer's image
  std::uint32_t next_generation;  // the cycle's commit count
  std::atomic<int> pending;
  std::atomic<std::uint32_t> committed;  // generation last handed over
  std::atomic<std::uint32_t> written;    // generation last written (or failed)
  std::atomic<bool> stopping;
  plat::Handle wake;    // released by each commit and by stop
  plat::Handle thread;  // the writer
  std::atomic<SaveObserver> observer;
};
CycleSaves saves;

void write_and_report(int index) {
  std::uint8_t* image = saves.images[index];
  retain::seal(image, saves.size);
  bool durable;
  {
    retain::StoreSection section;
    durable = retain::write_image(image, saves.size);
  }
  if (const SaveObserver observer = saves.observer.load(std::memory_order_acquire)) {
    observer(image, saves.size, durable);
  }
  saves.written.store(saves.generation[index], std::memory_order_release);
}

void write_pending() {
  while ((saves.pending.load(std::memory_order_acquire) & kFresh) != 0) {
    saves.writing = saves.pending.exchange(saves.writing, std::memory_order_acq_rel) & kIndex;
    write_and_report(saves.writing);
  }
}

std::uint32_t writer_main(void*) {
  for (;;) {
    const std::uint32_t woke = plat::wait(saves.wake, plat::kInfinite);
    write_pending();
    if (saves.stopping.load(std::memory_order_acquire)) break;
    if (woke != plat::kWaitObject0) {
      char text[64];
      const int n = std::snprintf(text, sizeof text, "Retain writer: wait failed, error %u",
                                  static_cast<unsigned>(plat::last_error()));
      if (n > 0) plc::log_text(PLC_LOG_LEVEL_CRITICAL, text, plc::Terminator::kLeftOut);
      break;
    }
  }
  write_pending();
  return 0;
}

void free_images() {
  for (std::uint8_t*& image : saves.images) {
    std::free(image);
    image = nullptr;
  }
}

}  // namespace

bool cycle_saves_written() {
  return saves.written.load(std::memory_order_acquire) == saves.committed.load(std::memory_order_acquire);
}

void set_save_observer(SaveObserver observer) { saves.observer.store(observer, std::memory_order_release); }

namespace retain {

void start_saves(const std::uint8_t* header, std::size_t header_size, std::uint32_t data_length) {
  stop_saves();  // a start without a stop
  if (data_length == 0) return;
  saves.size = header_size + data_length + 4;
  for (std::uint8_t*& image : saves.images) {
    image = static_cast<std::uint8_t*>(std::calloc(saves.size, 1));
    if (image == nullptr) {
      free_images();
      plc::log_text(PLC_LOG_LEVEL_CRITICAL, "Retain save: out of memory, nothing is saved", plc::Terminator::kLeftOut);
      return;
    }
    std::memcpy(image, header, header_size);
  }
  saves.data_start = static_cast<std::uint32_t>(header_size);
  saves.data_length = data_length;
  saves.generation[0] = saves.generation[1] = saves.generation[2] = 0;
  saves.fill = 0;
  saves.writing = 2;
  saves.pending.store(1, std::memory_order_relaxed);
  saves.filling = false;
  saves.next_generation = 0;
  saves.committed.store(0, std::memory_order_relaxed);
  saves.written.store(0, std::memory_order_relaxed);
  saves.stopping.store(false, std::memory_order_relaxed);
  saves.synchronous = false;
  saves.running = true;
  saves.wake = plat::semaphore_create(0, 1);
  saves.thread = saves.wake != nullptr ? plat::thread_create(writer_main, nullptr) : nullptr;
  if (saves.thread == nullptr) {
    // Saving on the cycle thread is slow; saving nothing would lose data.
    char text[96];
    const int n = std::snprintf(text, sizeof text, "Retain writer could not start, error %u: the cycle saves itself",
                                static_cast<unsigned>(plat::last_error()));
    if (n > 0) plc::log_text(PLC_LOG_LEVEL_CRITICAL, text, plc::Terminator::kLeftOut);
    if (saves.wake != nullptr) plat::close(saves.wake);
    saves.wake = nullptr;
    saves.synchronous = true;
  }
}

void stop_saves() {
  if (!saves.running) return;
  if (saves.thread != nullptr) {
    saves.stopping.store(true, std::memory_order_release);
    plat::semaphore_release(saves.wake);  // fails only when a wake-up is already there
    plat::wait(saves.thread, plat::kInfinite);
    plat::close(saves.thread);
    saves.thread = nullptr;
  }
  if (saves.wake != nullptr) plat::close(saves.wake);
  saves.wake = nullptr;
  free_images();
  saves.filling = false;
  saves.running = false;
}

bool saves_running() { return saves.running; }

std::uint8_t* begin_fill() {
  if (!saves.running) return nullptr;
  saves.filling = true;
  return saves.images[saves.fill] + saves.data_start;
}

std::uint8_t* filling() { return saves.filling ? saves.images[saves.fill] + saves.data_start : nullptr; }

std::uint32_t fill_length() { return saves.data_length; }

void commit_fill() {
  if (!saves.filling) return;
  saves.filling = false;
  const std::uint32_t generation = ++saves.next_generation;
  saves.generation[saves.fill] = generation;
  if (saves.synchronous) {
    write_and_report(saves.fill);
    saves.committed.store(generation, std::memory_order_release);
    return;
  }
  saves.committed.store(generation, std::memory_order_release);
  saves.fill = saves.pending.exchange(saves.fill | kFresh, std::memory_order_acq_rel) & kIndex;
  plat::semaphore_release(saves.wake);  // a wake-up already there is enough
}

}  // namespace retain
}  // namespace plc
