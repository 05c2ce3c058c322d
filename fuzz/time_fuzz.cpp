// Timestamps from peers and from the nonce file. A restatement of the RFC 3339
// profile decides validity for well-formed input; every accepted text must
// denote the instant it spells, and formatting must read back.
#include <chrono>
#include <optional>

#include "fuzz_check.h"
#include "ha/types.h"

namespace {

using namespace std::chrono;

std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The instant in whole seconds (fraction dropped), or nullopt when the text is
// not "YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)" with in-range fields.
std::optional<sys_seconds> reference(std::string_view s) {
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  year_month_day ymd{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  seconds offset{0};
  if (pos + 1 == s.size() && s[pos] == 'Z') {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours{*oh} + minutes{*om};
    if (s[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  return sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*se} - offset;
}

// The clock's type may not reach as far as the text can spell (nanoseconds
// since 1970 end in 2262); beyond it a refusal is sound, an overflow is not.
bool representable(sys_seconds t) {
  return t > floor<seconds>(ha::TimePoint::min()) + seconds{1} && t < floor<seconds>(ha::TimePoint::max()) - seconds{1};
}

bool fourDigitYear(sys_seconds t) {
  return t >= sys_days{year{0} / 1 / 1} && t < sys_days{year{10000} / 1 / 1};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz::bytes(data, size);
  auto got = ha::parseTime(text);
  auto want = reference(text);
  if (want && representable(*want)) {
    FUZZ_CHECK(got.has_value(), "refused a valid timestamp: %s", got.error().text().c_str());
    FUZZ_CHECK(floor<seconds>(*got) == *want, "wrong instant (off by %lld s)",
               static_cast<long long>((floor<seconds>(*got) - *want).count()));
  }
  if (!got) return 0;
  // Whatever is accepted must at least carry the date, the T, the time and a zone.
  FUZZ_CHECK(text.size() >= 20 && (text[10] == 'T' || text[10] == 't'), "accepted a text without date and time");
  if (want) FUZZ_CHECK(floor<seconds>(*got) == *want, "wrong instant for an out-of-range text");
  if (!fourDigitYear(floor<seconds>(*got))) return 0;
  auto formatted = ha::formatTime(*got);
  FUZZ_CHECK(formatted.size() == 20 && formatted.back() == 'Z', "formatTime form: %s", formatted.c_str());
  auto back = ha::parseTime(formatted);
  FUZZ_CHECK(back.has_value() && *back == floor<seconds>(*got), "formatted time does not read back: %s",
             formatted.c_str());
  return 0;
}
