// The Python evaluation exchange: function blocks on the cycle thread ask a
// host thread, waiting in PythonIterator, to evaluate a text and collect the
// answer in a later cycle. The library evaluates nothing itself.
//
//   state        PythonState, the request queue EvalFBs and its two indexes
//   cycle hooks  __init_py_ext, __retrieve_py_ext, __publish_py_ext,
//                __cleanup_py_ext
//   block side   __PythonEvalFB, each execution of a Python block
//   host side    PythonIterator, called by the host in a loop
//
// A block goes through four phases: 0 idle, 1 queued (its text is in XFER,
// its address in the queue), 2 taken (the host has the text), 3 answered (the
// answer is in XFER). Every move between phases, and every access to the
// queue, its indexes and a queued or taken block's PHASE and XFER, happens
// under the Python lock: the cycle side only in a cycle whose try-lock
// succeeded, the host side only between LockPython and UnLockPython. The
// block's other variables belong to the cycle thread. The state word is
// written by the cycle thread and by cleanup and read by the host without
// the lock, so it is accessed atomically.
//
// Across a stop and the next start. The start's __init_py_ext resets the
// queue without the lock, on the starting thread, and stores the state word
// last, with release; every reading of the state is an acquire. The stop's
// __cleanup_py_ext marks the bridge closed while it holds the lock, so a
// host thread still inside a locked stretch of the old run has left it
// before, and one that takes the lock after finds it closed. The host side
// looks at the queue only after it holds the lock and has read the state
// word again: closed (the old run's mark, not yet replaced) sends it away
// untouched; otherwise it read __init_py_ext's store, or a cycle's later
// one, and so sees the queue that start left, never the new state beside
// an old queue position.
//
// One host thread. The bridge keeps one taken request and one lent text,
// so it belongs to the thread whose call returned a text until that thread
// calls again (with the answer). Any other thread that calls meanwhile, or
// while a call is inside PythonIterator, gets null at once; that is logged
// once a start.
//
// The queue is a ring of kEvalQueueSize slots served in the order the
// requests were made: the cycle side fills the slot at Current_PLC_EvalFB,
// the host serves the slot at Current_Python_EvalFB and clears it once
// answered; each index moves on to the next slot after each use. An occupied
// slot at the fill index means the ring is full.
//
// Fairness when more blocks want a slot than the ring holds: the blocks run
// in program order every cycle, so blocks early in that order, answered,
// would take every freed slot again before a later block is reached. The
// cycle side therefore keeps a turn, a position in program order: blocks
// from the turn onwards come first, and as many freed slots as blocks from
// there found the ring full last cycle are kept for them. The turn moves to
// the first block (from the turn, wrapping round) that still found no slot,
// so every block waits a bounded number of rounds whatever their count.
#include "python_bridge/py_ext.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "library/string_cells.h"
#include "include/plcapp.h"
#include "platform/platform.h"
#include "common/relaxed.h"
#include "runtime/report.h"

