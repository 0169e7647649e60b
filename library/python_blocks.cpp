// Function blocks PYTHON_EVAL, PYTHON_POLL and PYTHON_GEAR: IEC code has the
// host evaluate a text of Python and receives the answer, through the
// exchange step __PythonEvalFB of the Python bridge.
//
// PYTHON_EVAL evaluates once per rising edge of TRIGGER, PYTHON_POLL one
// evaluation after another while TRIGGER is TRUE. PYTHON_GEAR counts its
// executions and fires an inner PYTHON_EVAL on every PERIOD-th one while
// TRIGGER is TRUE; its network is ADD, EQ, a selection and AND, and each
// intermediate result is stored in the instance, where it can be traced and
// forced. A forced intermediate is not computed; later steps read its
// forced value.
#include "library/standard_functions.h"
#include "library/string_cells.h"
#include "include/plcapp.h"

namespace {

void init_evaluator(PYTHON_EVAL* data, IEC_BOOL retain) {
  plc::init_value(data->EN, 1, retain);
  plc::init_value(data->ENO, 1, retain);
  plc::init_value(data->TRIGGER, 0, retain);
  plc::init_string(data->SOURCE, retain);
  plc::init_value(data->DONE, 0, retain);
  plc::init_string(data->ANSWER, retain);
  plc::init_value(data->PHASE, 0, retain);
  plc::init_string(data->XFER, retain);
  plc::init_string(data->LATCH, retain);
  plc::init_value(data->TRIGGER_PREV, 0, retain);
  plc::init_value(data->ARMED, 0, retain);
}

void run_evaluator(PYTHON_EVAL* data, int32_t poll) {
  if (plc::read(data->EN) == 0) {
    plc::write(data->ENO, 0);
    return;
  }
  plc::write(data->ENO, 1);
  __PythonEvalFB(poll, data);
}

}  // namespace

extern "C" {

void PYTHON_EVAL_init__(PYTHON_EVAL* data, IEC_BOOL retain) { init_evaluator(data, retain); }
void PYTHON_EVAL_body__(PYTHON_EVAL* data) { run_evaluator(data, 0); }

void PYTHON_POLL_init__(PYTHON_POLL* data, IEC_BOOL retain) { init_evaluator(data, retain); }
void PYTHON_POLL_body__(PYTHON_POLL* data) { run_evaluator(data, 1); }

void PYTHON_GEAR_init__(PYTHON_GEAR* data, IEC_BOOL retain) {
  plc::init_value(data->EN, 1, retain);
  plc::init_value(data->ENO, 1, retain);
  plc::init_value(data->PERIOD, 0, retain);
  plc::init_value(data->TRIGGER, 0, retain);
  plc::init_string(data->SOURCE, retain);
  plc::init_value(data->DONE, 0, retain);
  plc::init_string(data->ANSWER, retain);
  PYTHON_EVAL_init__(&data->EVALUATOR, retain);
  plc::init_value(data->COUNT, 0, retain);
  plc::init_value(data->NEXT_COUNT, 0, retain);
  plc::init_value(data->AT_PERIOD, 0, retain);
  plc::init_value(data->NEW_COUNT, 0, retain);
  plc::init_value(data->FIRE, 0, retain);
}

void PYTHON_GEAR_body__(PYTHON_GEAR* data) {
  if (plc::read(data->EN) == 0) {
    plc::write(data->ENO, 0);
    return;
  }
  plc::write(data->ENO, 1);

  // NEXT_COUNT := ADD(COUNT, 1), modulo 65,536.
  if (!plc::is_forced(data->NEXT_COUNT)) {
    plc::store(data->NEXT_COUNT.value, ADD__UINT__UINT(1, nullptr, 2, unsigned{plc::read(data->COUNT)}, 1u));
  }
  // AT_PERIOD := EQ(PERIOD, NEXT_COUNT).
  if (!plc::is_forced(data->AT_PERIOD)) {
    plc::store(data->AT_PERIOD.value, EQ__BOOL__UINT(1, nullptr, 2, unsigned{plc::read(data->PERIOD)},
                                                     unsigned{plc::read(data->NEXT_COUNT)}));
  }
  // NEW_COUNT := SEL(AT_PERIOD, NEXT_COUNT, 0), made in place.
  if (!plc::is_forced(data->NEW_COUNT)) {
    plc::store(data->NEW_COUNT.value,
               plc::read(data->AT_PERIOD) != 0 ? IEC_UINT{0} : plc::read(data->NEXT_COUNT));
  }
  plc::write(data->COUNT, plc::read(data->NEW_COUNT));
  // FIRE := AND(AT_PERIOD, TRIGGER).
  if (!plc::is_forced(data->FIRE)) {
    plc::store(data->FIRE.value, AND__BOOL__BOOL(1, nullptr, 2, unsigned{plc::read(data->AT_PERIOD)},
                                                 unsigned{plc::read(data->TRIGGER)}));
  }

  plc::write(data->EVALUATOR.TRIGGER, plc::read(data->FIRE));
  plc::write_string(data->EVALUATOR.SOURCE, data->SOURCE.value);
  PYTHON_EVAL_body__(&data->EVALUATOR);
  plc::write(data->DONE, plc::read(data->EVALUATOR.DONE));
  plc::write_string(data->ANSWER, data->EVALUATOR.ANSWER.value);
}

}  // extern "C"
