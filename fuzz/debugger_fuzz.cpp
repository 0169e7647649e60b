// Fuzz target for the debugger: the input is a program of host and cycle
// steps, run against the real engine and against a model of its lists.
//   register   RegisterDebugVariable with any index (in range or not),
//              traced only or forced to a byte
//   fill       registrations until the trace or force list is full, so the
//              failed registration's clean-up runs (also while the host
//              holds a buffer)
//   reset      ResetDebugVariables
//   cycle      the programs and the debugger's step, as the cycle runs them
//   fetch      GetDebugData when a buffer was handed over; it is held
//   free       FreeDebugData
// Checked after every step:
//   - a variable is forced exactly when the model's force list holds it;
//   - every bound cell points at the variable it is bound to while not
//     forced, and at a slot holding its forced value while forced;
//   - a buffer the host holds keeps exactly the bytes it was delivered
//     with until the host frees it;
//   - each delivered buffer holds exactly the traced values of the cycle
//     that made it, one byte per trace-list entry, in list order.
// The debug section is free and debugging on throughout: the test plays
// the host and the cycle on one thread.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "library/cells.h"
#include "debugger/debugger.h"
#include "fuzz/fuzz_input.h"
#include "application/plcapp/plcapp_app.h"
#include "runtime/application.h"
#include "platform/platform.h"

