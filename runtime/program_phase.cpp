// The program phase counter: odd while the programs run.
//
// Why it holds: every access to the counter is a read-modify-write, except
// the host's polling loads, so all of them form one release sequence. A
// host's fetch_add(0) (acq_rel) either comes before a phase's opening
// increment in the counter's order, and then that increment reads from the
// host's release sequence and the whole phase sees the host's earlier flag
// and pointer changes; or it comes after, and then the host reads an odd
// value (or an already even later one) and waits for the closing increment,
// whose release makes every program write of that phase happen before the
// host's next store.
#include "runtime/program_phase.h"

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace plc {
namespace {

std::atomic<std::uint32_t> phase_counter{0};

}  // namespace

void program_phase_begin() { phase_counter.fetch_add(1, std::memory_order_acq_rel); }
void program_phase_end() { phase_counter.fetch_add(1, std::memory_order_acq_rel); }

void await_program_phase_end() {
  const std::uint32_t seen = phase_counter.fetch_add(0, std::memory_order_acq_rel);
  if ((seen & 1u) == 0) return;
  // A program phase lasts microseconds; give the cycle thread the processor.
  while (phase_counter.load(std::memory_order_acquire) == seen) plat::yield();
}

}  // namespace plc
