// Program BELT: the belt runs while RUN is TRUE and JAM is FALSE, ramping
// SPEED linearly from 0 to SPEED_SET within RAMP; every 100 mm it moves
// delivers a part (PARTS and SHIFT_PARTS count it); the running time adds
// up in RUN_NS. ALARMS bit 0 follows JAM, and LOG logs each jam.
#include <cstring>

#include "application/conveyor/conveyor_app.h"
#include "library/cells.h"

namespace {

constexpr double kPartPitchMm = 100.0;
constexpr char kJammed[] = "conveyor jammed";

}  // namespace

extern "C" {

void BELT_init__(BELT* data, IEC_BOOL retain) {
  PLC_BELT_LOCALS(PLC_INIT_LOCAL, BELT0)
  PLC_BELT_EXTERNALS(PLC_BIND_EXTERNAL, BELT0)
  LOGGER_init__(&data->LOG, retain);
  IEC_STRING text{};
  text.len = static_cast<int8_t>(sizeof kJammed - 1);
  std::memcpy(text.body, kJammed, sizeof kJammed - 1);
  plc::init_value(data->LOG.TEXT, text, retain);
  plc::init_value(data->LOG.SEVERITY, int32_t{PLC_LOG_LEVEL_WARNING}, retain);
}

void BELT_body__(BELT* data) {
  const auto tick_ns = static_cast<IEC_TIME>(plc::load(common_ticktime__));
  const IEC_BOOL jam = plc::read_bound(data->JAM) != 0 ? 1 : 0;
  plc::write(data->MOVING, plc::read_bound(data->RUN) != 0 && jam == 0 ? 1 : 0);

  IEC_REAL speed = 0.0f;
  if (plc::read(data->MOVING) != 0) {
    const IEC_TIME ramp = plc::read_bound(data->RAMP);
    IEC_TIME elapsed = plc::read(data->ELAPSED) + tick_ns;
    if (ramp > 0 && elapsed > ramp) elapsed = ramp;
    plc::write(data->ELAPSED, elapsed);
    const auto set = static_cast<IEC_REAL>(plc::read_bound(data->SPEED_SET));
    const IEC_TIME ramped = plc::read(data->ELAPSED);
    speed = ramp > 0 && ramped < ramp
                ? static_cast<IEC_REAL>(set * static_cast<double>(ramped) / static_cast<double>(ramp))
                : set;
    plc::write_bound(data->RUN_NS, __IS_GLOBAL_RUN_NS_FORCED,
                     plc::read_bound(data->RUN_NS) + static_cast<IEC_ULINT>(tick_ns));
  } else {
    plc::write(data->ELAPSED, IEC_TIME{0});
  }
  plc::write_bound(data->SPEED, __IS_GLOBAL_SPEED_FORCED, speed);

  // The distance of this cycle, at the speed the belt has now (a forced
  // SPEED moves it at the forced speed).
  plc::write(data->STEP, plc::read_bound(data->SPEED) * static_cast<IEC_REAL>(tick_ns) / 1e9f);
  IEC_LREAL position = plc::read(data->POSITION) + static_cast<IEC_LREAL>(plc::read(data->STEP));
  if (position >= kPartPitchMm) {
    position -= kPartPitchMm;
    plc::write_bound(data->PARTS, __IS_GLOBAL_PARTS_FORCED, plc::read_bound(data->PARTS) + 1);
    plc::write_bound(data->SHIFT_PARTS, __IS_GLOBAL_SHIFT_PARTS_FORCED, plc::read_bound(data->SHIFT_PARTS) + 1u);
  }
  plc::write(data->POSITION, position);

  const IEC_WORD alarms = plc::read_bound(data->ALARMS);
  plc::write_bound(data->ALARMS, __IS_GLOBAL_ALARMS_FORCED, static_cast<IEC_WORD>((alarms & ~1u) | jam));
  plc::write(data->LOG.TRIGGER, jam);
  LOGGER_body__(&data->LOG);
}

}  // extern "C"