namespace {

fuzz::Report report("debugger fuzz");
void check(bool ok, const char* what) { report.check(ok, what); }

constexpr std::size_t kTraceCapacity = PLC_TRACE_LIST_LENGTH;
constexpr std::size_t kForceCapacity = PLC_FORCE_LIST_LENGTH;
constexpr std::size_t kTraceBytes = 4095;

struct Model {
  std::vector<std::uint32_t> traced;  // indexes, in registration order
  std::vector<std::uint32_t> forced;  // indexes, in registration order
  std::vector<std::uint8_t> value;    // forced value per debug index (the last force wins)
  bool taken = false;                 // the trace buffer's state: taken by a cycle
  bool handed_over = false;           // a buffer waits for the host
  bool held = false;                  // the host holds a buffer
  std::vector<std::uint8_t> held_bytes;
  std::vector<std::uint8_t> expected;  // what the last buffer made must hold
};
Model model;
void* original_pointer[PLC_DEBUG_INDEX_COUNT];  // each bound cell's binding after initialisation
const std::uint8_t* held_buffer = nullptr;

std::uint8_t* flags_of(std::uint32_t index) {
  const PLC_DEBUG_VARIABLE& row = plc::application().debug_rows[index];
  if (plc::is_bound(row.type)) return &static_cast<PLC_BOOL_REF*>(row.cell)->flags;
  return &static_cast<PLC_BOOL_CELL*>(row.cell)->flags;
}
std::uint8_t current_value(std::uint32_t index) {
  const PLC_DEBUG_VARIABLE& row = plc::application().debug_rows[index];
  if (plc::is_bound(row.type)) return *static_cast<PLC_BOOL_REF*>(row.cell)->value;
  return static_cast<PLC_BOOL_CELL*>(row.cell)->value;
}
bool is_forced_in_model(std::uint32_t index) {
  for (std::uint32_t f : model.forced) {
    if (f == index) return true;
  }
  return false;
}

// Whether a failed registration hands the trace buffer back to the cycle
// even while the host holds it (the documented rule, which lets the next
// cycle overwrite the buffer under the host and the host's FreeDebugData
// free the buffer after it). By default the model keeps the host's buffer:
// set DEBUGGER_FUZZ_FAILURE_RELEASES=1 to fuzz past that known fault.
bool failure_releases_buffer() {
  static const bool releases = [] {
    const char* env = std::getenv("DEBUGGER_FUZZ_FAILURE_RELEASES");
    return env != nullptr && env[0] == '1';
  }();
  return releases;
}

void model_failed_registration() {
  model.traced.clear();
  model.forced.clear();
  if (failure_releases_buffer() && model.taken) {
    model.taken = false;
    model.handed_over = false;  // a hand-over not yet fetched is withdrawn
    model.held = false;
    held_buffer = nullptr;
  }
}

// Registers and checks the result; false when the registration failed.
bool do_register(std::int32_t index, const std::uint8_t* force) {
  const int32_t result = RegisterDebugVariable(index, const_cast<std::uint8_t*>(force));
  int32_t expected = PLC_REGISTER_OK;
  if (static_cast<std::uint32_t>(index) >= PLC_DEBUG_INDEX_COUNT) {
    expected = PLC_REGISTER_OK;
  } else if (model.traced.size() == kTraceCapacity) {
    expected = PLC_REGISTER_TRACE_LIST_FULL;
  } else {
    model.traced.push_back(static_cast<std::uint32_t>(index));
    if (force != nullptr) {
      if (model.forced.size() == kForceCapacity) {
        expected = PLC_REGISTER_FORCE_LIST_FULL;
      } else {
        model.forced.push_back(static_cast<std::uint32_t>(index));
        model.value[static_cast<std::size_t>(index)] = *force;
      }
    }
  }
  check(result == expected, "RegisterDebugVariable's result disagrees with the model");
  if (expected != 0) model_failed_registration();
  return expected == 0;
}

void check_invariants() {
  for (std::uint32_t i = 0; i < PLC_DEBUG_INDEX_COUNT; ++i) {
    const bool forced = (*flags_of(i) & PLC_FLAG_FORCED) != 0;
    check(forced == is_forced_in_model(i), "a variable's forced flag disagrees with the force list");
    const PLC_DEBUG_VARIABLE& row = plc::application().debug_rows[i];
    if (plc::is_bound(row.type)) {
      IEC_BOOL* pointer = static_cast<PLC_BOOL_REF*>(row.cell)->value;
      if (!forced) {
        check(pointer == original_pointer[i], "an unforced bound cell does not point at its variable");
      } else {
        check(pointer != original_pointer[i] && *pointer == model.value[i],
              "a forced bound cell does not point at a slot with its forced value");
      }
    } else if (forced) {
      check(current_value(i) == model.value[i], "a forced value cell does not hold its forced value");
    }
  }
  if (model.held) {
    check(held_buffer != nullptr &&
              (model.held_bytes.empty() || std::memcmp(held_buffer, model.held_bytes.data(), model.held_bytes.size()) == 0),
          "a buffer the host holds changed before it was freed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  debug_sem = plat::semaphore_create(1, 1);
  debug_wait_sem = plat::semaphore_create(0, 1);
  __DEBUG = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Back to a fresh start: lists empty, no force, buffer free, no hand-over.
  ResetDebugVariables();
  plc::reset_debugger();
  while (plat::wait(debug_wait_sem, 0) == plat::kWaitObject0) {
  }
  config_init__();
  for (std::uint32_t i = 0; i < PLC_DEBUG_INDEX_COUNT; ++i) {
    const PLC_DEBUG_VARIABLE& row = plc::application().debug_rows[i];
    original_pointer[i] = plc::is_bound(row.type) ? static_cast<PLC_BOOL_REF*>(row.cell)->value : nullptr;
    *flags_of(i) &= static_cast<std::uint8_t>(~PLC_FLAG_FORCED);
  }
  model = Model{};
  report.start();
  model.value.assign(PLC_DEBUG_INDEX_COUNT, 0);
  held_buffer = nullptr;

  fuzz::Input input(data, size);
  while (!input.empty()) {
    const std::uint8_t op = input.byte();
    report.step(op % 7);
    switch (op % 7) {
      case 0: {  // traced only; an index from -8 to 247
        do_register(static_cast<std::int32_t>(input.byte()) - 8, nullptr);
        break;
      }
      case 1: {  // forced to a byte; TRUE where the input ends first
        const std::uint8_t arg = input.byte();
        const std::uint8_t value = input.empty() ? 1 : input.byte() & 1;
        do_register(static_cast<std::int32_t>(arg % 104) - 4, &value);
        break;
      }
      case 2: {  // fill a list until a registration fails
        const std::uint8_t arg = input.byte();
        const std::uint8_t on = 1;
        const bool forces = (arg & 1) != 0;
        for (std::size_t n = 0; n <= kTraceCapacity; ++n) {
          if (!do_register(static_cast<std::int32_t>(arg % PLC_DEBUG_INDEX_COUNT), forces ? &on : nullptr)) break;
        }
        break;
      }
      case 3:
        ResetDebugVariables();
        model.traced.clear();
        model.forced.clear();
        break;
      case 4: {  // the cycle
        config_run__(0);
        const bool takes = !model.taken;
        __publish_debug();
        if (takes) {
          model.expected.clear();
          for (std::uint32_t index : model.traced) {
            if (model.expected.size() + 1 > kTraceBytes) break;
            model.expected.push_back(current_value(index));
          }
          model.taken = true;
          model.handed_over = true;
        }
        break;
      }
      case 5: {  // the host fetches a buffer handed over
        if (!model.handed_over) break;
        // Never block: the hand-over must be signalled when the model says so.
        check(plat::wait(debug_wait_sem, 0) == plat::kWaitObject0, "no hand-over was signalled for a buffer made");
        plat::semaphore_release(debug_wait_sem);  // GetDebugData takes it again at once
        uint32_t tick = 0, bytes = 0;
        void* buffer = nullptr;
        check(GetDebugData(&tick, &bytes, &buffer) == 0, "GetDebugData failed with a buffer handed over");
        model.handed_over = false;
        if (bytes != model.expected.size()) std::fprintf(stderr, "size %u, model %zu\n", bytes, model.expected.size());
        check(bytes == model.expected.size(), "the buffer's size is not one byte per traced variable");
        check(bytes == 0 || std::memcmp(buffer, model.expected.data(), bytes) == 0,
              "the buffer does not hold the traced values");
        model.held = true;
        held_buffer = static_cast<const std::uint8_t*>(buffer);
        model.held_bytes = model.expected;
        break;
      }
      case 6:  // frees a held buffer, or withdraws one handed over and not fetched
        FreeDebugData();
        model.taken = false;
        model.handed_over = false;
        model.held = false;
        held_buffer = nullptr;
        break;
    }
    check_invariants();
  }
  return 0;
}
