// The IEC elementary types' table and each type's decoding, formats,
// parsing and encoding.
//
//   table        kTypes, by code
//   numbers      integer and floating-point text both ways
//   time         TIME literals; DATE, TOD and DT from and to civil dates
//   strings      IEC $ escapes
//   the API      decode, format, parse, encode by kind
#include "host/iec_value.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace host {
namespace {

// ---- table ----------------------------------------------------------------

const std::vector<IecType> kTypes = {
    {"REAL", 0, 4, IecKind::real, "a number of at most 3.4028235e38 in magnitude, nan or inf"},
    {"LREAL", 1, 8, IecKind::real, "a number of at most 1.7976931348623157e308 in magnitude, nan or inf"},
    {"SINT", 2, 1, IecKind::signed_int, "-128..127"},
    {"INT", 3, 2, IecKind::signed_int, "-32768..32767"},
    {"DINT", 4, 4, IecKind::signed_int, "-2147483648..2147483647"},
    {"LINT", 5, 8, IecKind::signed_int, "-9223372036854775808..9223372036854775807"},
    {"USINT", 6, 1, IecKind::unsigned_int, "0..255"},
    {"UINT", 7, 2, IecKind::unsigned_int, "0..65535"},
    {"UDINT", 8, 4, IecKind::unsigned_int, "0..4294967295"},
    {"ULINT", 9, 8, IecKind::unsigned_int, "0..18446744073709551615"},
    {"TIME", 10, 8, IecKind::time,
     "a duration such as T#1h2m3s4ms, T#-500ms or 500ms (units d h m s ms us ns) within about +-292 years"},
    {"BYTE", 11, 1, IecKind::bit_string, "0..255 (16#00..16#FF)"},
    {"WORD", 12, 2, IecKind::bit_string, "0..65535 (16#0000..16#FFFF)"},
    {"DWORD", 13, 4, IecKind::bit_string, "0..4294967295 (16#0..16#FFFFFFFF)"},
    {"LWORD", 14, 8, IecKind::bit_string, "0..18446744073709551615 (16#0..16#FFFFFFFFFFFFFFFF)"},
    {"BOOL", 15, 1, IecKind::boolean, "TRUE, FALSE, 1, 0, ON or OFF"},
    {"STRING", 16, 127, IecKind::string,
     "a text of at most 126 bytes, in single quotes ($$ $' $N $T $hh escapes), double quotes or bare"},
    {"DATE", 17, 8, IecKind::date, "a date such as D#2024-01-31 (1970..2262)"},
    {"TOD", 18, 8, IecKind::tod, "a time of day such as TOD#12:30:00.5 (00:00:00..23:59:59.999999999)"},
    {"DT", 19, 8, IecKind::dt, "a date and time such as DT#2024-01-31-12:30:00 (1970..2262)"},
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

uint64_t width_mask(const IecType& t) {
  return t.width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * t.width)) - 1;
}

// Drops a leading "NAME#" for any of `names` (INT#5, T#1s, TOD#12:00).
std::string drop_prefix(const std::string& text, std::initializer_list<const char*> names) {
  const auto hash = text.find('#');
  if (hash == std::string::npos) return text;
  const std::string head = upper(text.substr(0, hash));
  for (const char* n : names) {
    if (head == n) return text.substr(hash + 1);
  }
  return text;
}

// ---- numbers --------------------------------------------------------------

// Digits in `base` with single underscores between them; false on anything else or overflow.
bool parse_digits(const std::string& s, unsigned base, uint64_t* out) {
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  uint64_t v = 0;
  bool any = false;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return false;
      prev = c;
      continue;
    }
    prev = c;
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    v = v * base + d;
    any = true;
  }
  *out = v;
  return any;
}

