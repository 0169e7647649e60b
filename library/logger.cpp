// Function block LOGGER: one log message per rising edge of TRIGGER, at the
// level SEVERITY names (its low byte), with TEXT as the message. The body
// reads EN, TRIGGER, TEXT and SEVERITY and writes only ENO and TRIGGER_PREV.
#include "library/string_cells.h"
#include "include/plcapp.h"

extern "C" {

void LOGGER_init__(LOGGER* data, IEC_BOOL retain) {
  plc::init_value(data->EN, 1, retain);
  plc::init_value(data->ENO, 1, retain);
  plc::init_value(data->TRIGGER, 0, retain);
  plc::init_string(data->TEXT, retain);
  plc::init_value(data->SEVERITY, int32_t{PLC_LOG_LEVEL_INFO}, retain);
  plc::init_value(data->TRIGGER_PREV, 0, retain);
}

void LOGGER_body__(LOGGER* data) {
  if (plc::read(data->EN) == 0) {
    plc::write(data->ENO, 0);
    return;
  }
  plc::write(data->ENO, 1);
  const IEC_BOOL trigger = plc::read(data->TRIGGER);
  if (trigger != 0 && plc::read(data->TRIGGER_PREV) == 0) {
    // A message of at most 126 bytes is never refused, so the result tells
    // nothing. The text is sent as it stands, not terminated. The length
    // byte is signed: a negative one becomes a length LogMessage refuses
    // (and reports); 127 is held at 126, so the flags byte is never sent.
    const auto level = static_cast<uint8_t>(plc::read(data->SEVERITY) & 0xFF);
    const int8_t length = plc::load(data->TEXT.value.len);
    const auto sent = static_cast<uint32_t>(length > PLC_STRING_MAX ? PLC_STRING_MAX : int32_t{length});
    LogMessage(level, reinterpret_cast<const char*>(data->TEXT.value.body), sent);
  }
  plc::write(data->TRIGGER_PREV, trigger);
}

}  // extern "C"
