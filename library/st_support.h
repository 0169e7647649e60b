// What code generated from Structured Text calls beyond the cell rules:
// arithmetic with no undefined behaviour (integers wrap in their type's
// width; division and MOD by zero give 0 and log once per place at level 1;
// real to integer conversions round half away from zero and saturate, NaN
// gives 0), the bit-string shifts and rotations, TIME arithmetic, and the
// STRING values' reads, writes and comparisons. Everything here runs on the
// cycle thread: no allocation, no lock, no blocking call.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "include/plcapp.h"
#include "library/cells.h"
#include "library/string_cells.h"

namespace plc::st {

// One place in the source that can divide by zero: logged the first time only.
struct Site {
  const char* pou;
  unsigned line;
  std::atomic<bool> logged{false};
};

inline void report_division_by_zero(Site& site) {
  if (site.logged.exchange(true, std::memory_order_relaxed)) return;
  char text[96];
  int n = std::snprintf(text, sizeof text, "%s line %u: division by zero gives 0", site.pou, site.line);
  if (n > 0) LogMessage(1, text, static_cast<uint32_t>(n < static_cast<int>(sizeof text) ? n : sizeof text - 1));
}

template <class T>
using wide_unsigned = std::conditional_t<(sizeof(T) < 8), std::uint32_t, std::uint64_t>;

// Integer +, -, * and negation wrap in T's width (computed unsigned, where
// wrapping is defined, then narrowed, which C++20 defines as modular).
template <class T>
inline T add(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(static_cast<wide_unsigned<T>>(a) + static_cast<wide_unsigned<T>>(b));
  } else {
    return a + b;
  }
}
template <class T>
inline T sub(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(static_cast<wide_unsigned<T>>(a) - static_cast<wide_unsigned<T>>(b));
  } else {
    return a - b;
  }
}
template <class T>
inline T mul(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(static_cast<std::uint64_t>(static_cast<wide_unsigned<T>>(a)) *
                          static_cast<std::uint64_t>(static_cast<wide_unsigned<T>>(b)));
  } else {
    return a * b;
  }
}
template <class T>
inline T neg(T a) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(wide_unsigned<T>{0} - static_cast<wide_unsigned<T>>(a));
  } else {
    return -a;
  }
}
template <class T>
inline T div(T a, T b, Site& site) {
  if (b == T{0}) {
    report_division_by_zero(site);
    return T{0};
  }
  if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (b == T{-1}) return neg(a);  // the most negative value over -1 wraps to itself
  }
  return static_cast<T>(a / b);
}
template <class T>
inline T mod(T a, T b, Site& site) {
  if (b == T{0}) {
    report_division_by_zero(site);
    return T{0};
  }
  if constexpr (std::is_signed_v<T>) {
    if (b == T{-1}) return T{0};
  }
  return static_cast<T>(a % b);
}

// ** and EXPT: the real power.
template <class T, class E>
inline T power(T base, E exponent) {
  return static_cast<T>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
}

// SHL, SHR: bits shifted out are lost; a count outside 0..width-1 gives 0.
// ROL, ROR: the count is taken modulo the width.
template <class T, class N>
inline T shl(T value, N count) {
  constexpr int width = sizeof(T) * 8;
  if (count < 0 || static_cast<std::int64_t>(count) >= width) return T{0};
  return static_cast<T>(static_cast<std::uint64_t>(value) << count);
}
template <class T, class N>
inline T shr(T value, N count) {
  constexpr int width = sizeof(T) * 8;
  if (count < 0 || static_cast<std::int64_t>(count) >= width) return T{0};
  return static_cast<T>(static_cast<std::uint64_t>(value) >> count);
}
template <class T, class N>
inline T rol(T value, N count) {
  constexpr std::int64_t width = sizeof(T) * 8;
  const int n = static_cast<int>(((static_cast<std::int64_t>(count) % width) + width) % width);
  if (n == 0) return value;
  const std::uint64_t v = value;
  return static_cast<T>((v << n) | (v >> (width - n)));
}
template <class T, class N>
inline T ror(T value, N count) {
  constexpr std::int64_t width = sizeof(T) * 8;
  const std::int64_t n = ((static_cast<std::int64_t>(count) % width) + width) % width;
  return rol(value, width - n);
}

// Integer to integer: modular (wraps), as C++20 narrowing is.
template <class To, class From>
inline To convert_integer(From value) {
  return static_cast<To>(value);
}

// Real to integer: rounds half away from zero, saturates at the type's
// limits, NaN gives 0.
template <class To, class From>
inline To real_to_integer(From value) {
  const long double v = std::round(static_cast<long double>(value));
  if (std::isnan(v)) return To{0};
  if (v <= static_cast<long double>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (v >= static_cast<long double>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}
// TRUNC: towards zero, saturated the same way, to DINT.
template <class From>
inline IEC_DINT trunc(From value) {
  return real_to_integer<IEC_DINT>(std::trunc(static_cast<long double>(value)));
}

template <class T>
inline T abs_value(T value) {
  if constexpr (std::is_integral_v<T>) {
    return value < 0 ? neg(value) : value;
  } else {
    return std::fabs(value);
  }
}

template <class T>
inline T limit(T low, T value, T high) {
  return value < low ? low : (value > high ? high : value);
}

// ---- STRING values ----
inline IEC_STRING read_string(const PLC_STRING_CELL& cell) {
  IEC_STRING s;
  copy_relaxed(&s, &cell.value, sizeof s);
  return s;
}
inline IEC_STRING make_string(const char* text, unsigned length) {
  IEC_STRING s{};
  s.len = static_cast<int8_t>(length);
  std::memcpy(s.body, text, length);
  return s;
}
// Comparison as the standard orders strings: byte by byte, a prefix first.
inline int compare(const IEC_STRING& a, const IEC_STRING& b) {
  const unsigned la = string_length(a), lb = string_length(b);
  const int c = std::memcmp(a.body, b.body, la < lb ? la : lb);
  if (c != 0) return c < 0 ? -1 : 1;
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

// A STRING into a STRING[n]: the first n characters.
inline IEC_STRING fit(IEC_STRING value, unsigned capacity) {
  if (string_length(value) > capacity) value.len = static_cast<int8_t>(capacity);
  return value;
}

}  // namespace plc::st