// An integer literal: [+|-]digits, or base#digits for base 2, 8, 10, 16.
// *negative for a minus; false (with *overflow when the digits were fine
// but did not fit 64 bits) on anything else.
bool parse_integer(const std::string& text, bool* negative, uint64_t* magnitude, bool* overflow) {
  *overflow = false;
  std::string s = text;
  *negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    *negative = s[0] == '-';
    s.erase(0, 1);
  }
  unsigned base = 10;
  if (const auto hash = s.find('#'); hash != std::string::npos) {
    const std::string b = s.substr(0, hash);
    if (b == "2") base = 2;
    else if (b == "8") base = 8;
    else if (b == "10") base = 10;
    else if (b == "16") base = 16;
    else return false;
    s = s.substr(hash + 1);
  }
  if (!parse_digits(s, base, magnitude)) {
    // Digits that are all valid but too many: out of range rather than not a number.
    uint64_t digit;
    *overflow = !s.empty() && s.front() != '_' && s.back() != '_' && s.find("__") == std::string::npos &&
                std::all_of(s.begin(), s.end(), [&](char c) {
                  return c == '_' || parse_digits(std::string(1, c), base, &digit);
                });
    return false;
  }
  return true;
}

template <typename F>
std::string shortest(F f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

float real_of(uint64_t bits) {
  const uint32_t b = static_cast<uint32_t>(bits);
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
double lreal_of(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

std::string hex_literal(uint64_t v, unsigned digits) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (int shift = static_cast<int>(digits) * 4 - 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  return "16#" + out;
}

// ---- time -----------------------------------------------------------------

constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerMs = 1000 * kNsPerUs;
constexpr int64_t kNsPerS = 1000 * kNsPerMs;
constexpr int64_t kNsPerMin = 60 * kNsPerS;
constexpr int64_t kNsPerH = 60 * kNsPerMin;
constexpr int64_t kNsPerDay = 24 * kNsPerH;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}
unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string two(unsigned v) { return std::string(1, char('0' + v / 10 % 10)) + char('0' + v % 10); }

// hh:mm:ss and a fraction without trailing zeros.
std::string clock_text(int64_t ns_of_day) {
  const int64_t h = ns_of_day / kNsPerH, m = ns_of_day / kNsPerMin % 60, s = ns_of_day / kNsPerS % 60;
  std::string out = (h < 10 ? "0" : "") + std::to_string(h) + ":" + two(unsigned(m)) + ":" + two(unsigned(s));
  int64_t frac = ns_of_day % kNsPerS;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

std::string date_text(int64_t days) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  return std::to_string(y) + "-" + two(m) + "-" + two(d);
}

// "2024-01-31" into days.
bool parse_date_part(const std::string& s, int64_t* days) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  uint64_t y, m, d;
  if (!parse_digits(s.substr(0, 4), 10, &y) || !parse_digits(s.substr(5, 2), 10, &m) ||
      !parse_digits(s.substr(8, 2), 10, &d)) {
    return false;
  }
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(static_cast<int64_t>(y), static_cast<unsigned>(m))) return false;
  *days = days_from_civil(static_cast<int64_t>(y), static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

// "12:30", "12:30:05" or "12:30:05.25" into nanoseconds of the day.
bool parse_clock_part(const std::string& s, int64_t* ns) {
  std::string main = s, frac;
  if (const auto dot = s.find('.'); dot != std::string::npos) {
    main = s.substr(0, dot);
    frac = s.substr(dot + 1);
    if (frac.empty() || frac.size() > 9 ||
        !std::all_of(frac.begin(), frac.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return false;
    }
  }
  if (main.size() != 5 && main.size() != 8) return false;
  if (main[2] != ':' || (main.size() == 8 && main[5] != ':')) return false;
  if (main.size() == 5 && !frac.empty()) return false;
  uint64_t h, m, sec = 0;
  if (!parse_digits(main.substr(0, 2), 10, &h) || !parse_digits(main.substr(3, 2), 10, &m) ||
      (main.size() == 8 && !parse_digits(main.substr(6, 2), 10, &sec))) {
    return false;
  }
  if (h > 23 || m > 59 || sec > 59) return false;
  int64_t f = 0;
  if (!frac.empty()) {
    f = std::stoll(frac);
    for (std::size_t i = frac.size(); i < 9; ++i) f *= 10;
  }
  *ns = static_cast<int64_t>(h) * kNsPerH + static_cast<int64_t>(m) * kNsPerMin +
        static_cast<int64_t>(sec) * kNsPerS + f;
  return true;
}

// ---- strings --------------------------------------------------------------

std::string quoted_iec(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "'";
  for (unsigned char c : text) {
    if (c == '$') out += "$$";
    else if (c == '\'') out += "$'";
    else if (c < 0x20 || c == 0x7f) {
      out += '$';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

bool unquote_iec(const std::string& body, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\'') return false;  // a quote inside needs $'
    if (c != '$') {
      *out += c;
      continue;
    }
    if (++i >= body.size()) return false;
    const char e = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i])));
    switch (e) {
      case '$': *out += '$'; break;
      case '\'': *out += '\''; break;
      case 'L': case 'N': *out += '\n'; break;
      case 'P': *out += '\f'; break;
      case 'R': *out += '\r'; break;
      case 'T': *out += '\t'; break;
      default: {
        uint64_t v;
        if (i + 1 >= body.size() || !parse_digits(body.substr(i, 2), 16, &v)) return false;
        *out += static_cast<char>(v);
        ++i;
      }
    }
  }
  return true;
}

}  // namespace

