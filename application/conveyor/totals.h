// The values program TOTALS keeps, each a fixed function of CYCLES, so a
// value restored from the retain file can be told from any other. Shared
// by the program and its tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "application/conveyor/conveyor_app.h"

namespace conveyor {

struct Totals {
  IEC_BOOL t_bool;
  IEC_SINT t_sint;
  IEC_INT t_int;
  IEC_DINT t_dint;
  IEC_LINT t_lint;
  IEC_USINT t_usint;
  IEC_UINT t_uint;
  IEC_ULINT t_ulint;
  IEC_REAL t_real;
  IEC_LREAL t_lreal;
  IEC_BYTE t_byte;
  IEC_WORD t_word;
  IEC_DWORD t_dword;
  IEC_LWORD t_lword;
  IEC_TIME t_time;
  IEC_STRING t_string;
  IEC_DATE t_date;
  IEC_TOD t_tod;
  IEC_DT t_dt;
};

inline constexpr std::int64_t kSecondNs = 1000000000;

// The values for CYCLES = c. Integer results wrap as their type does.
inline Totals totals_for(std::uint32_t c) {
  Totals t{};
  t.t_bool = static_cast<IEC_BOOL>(c & 1u);
  t.t_sint = static_cast<IEC_SINT>(static_cast<std::uint8_t>(c) - 100u);
  t.t_int = static_cast<IEC_INT>(static_cast<std::uint16_t>(c * 3u) - 30000u);
  t.t_dint = static_cast<IEC_DINT>(c * 7u) - 1000000;
  t.t_lint = -static_cast<IEC_LINT>(c) * 1000000007LL;
  t.t_usint = static_cast<IEC_USINT>(c * 5u);
  t.t_uint = static_cast<IEC_UINT>(c * 11u);
  t.t_ulint = static_cast<IEC_ULINT>(c) << 33;
  t.t_real = static_cast<IEC_REAL>(c) * 0.25f;
  t.t_lreal = static_cast<IEC_LREAL>(c) / 1024.0 - 1.5;
  t.t_byte = static_cast<IEC_BYTE>(c ^ 0xA5u);
  t.t_word = static_cast<IEC_WORD>(c ^ 0x5A5Au);
  t.t_dword = c ^ 0xDEADBEEFu;
  t.t_lword = static_cast<IEC_LWORD>(c) * 0x0101010101010101ull;
  t.t_time = static_cast<IEC_TIME>(c) * 20000000;                                 // c x 20 ms
  char text[24];
  const int n = std::snprintf(text, sizeof text, "cycle %u", static_cast<unsigned>(c));
  t.t_string.len = static_cast<std::int8_t>(n);
  std::memcpy(t.t_string.body, text, static_cast<std::size_t>(n));
  t.t_date = (19723 + static_cast<IEC_DATE>(c % 1000)) * 86400 * kSecondNs;      // from D#2024-01-01
  t.t_tod = static_cast<IEC_TOD>(c % 86400) * kSecondNs;
  t.t_dt = 1704067200 * kSecondNs + static_cast<IEC_DT>(c) * kSecondNs / 10;  // from DT#2024-01-01-00:00:00
  return t;
}

}  // namespace conveyor
