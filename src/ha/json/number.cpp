#include "ha/json/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

// libc++ gained floating-point from_chars only in LLVM 20; before that the
// "C"-locale strtod reads numbers (also selectable by hand, to test that path).
#ifndef HA_JSON_FLOAT_FROM_CHARS
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 200000
#define HA_JSON_FLOAT_FROM_CHARS 0
#else
#define HA_JSON_FLOAT_FROM_CHARS 1
#endif
#endif

#include <clocale>
#if __has_include(<xlocale.h>)
#include <xlocale.h>
#endif

namespace ha::json {

// ---------------------------------------------------------------------------
// Reading

namespace {

// strtod under the "C" locale, whatever locale the process runs in.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

#if HA_JSON_FLOAT_FROM_CHARS
// Whether a literal that the converter found out of range is tiny rather than
// huge: its first significant digit lies right of the decimal point.
bool literalUnderflows(std::string_view lit) {
  std::size_t i = lit.empty() || lit[0] != '-' ? 0 : 1;
  long long pointPos = 0;  // decimal exponent of the first significant digit, plus one
  bool seenDigit = false, afterPoint = false;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    char c = lit[i];
    if (c == '.') {
      afterPoint = true;
      continue;
    }
    if (!seenDigit) {
      if (c == '0') {
        if (afterPoint) --pointPos;
        continue;
      }
      seenDigit = true;
      if (!afterPoint) ++pointPos;
    } else if (!afterPoint) {
      ++pointPos;
    }
  }
  long long exp = 0;
  if (i < lit.size()) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return pointPos + exp <= 0;
}
#endif

}  // namespace

Result<double> literalToDouble(std::string_view lit) {
  double d = 0;
#if HA_JSON_FLOAT_FROM_CHARS
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec == std::errc() && end == lit.data() + lit.size()) return d;
  if (ec == std::errc::result_out_of_range && literalUnderflows(lit)) {
    // Subnormal or zero: the value is representable, only the range report differs.
    std::string buf(lit);
    d = strtod_l(buf.c_str(), nullptr, cLocale());
    if (d == 0 && lit[0] == '-') d = -0.0;
    return d;
  }
#else
  std::string buf(lit);
  d = strtod_l(buf.c_str(), nullptr, cLocale());
  if (!std::isinf(d)) return d;
#endif
  return fail("json: number " + std::string(lit) + " is out of range for a 64-bit float");
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// The shortest digits that read back as a finite, non-zero, positive double,
// with the decimal exponent of the first: the value is D.DDD × 10^exp.
struct Shortest {
  char digits[24];
  std::size_t n = 0;
  int exp = 0;
};

Shortest shortestDigits(double a) {
  char sciBuf[kNumberBufferSize];
  auto res = std::to_chars(sciBuf, sciBuf + sizeof sciBuf, a, std::chars_format::scientific);
  std::string_view sci(sciBuf, static_cast<std::size_t>(res.ptr - sciBuf));
  // sci is D[.DDD]e(+|-)XX
  Shortest s;
  std::size_t ePos = sci.find('e');
  for (std::size_t i = 0; i < ePos; ++i) {
    if (sci[i] != '.') s.digits[s.n++] = sci[i];
  }
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), s.exp);
  return s;
}

char* put(char* out, const char* p, std::size_t len) {
  std::memcpy(out, p, len);
  return out + len;
}

// 0.000DDD, DDD000 or DD.DDD
char* layOutPlain(char* out, const Shortest& s) {
  long point = s.exp + 1;  // digits before the decimal point
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    for (long k = 0; k < -point; ++k) *out++ = '0';
    return put(out, s.digits, s.n);
  }
  auto before = static_cast<std::size_t>(point);
  if (before >= s.n) {
    out = put(out, s.digits, s.n);
    for (std::size_t k = s.n; k < before; ++k) *out++ = '0';
    return out;
  }
  out = put(out, s.digits, before);
  *out++ = '.';
  return put(out, s.digits + before, s.n - before);
}

// D.DDDe+XX or De-XX
char* layOutExponent(char* out, char* end, const Shortest& s) {
  *out++ = s.digits[0];
  if (s.n > 1) {
    *out++ = '.';
    out = put(out, s.digits + 1, s.n - 1);
  }
  *out++ = 'e';
  *out++ = s.exp < 0 ? '-' : '+';
  return std::to_chars(out, end, s.exp < 0 ? -s.exp : s.exp).ptr;
}

}  // namespace

char* formatNumberTo(char* buf, double d) {
  char* out = buf;
  char* const end = buf + kNumberBufferSize;
  if (std::signbit(d)) *out++ = '-';
  if (d == 0) {
    *out++ = '0';
    return out;
  }
  double a = std::fabs(d);
  // Integers that a double holds exactly print as themselves, which is also
  // their shortest round-trip text; most numbers in configurations are such.
  if (a < 9007199254740992.0 && a == std::floor(a)) {
    return std::to_chars(out, end, static_cast<std::int64_t>(a)).ptr;
  }
  Shortest s = shortestDigits(a);
  return a >= 1e-6 && a < 1e21 ? layOutPlain(out, s) : layOutExponent(out, end, s);
}

std::string formatNumber(double d) {
  char buf[kNumberBufferSize];
  return std::string(buf, formatNumberTo(buf, d));
}

}  // namespace ha::json