// ---- the API --------------------------------------------------------------

const std::vector<IecType>& iec_types() { return kTypes; }

const IecType* iec_type(const std::string& name) {
  std::string n = upper(name);
  if (n == "TIME_OF_DAY") n = "TOD";
  if (n == "DATE_AND_TIME") n = "DT";
  for (const IecType& t : kTypes) {
    if (n == t.name) return &t;
  }
  return nullptr;
}

const IecType* iec_type_of_code(uint32_t code) {
  return code < 60 ? &kTypes[code % 20] : nullptr;
}

std::size_t iec_decode(const IecType& t, const uint8_t* bytes, std::size_t available, IecValue* out) {
  if (t.kind == IecKind::string) {
    if (available < 1) return 0;
    const int length = static_cast<int8_t>(bytes[0]);
    if (length < 0 || length > 126 || available < static_cast<std::size_t>(length) + 1) return 0;
    out->bits = 0;
    out->text.assign(reinterpret_cast<const char*>(bytes + 1), static_cast<std::size_t>(length));
    return static_cast<std::size_t>(length) + 1;
  }
  if (available < t.width) return 0;
  uint64_t raw = 0;
  for (std::size_t b = 0; b < t.width; ++b) raw |= static_cast<uint64_t>(bytes[b]) << (8 * b);
  out->bits = raw;
  out->text.clear();
  return t.width;
}

int64_t iec_signed(const IecType& t, const IecValue& v) {
  const uint64_t raw = v.bits & width_mask(t);
  if (t.width >= 8) return static_cast<int64_t>(raw);
  const uint64_t sign = uint64_t{1} << (8 * t.width - 1);
  return static_cast<int64_t>((raw ^ sign) - sign);
}

double iec_real(const IecType& t, const IecValue& v) {
  return t.width == 4 ? static_cast<double>(real_of(v.bits)) : lreal_of(v.bits);
}

std::string iec_literal(const IecType& t, const IecValue& v) {
  const int64_t ns = static_cast<int64_t>(v.bits);
  switch (t.kind) {
    case IecKind::time: return time_literal(ns);
    case IecKind::date: return "D#" + date_text(floor_div(ns, kNsPerDay));
    case IecKind::tod:
      return ns < 0 ? "TOD#-" + clock_text(-(ns + 1) + 1) : "TOD#" + clock_text(ns);
    case IecKind::dt: {
      const int64_t days = floor_div(ns, kNsPerDay);
      return "DT#" + date_text(days) + "-" + clock_text(ns - days * kNsPerDay);
    }
    default: return {};
  }
}

std::string iec_table_text(const IecType& t, const IecValue& v) {
  switch (t.kind) {
    case IecKind::boolean: return (v.bits & 0xFF) ? "TRUE" : "FALSE";
    case IecKind::signed_int: return std::to_string(iec_signed(t, v));
    case IecKind::unsigned_int: return std::to_string(v.bits & width_mask(t));
    case IecKind::bit_string: return hex_literal(v.bits & width_mask(t), t.width * 2u);
    case IecKind::real: return t.width == 4 ? shortest(real_of(v.bits)) : shortest(lreal_of(v.bits));
    case IecKind::string: return quoted_iec(v.text);
    default: return iec_literal(t, v);
  }
}

std::string iec_csv_text(const IecType& t, const IecValue& v) {
  switch (t.kind) {
    case IecKind::bit_string: return std::to_string(v.bits & width_mask(t));
    case IecKind::time: return std::to_string(static_cast<int64_t>(v.bits));
    case IecKind::string: {
      std::string out = "\"";
      for (char c : v.text) {
        if (c == '"') out += '"';
        out += c;
      }
      return out + "\"";
    }
    default: return iec_table_text(t, v);
  }
}

