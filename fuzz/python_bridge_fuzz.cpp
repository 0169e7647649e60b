// Fuzz target for the Python evaluation exchange: the input is a program of
// cycle and host steps over 80 blocks (more than the request queue holds),
// half of them one-shot evaluators and half polling ones, run against the
// real exchange and against a model of it.
//   inputs   a block's TRIGGER, EN and SOURCE (any bytes, any length)
//   cycle    the try-lock, every block in program order, the publish;
//            sometimes with the lock held by the host, so the exchange
//            is left alone in that cycle
//   host     PythonIterator with an answer: null, empty, any bytes, longer
//            than a STRING holds; called only while a request waits, so
//            that it never blocks on this one thread
// Checked at every step:
//   - a block queues a request only when armed, and then with the text it
//     latched at its trigger;
//   - the host gets the waiting requests once each, in the order they were
//     made, each with its own block's identity and text;
//   - each answer reaches the block it was given for, cut to a STRING, once:
//     that block collects it in its next execution with the lock, and no
//     other block's ANSWER or DONE changes;
//   - never more requests wait than the queue holds.
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "library/cells.h"
#include "fuzz/fuzz_input.h"
#include "include/plcapp.h"
#include "platform/platform.h"
#include "python_bridge/py_ext.h"

namespace {

fuzz::Report report("python bridge fuzz");
void check(bool ok, const char* what) { report.check(ok, what); }

constexpr std::size_t kBlocks = 80;
bool polls(std::size_t i) { return i % 2 == 1; }

std::string text_of(const PLC_STRING_CELL& cell) {
  const int n = cell.value.len;
  return std::string(reinterpret_cast<const char*>(cell.value.body), static_cast<std::size_t>(n < 0 ? 0 : n));
}
void set_text(PLC_STRING_CELL& cell, const std::string& text) {
  std::memset(&cell.value, 0, sizeof cell.value);
  cell.value.len = static_cast<int8_t>(text.size());
  std::memcpy(cell.value.body, text.data(), text.size());
}

enum class Phase { kIdle, kQueued, kTaken, kAnswered };

struct BlockModel {
  bool prev = false;   // TRIGGER at the last execution
  bool armed = false;  // an evaluation wanted, not yet queued (polling) or collected (one-shot)
  std::string latch;   // the text at the trigger
  std::string request; // the text of the request queued or taken
  Phase phase = Phase::kIdle;
  std::string answer;  // the answer given, once answered; ANSWER after collection
  bool done = false;
};

struct Model {
  BlockModel block[kBlocks];
  std::deque<std::size_t> waiting;  // queued, not yet handed out, in order
  long taken = -1;                  // the block whose text the host has
  std::size_t outstanding = 0;      // queued or taken
};

PYTHON_EVAL blocks[kBlocks];
Model model;

// One block's execution, in the model and in the exchange, compared.
void execute(std::size_t i, bool lock_held) {
  PYTHON_EVAL& b = blocks[i];
  BlockModel& m = model.block[i];
  const std::string answer_before = text_of(b.ANSWER);
  if (b.EN.value == 0) {
    PYTHON_EVAL_body__(&b);  // the same body for both kinds when disabled
    check(text_of(b.ANSWER) == answer_before, "a disabled block's ANSWER changed");
    return;
  }
  const bool trigger = b.TRIGGER.value != 0;
  if (!trigger) m.done = false;
  if (trigger && (!m.prev || polls(i)) && !m.armed) {
    m.armed = true;
    m.latch = text_of(b.SOURCE);
  }
  m.prev = trigger;
  bool collects = false;
  if (lock_held) {
    if (m.phase == Phase::kAnswered) {
      collects = true;
      m.done = true;
      m.phase = Phase::kIdle;
      if (!polls(i)) m.armed = false;
    } else if (polls(i)) {
      m.done = false;
    }
  }

  if (polls(i)) {
    PYTHON_POLL_body__(&b);
  } else {
    PYTHON_EVAL_body__(&b);
  }

  const std::int32_t phase = b.PHASE.value;
  if (lock_held && m.armed && m.phase == Phase::kIdle && phase == 1) {
    // Queued now. (A refusal is the queue's fairness or its bound at work.)
    check(text_of(b.XFER) == m.latch, "a request was queued without the text latched at its trigger");
    m.phase = Phase::kQueued;
    m.request = m.latch;
    if (polls(i)) {
      m.armed = false;
    } else {
      m.done = false;
    }
    model.waiting.push_back(i);
    ++model.outstanding;
    check(model.outstanding <= plc::py::kEvalQueueSize, "more requests wait than the queue holds");
  }
  const Phase expected_phase = m.phase;
  check(phase == static_cast<std::int32_t>(expected_phase), "a block's phase disagrees with the model");
  check((b.ARMED.value != 0) == m.armed, "a block's armed flag disagrees with the model");
  check((b.DONE.value != 0) == m.done, "a block's DONE disagrees with the model");
  if (collects) {
    check(text_of(b.ANSWER) == m.answer, "a block collected another answer than the one given for it");
  } else {
    check(text_of(b.ANSWER) == answer_before, "a block's ANSWER changed with no answer for it");
  }
}

void cycle(bool host_holds_lock) {
  if (host_holds_lock) check(LockPython() == 0, "the host could not take the Python lock");
  const bool held = __retrieve_py_ext() != 0;
  check(held == !host_holds_lock, "the cycle's try-lock disagrees with who holds the lock");
  for (std::size_t i = 0; i < kBlocks; ++i) execute(i, held);
  __publish_py_ext();
  if (host_holds_lock) UnLockPython();
}

// What a STRING keeps of a host's answer: up to the first zero byte, at
// most 126 bytes; null is the empty string.
std::string kept_answer(const char* answer) {
  if (answer == nullptr) return {};
  std::size_t n = 0;
  while (n < PLC_STRING_MAX && answer[n] != '\0') ++n;
  return std::string(answer, n);
}

void host(const char* answer) {
  if (model.waiting.empty()) return;  // PythonIterator would wait for a request
  void* identity = nullptr;
  const char* text = PythonIterator(answer, &identity);
  if (model.taken >= 0) {
    BlockModel& m = model.block[model.taken];
    m.phase = Phase::kAnswered;
    m.answer = kept_answer(answer);
    --model.outstanding;
    check(text_of(blocks[model.taken].XFER) == m.answer, "the answer did not reach the block it was given for");
  }
  const std::size_t next = model.waiting.front();
  model.waiting.pop_front();
  check(text != nullptr, "PythonIterator returned null with a request waiting");
  check(identity == &blocks[next], "the host got a request out of order or another block's identity");
  const std::string& expected = model.block[next].request;
  check(std::memcmp(text, expected.data(), expected.size()) == 0 && text[expected.size()] == '\0',
        "the host got another text than the block's request");
  model.block[next].phase = Phase::kTaken;
  model.taken = static_cast<long>(next);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    const std::int32_t phase = blocks[i].PHASE.value;
    check(phase == static_cast<std::int32_t>(model.block[i].phase), "the host's step moved another block's phase");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  python_sem = plat::semaphore_create(1, 1);
  python_wait_sem = plat::semaphore_create(0, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  __init_py_ext(0, nullptr);
  while (plat::wait(python_wait_sem, 0) == plat::kWaitObject0) {
  }
  model = Model{};
  report.start();
  for (std::size_t i = 0; i < kBlocks; ++i) {
    std::memset(&blocks[i], 0, sizeof blocks[i]);
    if (polls(i)) {
      PYTHON_POLL_init__(&blocks[i], 0);
    } else {
      PYTHON_EVAL_init__(&blocks[i], 0);
    }
    set_text(blocks[i].SOURCE, "b" + std::to_string(i));
  }

  fuzz::Input input(data, size);
  while (!input.empty()) {
    const std::uint8_t op = input.byte();
    report.step(op % 8);
    switch (op % 8) {
      case 0:
      case 1: {  // a block's TRIGGER toggles
        PYTHON_EVAL& b = blocks[input.byte() % kBlocks];
        b.TRIGGER.value = b.TRIGGER.value != 0 ? 0 : 1;
        break;
      }
      case 2: {  // a run of blocks triggered
        const std::size_t first = input.byte() % kBlocks;
        const std::size_t count = input.byte() % kBlocks;
        for (std::size_t k = 0; k < count; ++k) blocks[(first + k) % kBlocks].TRIGGER.value = op >> 7;
        break;
      }
      case 3: {  // a block's SOURCE: any bytes, 0 to 126 of them
        PYTHON_EVAL& b = blocks[input.byte() % kBlocks];
        set_text(b.SOURCE, input.text(input.byte() % (PLC_STRING_MAX + 1)));
        break;
      }
      case 4: {  // a block's EN
        PYTHON_EVAL& b = blocks[input.byte() % kBlocks];
        b.EN.value = (op & 0x80) != 0 ? 0 : 1;
        break;
      }
      case 5:
        cycle((op & 0x80) != 0 && (op & 0x40) != 0);
        break;
      case 6: {  // the host answers: null, empty, or any bytes up to 255
        const std::uint8_t kind = input.byte();
        if (kind % 4 == 0) {
          host(nullptr);
        } else {
          const std::size_t wanted = kind % 4 == 1 ? 0 : input.byte();
          host(input.text(wanted).c_str());
        }
        break;
      }
      case 7: {  // the host serves every waiting request with its own index
        while (!model.waiting.empty()) {
          const std::string answer = "a" + std::to_string(model.taken) + std::string(static_cast<std::size_t>(op >> 3) * 8, 'x');
          host(answer.c_str());
        }
        break;
      }
    }
  }
  return 0;
}