namespace {

using plc::py::kClosed;
using plc::py::kEvalQueueSize;
using plc::py::kLockHeld;
using plc::py::kWakeHost;

constexpr int32_t kIdle = 0;
constexpr int32_t kQueued = 1;
constexpr int32_t kTaken = 2;
constexpr int32_t kAnswered = 3;

// Closed until the first start's __init_py_ext: a host thread that takes
// the lock of a first start still initialising finds it closed too.
int32_t PythonState = plc::py::kClosed;
PYTHON_EVAL* EvalFBs[kEvalQueueSize];
uint32_t Current_PLC_EvalFB;     // the slot the next request goes into
uint32_t Current_Python_EvalFB;  // the slot the host serves
// The text lent to the host, zero-terminated. A STRING has no spare byte
// after 126 characters, so the terminator lives here, never in the block.
// Written only by PythonIterator, which one host thread calls.
char handed_text[PLC_STRING_MAX + 1];

// Requests in the ring; changed under the Python lock by both sides.
uint32_t queued;

// The fair turn (cycle side only, under the lock; see above).
uint32_t call_index;         // the current block's position in program order
uint32_t turn;               // blocks from here on come first
uint32_t kept_for_turn;      // freed slots kept for them this cycle
uint32_t first_refused_from_turn, first_refused_before_turn;  // kNone if none
uint32_t refused_from_first;  // refused from first_refused_from_turn on
constexpr uint32_t kNone = 0xFFFFFFFFu;

// One host thread at a time in PythonIterator; a second is refused.
std::atomic<bool> iterator_busy{false};
std::atomic<bool> second_caller_logged{false};
// The thread that holds a text it has not answered yet; none between.
std::atomic<std::thread::id> text_holder{std::thread::id{}};

void begin_round() {
  call_index = 0;
  first_refused_from_turn = kNone;
  first_refused_before_turn = kNone;
  refused_from_first = 0;
}
void end_round() {
  if (first_refused_from_turn != kNone) {
    turn = first_refused_from_turn;
    kept_for_turn = refused_from_first;
  } else if (first_refused_before_turn != kNone) {
    turn = first_refused_before_turn;
    kept_for_turn = 0;  // counted from the next round on
  } else {
    turn = 0;
    kept_for_turn = 0;
  }
}

// Whether the block at `index` may take a free slot now.
bool may_queue(uint32_t index) {
  if (queued >= kEvalQueueSize || EvalFBs[Current_PLC_EvalFB] != nullptr) return false;
  if (index >= turn) return true;
  return kEvalQueueSize - queued > kept_for_turn;  // a slot beyond those kept
}
void refused(uint32_t index) {
  if (index >= turn) {
    if (first_refused_from_turn == kNone) first_refused_from_turn = index;
    ++refused_from_first;
  } else if (first_refused_before_turn == kNone) {
    first_refused_before_turn = index;
  }
}

// Release and acquire: see "Across a stop and the next start".
std::int32_t state() { return std::atomic_ref<int32_t>(PythonState).load(std::memory_order_acquire); }
void set_state(std::int32_t bits) {
  std::atomic_ref<int32_t>(PythonState).store(bits, std::memory_order_release);
}

// The host side's Python lock, only while the bridge is open: false (and
// the lock not held) when it cannot be taken or the bridge is closed.
// The lock taken is the one let go: a stop may clear python_sem between the
// two (a closed bridge found here is a stop at work), and a second reading
// would then name no lock, or the next start's.
bool lock_open_bridge() {
  const PLC_HANDLE lock = plc::load(python_sem);
  if (plat::wait(lock, plat::kInfinite) != plat::kWaitObject0) return false;
  if ((state() & kClosed) != 0) {
    plat::semaphore_release(lock);
    return false;
  }
  return true;
}

uint32_t next_slot(uint32_t slot) { return (slot + 1) % kEvalQueueSize; }

int32_t phase(PYTHON_EVAL& block) { return plc::read(block.PHASE); }

// The host's answer into XFER: its first 126 bytes at most, the rest of the
// value zero; a null answer is the empty string. A forced XFER keeps its
// forced value whole.
void store_answer(PYTHON_EVAL& block, const char* answer) {
  IEC_STRING value{};
  if (answer != nullptr) {
    uint32_t n = 0;
    while (n < PLC_STRING_MAX && answer[n] != '\0') ++n;
    std::memcpy(value.body, answer, n);
    value.len = static_cast<int8_t>(n);
  }
  plc::write_string(block.XFER, value);
}

}  // namespace

namespace plc::py {
std::int32_t python_state() { return state(); }
}  // namespace plc::py