std::string iec_json_text(const IecType& t, const IecValue& v) {
  switch (t.kind) {
    case IecKind::boolean: return (v.bits & 0xFF) ? "true" : "false";
    case IecKind::signed_int: return std::to_string(iec_signed(t, v));
    case IecKind::unsigned_int:
    case IecKind::bit_string: return std::to_string(v.bits & width_mask(t));
    case IecKind::real: {
      const double d = iec_real(t, v);
      if (std::isnan(d)) return "\"NaN\"";
      if (std::isinf(d)) return d < 0 ? "\"-Infinity\"" : "\"Infinity\"";
      // "-0" would read back as the integer 0: the sign of a zero needs a fraction.
      if (d == 0 && std::signbit(d)) return "-0.0";
      return iec_table_text(t, v);
    }
    case IecKind::string:
      return nlohmann::json(v.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    default: return std::to_string(static_cast<int64_t>(v.bits));
  }
}

std::string time_literal(int64_t ns) {
  // The magnitude unsigned, so the most negative TIME has one too.
  uint64_t rest = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (rest == 0) return "T#0s";
  std::string out = ns < 0 ? "T#-" : "T#";
  const std::pair<uint64_t, const char*> units[] = {{kNsPerDay, "d"}, {kNsPerH, "h"},   {kNsPerMin, "m"},
                                                    {kNsPerS, "s"},   {kNsPerMs, "ms"}, {kNsPerUs, "us"},
                                                    {1, "ns"}};
  for (const auto& [size, name] : units) {
    if (rest >= size) {
      out += std::to_string(rest / size) + name;
      rest %= size;
    }
  }
  return out;
}

bool parse_time(const std::string& text, int64_t* out) {
  std::string s = upper(drop_prefix(text, {"T", "TIME"}));
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return false;
  // Whole nanoseconds, summed up to 2^63 (the magnitude of the most negative TIME).
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  auto add = [&](uint64_t n) {
    if (n > kLimit - total) return false;
    total += n;
    return true;
  };
  std::size_t i = 0;
  bool any = false;
  while (i < s.size()) {
    if (s[i] == '_' && any) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    const std::string number = s.substr(start, i - start);
    const std::size_t ustart = i;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
    const std::string unit = s.substr(ustart, i - ustart);
    uint64_t size;
    if (unit == "D") size = kNsPerDay;
    else if (unit == "H") size = kNsPerH;
    else if (unit == "M") size = kNsPerMin;
    else if (unit == "S") size = kNsPerS;
    else if (unit == "MS") size = kNsPerMs;
    else if (unit == "US") size = kNsPerUs;
    else if (unit == "NS") size = 1;
    else return false;
    const auto dot = number.find('.');
    const std::string whole = number.substr(0, dot);
    const std::string frac = dot == std::string::npos ? "" : number.substr(dot + 1);
    if (whole.empty() || frac.find('.') != std::string::npos || (dot != std::string::npos && frac.empty())) {
      return false;
    }
    uint64_t w;
    if (!parse_digits(whole, 10, &w)) return false;
    if (w != 0 && w > kLimit / size) return false;
    if (!add(w * size)) return false;
    // The fraction, to whole nanoseconds (cut, not rounded).
    uint64_t scale = size;
    for (char c : frac) {
      scale /= 10;
      if (!add(static_cast<uint64_t>(c - '0') * scale)) return false;
    }
    any = true;
  }
  if (!any) return false;
  if (!negative && total == kLimit) return false;
  *out = negative ? static_cast<int64_t>(uint64_t{0} - total) : static_cast<int64_t>(total);
  return true;
}

bool iec_parse(const IecType& t, const std::string& text, IecValue* out, std::string* why) {
  *why = "not a " + std::string(t.name);
  IecValue v;
  switch (t.kind) {
    case IecKind::boolean: {
      const std::string u = upper(drop_prefix(text, {"BOOL"}));
      if (u == "TRUE" || u == "1" || u == "ON") v.bits = 1;
      else if (u == "FALSE" || u == "0" || u == "OFF") v.bits = 0;
      else return false;
      break;
    }
    case IecKind::signed_int:
    case IecKind::unsigned_int:
    case IecKind::bit_string: {
      bool negative = false, overflow = false;
      uint64_t magnitude = 0;
      if (!parse_integer(drop_prefix(text, {t.name}), &negative, &magnitude, &overflow)) {
        if (overflow) *why = "out of range";
        return false;
      }
      *why = "out of range";
      if (t.kind == IecKind::signed_int) {
        const uint64_t limit = uint64_t{1} << (8 * t.width - 1);  // |min|
        if (negative ? magnitude > limit : magnitude >= limit) return false;
        v.bits = (negative ? uint64_t{0} - magnitude : magnitude) & width_mask(t);
      } else {
        if ((negative && magnitude != 0) || magnitude > width_mask(t)) return false;
        v.bits = magnitude;
      }
      break;
    }
    case IecKind::real: {
      std::string s = drop_prefix(text, {t.name});
      if (!s.empty() && s[0] == '+') s.erase(0, 1);
      std::string digits;
      for (std::size_t i = 0; i < s.size(); ++i) {
        // Underscores only between digits, as in IEC literals.
        if (s[i] == '_' && i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
          continue;
        }
        digits += s[i];
      }
      if (digits.empty() || digits[0] == '+') return false;
      const char* first = digits.data();
      const char* last = first + digits.size();
      std::from_chars_result r;
      if (t.width == 4) {
        float f = 0;
        r = std::from_chars(first, last, f);
        uint32_t b;
        std::memcpy(&b, &f, 4);
        v.bits = b;
      } else {
        double d = 0;
        r = std::from_chars(first, last, d);
        std::memcpy(&v.bits, &d, 8);
      }
      if (r.ptr != last) return false;
      if (r.ec == std::errc::result_out_of_range) {
        *why = "out of range";
        return false;
      }
      if (r.ec != std::errc()) return false;
      break;
    }
    case IecKind::time: {
      int64_t ns;
      if (!parse_time(text, &ns)) return false;
      v.bits = static_cast<uint64_t>(ns);
      break;
    }
    case IecKind::date: {
      int64_t days;
      if (!parse_date_part(drop_prefix(text, {"D", "DATE"}), &days)) return false;
      if (days < 0 || days > INT64_MAX / kNsPerDay) {
        *why = "out of range";
        return false;
      }
      v.bits = static_cast<uint64_t>(days * kNsPerDay);
      break;
    }
    case IecKind::tod: {
      int64_t ns;
      if (!parse_clock_part(drop_prefix(text, {"TOD", "TIME_OF_DAY"}), &ns)) return false;
      v.bits = static_cast<uint64_t>(ns);
      break;
    }
    case IecKind::dt: {
      const std::string s = drop_prefix(text, {"DT", "DATE_AND_TIME"});
      int64_t days, ns;
      if (s.size() < 16 || s[10] != '-' || !parse_date_part(s.substr(0, 10), &days) ||
          !parse_clock_part(s.substr(11), &ns)) {
        return false;
      }
      if (days < 0 || days >= INT64_MAX / kNsPerDay) {
        *why = "out of range";
        return false;
      }
      v.bits = static_cast<uint64_t>(days * kNsPerDay + ns);
      break;
    }
    case IecKind::string: {
      std::string s;
      if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        if (!unquote_iec(text.substr(1, text.size() - 2), &s)) {
          *why = "not a STRING literal ($$ $' $L $N $P $R $T or $ and two hex digits)";
          return false;
        }
      } else if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        s = text.substr(1, text.size() - 2);
      } else {
        s = text;
      }
      if (s.size() > 126) {
        *why = "longer than 126 bytes";
        return false;
      }
      v.text = std::move(s);
      break;
    }
  }
  *out = std::move(v);
  why->clear();
  return true;
}

std::vector<uint8_t> iec_encode(const IecType& t, const IecValue& v) {
  if (t.kind == IecKind::string) {
    std::vector<uint8_t> bytes(127, 0);
    const std::size_t n = std::min<std::size_t>(v.text.size(), 126);
    bytes[0] = static_cast<uint8_t>(n);
    std::memcpy(bytes.data() + 1, v.text.data(), n);
    return bytes;
  }
  std::vector<uint8_t> bytes(t.width);
  for (std::size_t b = 0; b < t.width; ++b) bytes[b] = static_cast<uint8_t>(v.bits >> (8 * b));
  return bytes;
}

}  // namespace host
