// Program TOTALS, run by a retained instance: CYCLES counts its cycles and
// every other variable is a fixed function of it (totals.h), one of every
// elementary type, so the retain store saves and restores real values of
// each. Its first cycle after a start records what the start found.
#include <cstring>

#include "application/conveyor/totals.h"
#include "library/cells.h"
#include "library/string_cells.h"

namespace {

// Whether the instance holds totals_for(c) (or, for c 0, the initial zeros).
bool holds(TOTALS& p, std::uint32_t c) {
  const conveyor::Totals t = c == 0 ? conveyor::Totals{} : conveyor::totals_for(c);
  const unsigned len = plc::string_length(p.T_STRING.value);
  return plc::read(p.T_BOOL) == t.t_bool && plc::read(p.T_SINT) == t.t_sint && plc::read(p.T_INT) == t.t_int &&
         plc::read(p.T_DINT) == t.t_dint && plc::read(p.T_LINT) == t.t_lint &&
         plc::read(p.T_USINT) == t.t_usint && plc::read(p.T_UINT) == t.t_uint &&
         plc::read(p.T_ULINT) == t.t_ulint && plc::read(p.T_REAL) == t.t_real &&
         plc::read(p.T_LREAL) == t.t_lreal && plc::read(p.T_BYTE) == t.t_byte &&
         plc::read(p.T_WORD) == t.t_word && plc::read(p.T_DWORD) == t.t_dword &&
         plc::read(p.T_LWORD) == t.t_lword && plc::read(p.T_TIME) == t.t_time &&
         len == plc::string_length(t.t_string) && std::memcmp(p.T_STRING.value.body, t.t_string.body, len) == 0 &&
         plc::read(p.T_DATE) == t.t_date && plc::read(p.T_TOD) == t.t_tod && plc::read(p.T_DT) == t.t_dt;
}

}  // namespace

extern "C" {

void TOTALS_init__(TOTALS* data, IEC_BOOL retain) {
  PLC_TOTALS_LOCALS(PLC_INIT_LOCAL, TOTALS0)
  plc::store(data->RESTORED, int64_t{-1});
  plc::store(data->RESTORED_OK, int32_t{0});
  plc::store(data->RAN, uint32_t{0});
}

void TOTALS_body__(TOTALS* data) {
  TOTALS& p = *data;
  if (plc::load(p.RAN) == 0) {
    const IEC_UDINT restored = plc::read(p.CYCLES);
    plc::store(p.RESTORED_OK, int32_t{holds(p, restored) ? 1 : 0});
    plc::store(p.RESTORED, static_cast<int64_t>(restored));
  }
  plc::write(p.CYCLES, plc::read(p.CYCLES) + 1u);
  const conveyor::Totals t = conveyor::totals_for(plc::read(p.CYCLES));
  plc::write(p.T_BOOL, t.t_bool);
  plc::write(p.T_SINT, t.t_sint);
  plc::write(p.T_INT, t.t_int);
  plc::write(p.T_DINT, t.t_dint);
  plc::write(p.T_LINT, t.t_lint);
  plc::write(p.T_USINT, t.t_usint);
  plc::write(p.T_UINT, t.t_uint);
  plc::write(p.T_ULINT, t.t_ulint);
  plc::write(p.T_REAL, t.t_real);
  plc::write(p.T_LREAL, t.t_lreal);
  plc::write(p.T_BYTE, t.t_byte);
  plc::write(p.T_WORD, t.t_word);
  plc::write(p.T_DWORD, t.t_dword);
  plc::write(p.T_LWORD, t.t_lword);
  plc::write(p.T_TIME, t.t_time);
  plc::write_string(p.T_STRING, t.t_string);
  plc::write(p.T_DATE, t.t_date);
  plc::write(p.T_TOD, t.t_tod);
  plc::write(p.T_DT, t.t_dt);
  plc::store(p.RAN, plc::load(p.RAN) + 1);
}

}  // extern "C"