extern "C" {

int32_t __init_py_ext(int32_t /*argc*/, char** /*argv*/) {
  Current_Python_EvalFB = 0;
  Current_PLC_EvalFB = 0;
  for (PYTHON_EVAL*& slot : EvalFBs) slot = nullptr;
  queued = 0;
  turn = 0;
  kept_for_turn = 0;
  begin_round();
  second_caller_logged.store(false);
  text_holder.store(std::thread::id{});
  set_state(0);  // last: the reset queue goes with it
  return 0;
}

int32_t __retrieve_py_ext(void) {
  const bool held = TryLockPython() != 0;
  set_state(held ? kLockHeld : 0);
  if (held) begin_round();
  return held ? 1 : 0;
}

void __publish_py_ext(void) {
  const int32_t bits = state();
  if ((bits & kLockHeld) == 0) return;
  end_round();
  // Wake-up first: a woken host thread then waits only for this unlock.
  if ((bits & kWakeHost) != 0) UnBlockPythonCommands();
  UnLockPython();
}

void __cleanup_py_ext(void) {
  // Under the lock, where it can be had: a host thread in a locked stretch
  // finishes it first, and none starts another on the old queue.
  const bool locked = LockPython() == 0;
  set_state(kClosed);
  if (locked) UnLockPython();
  UnBlockPythonCommands();
}

void __PythonEvalFB(int32_t poll, PYTHON_EVAL* block) {
  PYTHON_EVAL& b = *block;
  const IEC_BOOL trigger = plc::read(b.TRIGGER);
  if (trigger == 0) plc::write(b.DONE, 0);
  if (trigger != 0 && (plc::read(b.TRIGGER_PREV) == 0 || poll != 0) && plc::read(b.ARMED) == 0) {
    plc::write(b.ARMED, 1);
    plc::write_string(b.LATCH, b.SOURCE.value);
  }
  plc::write(b.TRIGGER_PREV, trigger);

  // Without the lock the exchange is not touched; an armed request waits.
  if ((state() & kLockHeld) == 0) return;

  if (phase(b) == kAnswered) {
    plc::write_string(b.ANSWER, b.XFER.value);
    plc::write(b.DONE, 1);
    plc::write(b.PHASE, kIdle);
    if (poll == 0) plc::write(b.ARMED, 0);
  } else if (poll != 0) {
    plc::write(b.DONE, 0);
  }

  const uint32_t index = call_index++;
  if (plc::read(b.ARMED) != 0 && phase(b) == kIdle) {
    // No slot for it (the ring full, or the free ones kept for blocks whose
    // turn it is): the request stays armed for a later cycle.
    if (!may_queue(index)) {
      refused(index);
      return;
    }
    if (index >= turn && kept_for_turn > 0) --kept_for_turn;
    EvalFBs[Current_PLC_EvalFB] = block;
    ++queued;
    plc::write_string(b.XFER, b.LATCH.value);
    if (poll != 0) {
      plc::write(b.ARMED, 0);
    } else {
      plc::write(b.DONE, 0);
    }
    plc::write(b.PHASE, kQueued);
    set_state(state() | kWakeHost);
    Current_PLC_EvalFB = next_slot(Current_PLC_EvalFB);
  }
}

static const char* serve(const char* answer, void** identity);

static const char* refuse_second_thread() {
  if (!second_caller_logged.exchange(true)) {
    static const char kRefused[] = "PythonIterator: a second host thread is refused; call it from one thread";
    plc::log_text(PLC_LOG_LEVEL_CRITICAL, kRefused, plc::Terminator::kStored);
  }
  return nullptr;
}

// One host thread (see "One host thread"): a second caller would take the
// first one's answer for another block.
const char* PythonIterator(const char* answer, void** identity) {
  if (iterator_busy.exchange(true, std::memory_order_acquire)) return refuse_second_thread();
  const std::thread::id me = std::this_thread::get_id();
  const std::thread::id holder = text_holder.load(std::memory_order_relaxed);
  if (holder != std::thread::id{} && holder != me) {
    iterator_busy.store(false, std::memory_order_release);
    return refuse_second_thread();
  }
  const char* text = serve(answer, identity);
  text_holder.store(text != nullptr ? me : std::thread::id{}, std::memory_order_relaxed);
  iterator_busy.store(false, std::memory_order_release);
  return text;
}

static const char* serve(const char* answer, void** identity) {
  if ((state() & kClosed) != 0) return nullptr;
  // A lock that cannot be taken (the bridge's objects closed, or never
  // created) ends the loop rather than touching the queue unguarded.
  if (!lock_open_bridge()) return nullptr;

  PYTHON_EVAL* b = EvalFBs[Current_Python_EvalFB];
  if (b != nullptr && phase(*b) == kTaken) {
    // The answer to the text the previous call handed out.
    store_answer(*b, answer);
    EvalFBs[Current_Python_EvalFB] = nullptr;
    --queued;
    plc::write(b->PHASE, kAnswered);
    Current_Python_EvalFB = next_slot(Current_Python_EvalFB);
    b = EvalFBs[Current_Python_EvalFB];
  }

  for (;;) {
    if (b != nullptr && phase(*b) == kQueued) break;
    if (b != nullptr) {
      // Queued, then moved on from outside the exchange (initialised again,
      // or its PHASE forced): nothing to hand out for this entry.
      EvalFBs[Current_Python_EvalFB] = nullptr;
      --queued;
      Current_Python_EvalFB = next_slot(Current_Python_EvalFB);
      b = EvalFBs[Current_Python_EvalFB];
      continue;
    }
    UnLockPython();
    if (WaitPythonCommands() != 0) return nullptr;
    if (!lock_open_bridge()) return nullptr;
    b = EvalFBs[Current_Python_EvalFB];
  }

  plc::write(b->PHASE, kTaken);
  const uint32_t length = plc::string_length(b->XFER.value);
  std::memcpy(handed_text, b->XFER.value.body, length);
  handed_text[length] = '\0';
  if (identity != nullptr) *identity = b;
  UnLockPython();
  return handed_text;
}

}  // extern "C"
