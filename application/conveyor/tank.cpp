// Program TANK: each part delivered adds 0.5 l to LEVEL; the pump starts
// above 10 l, stops below 2 l and takes 0.25 l a cycle while it runs.
// STATUS: bit 0 the pump, bit 1 the level above 10 l.
#include "application/conveyor/conveyor_app.h"
#include "library/cells.h"

namespace {

constexpr IEC_LREAL kLitresPerPart = 0.5;
constexpr IEC_LREAL kHighLitres = 10.0;
constexpr IEC_LREAL kLowLitres = 2.0;
constexpr IEC_LREAL kPumpLitresPerCycle = 0.25;

}  // namespace

extern "C" {

void TANK_init__(TANK* data, IEC_BOOL retain) {
  PLC_TANK_LOCALS(PLC_INIT_LOCAL, TANK0)
  PLC_TANK_EXTERNALS(PLC_BIND_EXTERNAL, TANK0)
}

void TANK_body__(TANK* data) {
  const IEC_DINT parts = plc::read_bound(data->PARTS);
  IEC_LREAL level = plc::read_bound(data->LEVEL) + (parts - plc::read(data->FILLED)) * kLitresPerPart;
  plc::write(data->FILLED, parts);
  const bool pump = level > kHighLitres || (plc::read(data->PUMP) != 0 && level > kLowLitres);
  plc::write(data->PUMP, pump ? 1 : 0);
  if (plc::read(data->PUMP) != 0) level = level > kPumpLitresPerCycle ? level - kPumpLitresPerCycle : 0.0;
  plc::write_bound(data->LEVEL, __IS_GLOBAL_LEVEL_FORCED, level);
  const IEC_BYTE status = static_cast<IEC_BYTE>((plc::read(data->PUMP) != 0 ? 1u : 0u) |
                                                (plc::read_bound(data->LEVEL) > kHighLitres ? 2u : 0u));
  plc::write_bound(data->STATUS, __IS_GLOBAL_STATUS_FORCED, status);
}

}  // extern "C"
