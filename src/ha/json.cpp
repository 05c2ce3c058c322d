/*
 * Holds JSON as a tree of Values, writes such trees as text, and reads text back either into a
 * tree or straight into a caller's fields. Value is a tagged union whose copying, comparing and
 * freeing use work lists, and the Encoder and scanValue keep explicit stacks, so deep nesting does
 * not use up the call stack. Reader and scanValue both read through Scanner, which advances a
 * position they share. decodeRecord drives a Reader over a table of Fields, whose read functions
 * at the end of the code store each member. Canonical encoding sorts members and, for names that
 * are not valid UTF-8, goes through a real encode and parse.
 */
#include "ha/json.h"

#include "ha/hex.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

// libc++ gained floating-point from_chars only in LLVM 20; before that the
// "C"-locale strtod reads numbers (also selectable by hand, to test that path).
#ifndef HA_JSON_FLOAT_FROM_CHARS
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 200000
#define HA_JSON_FLOAT_FROM_CHARS 0
#else
// Even with from_chars in use, strtod still handles the tiny literals that from_chars reports as
// out of range; see literalToDouble.
#define HA_JSON_FLOAT_FROM_CHARS 1
#endif
#endif

#include <clocale>
#if __has_include(<xlocale.h>)
#include <xlocale.h>
#endif

namespace ha::json {

// ---------------------------------------------------------------------------
// Value

struct Value::Impl {
  // Moves the payload of `v` out, leaving it Null.
  struct Payload {
    // The kind is the only record of the type behind `ptr`. A Payload owns its container until
    // deleteContainer is called with both.
    Kind kind;
    void* ptr;
  };

  // String is left out although it lives on the heap: it holds no Values, so deleting it cannot
  // recurse.
  static bool isContainer(Kind k) { return k == Kind::Array || k == Kind::Object || k == Kind::Record; }

  static void* pointer(const Value& v) {
    switch (v.kind_) {
      case Kind::String: return v.s_;
      case Kind::Array: return v.a_;
      case Kind::Object: return v.o_;
      case Kind::Record: return v.r_;
      default: return nullptr;
    }
  }

  static void deleteContainer(Kind k, void* p) {
    switch (k) {
      case Kind::Array: delete static_cast<Array*>(p); break;
      case Kind::Object: delete static_cast<Object*>(p); break;
      case Kind::Record: delete static_cast<Record*>(p); break;
      default: break;
    }
  }

  // Detaches nested containers onto `pending` so that deleting a container
  // never recurses into another one, however deep the value is.
  static void detach(Value& child, std::vector<Payload>& pending) {
    if (!isContainer(child.kind_)) return;
    pending.push_back({child.kind_, pointer(child)});
    // Now Null, the child has nothing to free when its parent container is deleted; its payload
    // belongs to `pending`.
    child.kind_ = Kind::Null;
  }

  static void detachChildren(Kind k, void* p, std::vector<Payload>& pending) {
    switch (k) {
      case Kind::Array:
        for (Value& e : *static_cast<Array*>(p)) detach(e, pending);
        break;
      case Kind::Object:
        for (auto& [key, e] : *static_cast<Object*>(p)) detach(e, pending);
        break;
      case Kind::Record:
        for (auto& [key, e] : *static_cast<Record*>(p)) detach(e, pending);
        break;
      default: break;
    }
  }

  static void release(Value& v) noexcept {
    Kind k = v.kind_;
    void* p = pointer(v);
    // The value is already Null while its payload is taken apart, so nothing can reach the old
    // payload through it.
    v.kind_ = Kind::Null;
    if (k == Kind::String) {
      delete static_cast<std::string*>(p);
      return;
    }
    if (!isContainer(k)) return;
    std::vector<Payload> pending;
    // Children leave before their parent is deleted. For [[["x"]]] the outer array goes first,
    // then the middle one from `pending`, then the inner one, whose string is freed by the
    // element's own destructor.
    detachChildren(k, p, pending);
    deleteContainer(k, p);
    while (!pending.empty()) {
      Payload top = pending.back();
      pending.pop_back();
      detachChildren(top.kind, top.ptr, pending);
      deleteContainer(top.kind, top.ptr);
    }
  }

  // Deep copy with an explicit work list: each step copies one level and
  // queues the children of containers.
  static void copy(const Value& src, Value& dst) {
    // `dst` must be Null on entry, as its payload fields are overwritten without freeing anything.
    // Each queued target is a fresh Null element of a container made here.
    std::vector<std::pair<const Value*, Value*>> work;
    work.emplace_back(&src, &dst);
    while (!work.empty()) {
      auto [s, d] = work.back();
      work.pop_back();
      switch (s->kind_) {
        case Kind::Null: break;
        case Kind::Bool: d->b_ = s->b_; break;
        case Kind::Int: d->i_ = s->i_; break;
        case Kind::Number: d->d_ = s->d_; break;
        case Kind::String: d->s_ = new std::string(*s->s_); break;
        case Kind::Array: {
          // The array gets its full size at once because the work list holds pointers to its
          // elements; growing it later would move them.
          d->a_ = new Array(s->a_->size());
          for (std::size_t i = 0; i < s->a_->size(); ++i) work.emplace_back(&(*s->a_)[i], &(*d->a_)[i]);
          break;
        }
        case Kind::Object: {
          d->o_ = new Object;
          for (const auto& [key, e] : *s->o_) {
            // The source is walked in key order, so end() is the right hint for each insertion.
            // Map nodes stay put, so the queued pointer remains valid while more are added.
            auto it = d->o_->emplace_hint(d->o_->end(), key, Value());
            work.emplace_back(&e, &it->second);
          }
          break;
        }
        case Kind::Record: {
          d->r_ = new Record;
          d->r_->reserve(s->r_->size());
          // Names and Null values go in first, and only the second loop takes addresses, when the
          // record no longer grows.
          for (const auto& [key, e] : *s->r_) d->r_->emplace_back(key, Value());
          for (std::size_t i = 0; i < s->r_->size(); ++i) work.emplace_back(&(*s->r_)[i].second, &(*d->r_)[i].second);
          break;
        }
      }
      // The kind is set after the payload, so a node is not labelled with a payload that has yet
      // to be made.
      d->kind_ = s->kind_;
    }
  }

  static bool numeric(Kind k) { return k == Kind::Int || k == Kind::Number; }
  static double asDouble(const Value& v) { return v.kind_ == Kind::Int ? static_cast<double>(v.i_) : v.d_; }

  // Compares pairs from a work list and stops at the first difference. An Object and a Record with
  // the same members are unequal because their kinds differ, and Records must also agree in member
  // order.
  static bool equal(const Value& a, const Value& b) {
    std::vector<std::pair<const Value*, const Value*>> work;
    work.emplace_back(&a, &b);
    while (!work.empty()) {
      auto [x, y] = work.back();
      work.pop_back();
      // Two integers are compared exactly. As doubles, 9007199254740993 and 9007199254740992 would
      // become the same number.
      if (x->kind_ == Kind::Int && y->kind_ == Kind::Int) {
        if (x->i_ != y->i_) return false;
        continue;
      }
      // A mixed pair is compared as doubles, so Int 1 equals Number 1.0. NaN equals nothing,
      // itself included.
      if (numeric(x->kind_) && numeric(y->kind_)) {
        if (asDouble(*x) != asDouble(*y)) return false;
        continue;
      }
      if (x->kind_ != y->kind_) return false;
      switch (x->kind_) {
        case Kind::Null: break;
        case Kind::Bool:
          if (x->b_ != y->b_) return false;
          break;
        case Kind::String:
          if (*x->s_ != *y->s_) return false;
          break;
        case Kind::Array:
          if (x->a_->size() != y->a_->size()) return false;
          for (std::size_t i = 0; i < x->a_->size(); ++i) work.emplace_back(&(*x->a_)[i], &(*y->a_)[i]);
          break;
        case Kind::Object: {
          if (x->o_->size() != y->o_->size()) return false;
          // Both objects are walked in step, which relies on Object iterating in key order: the
          // first mismatching name already proves a difference.
          auto j = y->o_->begin();
          for (auto i = x->o_->begin(); i != x->o_->end(); ++i, ++j) {
            if (i->first != j->first) return false;
            work.emplace_back(&i->second, &j->second);
          }
          break;
        }
        case Kind::Record:
          if (x->r_->size() != y->r_->size()) return false;
          for (std::size_t i = 0; i < x->r_->size(); ++i) {
            if ((*x->r_)[i].first != (*y->r_)[i].first) return false;
            work.emplace_back(&(*x->r_)[i].second, &(*y->r_)[i].second);
          }
          break;
        default: break;
      }
    }
    return true;
  }
};

Value::Value() noexcept : kind_(Kind::Null), i_(0) {}
Value::Value(std::nullptr_t) noexcept : Value() {}
Value::Value(bool b) noexcept : kind_(Kind::Bool), b_(b) {}
Value::Value(int i) noexcept : kind_(Kind::Int), i_(i) {}
Value::Value(std::int64_t i) noexcept : kind_(Kind::Int), i_(i) {}
Value::Value(double d) noexcept : kind_(Kind::Number), d_(d) {}
Value::Value(std::string s) noexcept : kind_(Kind::String), s_(new std::string(std::move(s))) {}
Value::Value(std::string_view s) : kind_(Kind::String), s_(new std::string(s)) {}
// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a built-in conversion. `s` must not be null.
Value::Value(const char* s) : kind_(Kind::String), s_(new std::string(s)) {}
Value::Value(Array a) noexcept : kind_(Kind::Array), a_(new Array(std::move(a))) {}
Value::Value(Object o) noexcept : kind_(Kind::Object), o_(new Object(std::move(o))) {}
Value::Value(Record r) noexcept : kind_(Kind::Record), r_(new Record(std::move(r))) {}

Value::Value(const Value& other) : kind_(Kind::Null), i_(0) { Impl::copy(other, *this); }

Value::Value(Value&& other) noexcept : kind_(other.kind_) {
  // Copies whichever union member is active as raw bytes, which needs each member to fit in the
  // size of i_. A union member added later must keep to that.
  std::memcpy(static_cast<void*>(&i_), static_cast<const void*>(&other.i_), sizeof(i_));
  other.kind_ = Kind::Null;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is complete before the old payload goes, so assigning a value one of its own
    // descendants works, and a failed allocation leaves the target as it was.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Take the payload first: `other` may live inside the tree being released.
    Kind k = other.kind_;
    // Holds the payload while *this is released; `v = std::move(v.asArray()[0])` frees the array
    // that contains `other`.
    std::int64_t bits;
    std::memcpy(&bits, static_cast<const void*>(&other.i_), sizeof(bits));
    other.kind_ = Kind::Null;
    Impl::release(*this);
    kind_ = k;
    std::memcpy(static_cast<void*>(&i_), &bits, sizeof(bits));
  }
  return *this;
}

Value::~Value() {
  // Relies on the order of Kind: the kinds that own heap memory must come from String onwards.
  if (kind_ >= Kind::String) Impl::release(*this);
}

Kind Value::kind() const noexcept { return kind_; }

// These accessors check the kind by assert alone. In a build with NDEBUG the wrong one reads
// another member of the union, so test kind() first.
bool Value::asBool() const {
  assert(kind_ == Kind::Bool);
  return b_;
}
std::int64_t Value::asInt() const {
  assert(kind_ == Kind::Int);
  return i_;
}
// Takes an Int as well; beyond 2^53 in magnitude the conversion may round.
double Value::asNumber() const {
  assert(kind_ == Kind::Number || kind_ == Kind::Int);
  return Impl::asDouble(*this);
}
const std::string& Value::asString() const {
  assert(kind_ == Kind::String);
  return *s_;
}
const Array& Value::asArray() const {
  assert(kind_ == Kind::Array);
  return *a_;
}
Array& Value::asArray() {
  assert(kind_ == Kind::Array);
  return *a_;
}
const Object& Value::asObject() const {
  assert(kind_ == Kind::Object);
  return *o_;
}
Object& Value::asObject() {
  assert(kind_ == Kind::Object);
  return *o_;
}
const Record& Value::asRecord() const {
  assert(kind_ == Kind::Record);
  return *r_;
}
Record& Value::asRecord() {
  assert(kind_ == Kind::Record);
  return *r_;
}

// Returns null both for a missing name and for a value that has no members. The pointer goes stale
// once the member is removed or a Record's storage moves.
const Value* Value::find(std::string_view name) const {
  if (kind_ == Kind::Object) {
    auto it = o_->find(name);
    return it == o_->end() ? nullptr : &it->second;
  }
  if (kind_ == Kind::Record) {
    // A Record is searched from the front, so the first of equal names is the one found.
    for (const auto& [key, v] : *r_) {
      if (key == name) return &v;
    }
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return Value::Impl::equal(a, b); }

// ---------------------------------------------------------------------------
// UTF-8

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when the
// byte does not begin one: overlong forms, surrogates and values beyond
// U+10FFFF are invalid, as is a sequence cut short by the end of the text.
inline std::size_t utf8Length(std::string_view s, std::size_t i) {
  // Past the end this yields 0, which is no continuation byte, so a sequence cut short fails
  // without a length check of its own. `i` itself must lie inside the text, or the result would be
  // 1.
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = at(0);
  auto cont = [](unsigned b) { return (b & 0xC0u) == 0x80u; };
  if (c < 0x80) return 1;
  // 0x80 to 0xBF are stray continuation bytes; 0xC0 and 0xC1 could only start overlong forms of
  // ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(at(1)) ? 2 : 0;
  if (c < 0xF0) {
    unsigned c1 = at(1);
    // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, an overlong form.
    // After 0xED one above 0x9F would encode a surrogate, U+D800 to U+DFFF.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c < 0xF5) {
    unsigned c1 = at(1);
    // The same bounds for four bytes: 0xF0 needs 0x90 or more to reach U+10000, and 0xF4 allows at
    // most 0x8F, which ends at U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// Appends one code point, leading bits first: U+20AC becomes E2 82 AC. It does not check for
// surrogates; escape() has replaced lone ones before calling.
void appendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A character as decoder errors show it: 'x' for printable ASCII, else escaped.
std::string quoteChar(char ch) {
  unsigned c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', ch, '\''};
  // Just one byte is at hand, so a byte of a multi-byte character is shown as a hex escape, not as
  // the character.
  char digits[2];
  putHexByte(digits, static_cast<unsigned char>(c));
  return std::string{'\'', '\\', 'x', digits[0], digits[1], '\''};
}

// A text quoted for an error message: one line whatever it holds.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned c = static_cast<unsigned char>(s[i]);
    std::size_t len = utf8Length(s, i);
    // Valid multi-byte characters are copied whole. A byte that starts none has length 0 and ends
    // up as a hex escape below.
    if (c >= 0x80 && len > 1) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char digits[2];
          putHexByte(digits, static_cast<unsigned char>(c));
          out += "\\x";
          out.append(digits, 2);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------
// Numbers

// strtod under the "C" locale, whatever locale the process runs in.
locale_t cLocale() {
  // Made once, on first use, and kept for the life of the process.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

#if HA_JSON_FLOAT_FROM_CHARS
// Whether a literal that the converter found out of range is tiny rather than
// huge: its first significant digit lies right of the decimal point.
bool literalUnderflows(std::string_view lit) {
  std::size_t i = lit.empty() || lit[0] != '-' ? 0 : 1;
  // The value reads as 0.DDD times ten to the power pointPos + exponent. "123" gives 3, "0.001"
  // gives -2: two zeros after the point, then the 1.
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
      // Growth stops once the exponent passes a billion, so a very long run of exponent digits
      // cannot overflow.
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // "1e-400" gives 1 - 400 = -399, so it is tiny; "1e400" gives 401, so it is huge.
  return pointPos + exp <= 0;
}
#endif

// Converts a literal already checked against the JSON grammar.
Result<double> literalToDouble(std::string_view lit) {
  double d = 0;
#if HA_JSON_FLOAT_FROM_CHARS
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  // The end must match too: a conversion that stopped early would drop part of the literal.
  if (ec == std::errc() && end == lit.data() + lit.size()) return d;
  if (ec == std::errc::result_out_of_range && literalUnderflows(lit)) {
    // Subnormal or zero: the value is representable, only the range report differs.
    std::string buf(lit);
    d = strtod_l(buf.c_str(), nullptr, cLocale());
    // Keeps the sign of a negative literal that rounds to zero, so "-1e-400" gives -0.0.
    if (d == 0 && lit[0] == '-') d = -0.0;
    return d;
  }
#else
  std::string buf(lit);
  d = strtod_l(buf.c_str(), nullptr, cLocale());
  // strtod turns overflow into infinity but underflow into a subnormal or zero, so infinity is the
  // sole failure on this path.
  if (!std::isinf(d)) return d;
#endif
  // Reached by literals too large for a double, such as 1e400.
  return fail("json: number " + std::string(lit) + " is out of range for a 64-bit float");
}

}  // namespace

namespace {

// Longest text formatNumber produces: "-" + 17 digits + "e-324" or "0." + 5 zeros + 17 digits.
constexpr std::size_t kNumberBufferSize = 40;

// Writes the number's text into buf and returns its end.
char* formatNumberTo(char* buf, double d) {
  // `d` must be finite, which Encoder::number checks first; the buffer needs kNumberBufferSize
  // bytes. No terminating zero is written.
  char* out = buf;
  if (d == 0) {
    // Zero is handled apart because the integer path below would lose the sign of -0.0.
    if (std::signbit(d)) *out++ = '-';
    *out++ = '0';
    return out;
  }
  double a = std::fabs(d);
  // Integers that a double holds exactly print as themselves, which is also
  // their shortest round-trip text; most numbers in configurations are such.
  if (a < 9007199254740992.0 && a == std::floor(a)) {
    // `a` only serves the range test; the signed `d` is converted, so -5.0 prints as -5.
    return std::to_chars(out, buf + kNumberBufferSize, static_cast<std::int64_t>(d)).ptr;
  }
  char sciBuf[kNumberBufferSize];
  auto res = std::to_chars(sciBuf, sciBuf + sizeof sciBuf, d, std::chars_format::scientific);
  std::string_view sci(sciBuf, static_cast<std::size_t>(res.ptr - sciBuf));
  // sci is [-]D[.DDD]e(+|-)XX: the shortest digits that read back as d.
  if (sci[0] == '-') {
    *out++ = '-';
    sci.remove_prefix(1);
  }
  std::size_t ePos = sci.find('e');
  char digits[24];
  std::size_t n = 0;
  // Collects the digits without the point. Traced on 1234.5: the text is "1.2345e+03", so digits
  // is "12345" with n = 5 and the exponent read below is 3.
  for (std::size_t i = 0; i < ePos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exp = 0;
  // from_chars refuses a leading plus sign, so that is stepped over; a minus stays in, to be read
  // as part of the number.
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  auto put = [&](const char* p, std::size_t len) {
    std::memcpy(out, p, len);
    out += len;
  };
  // Numbers in this range are written without an exponent: 1e20 prints as 1 and twenty zeros,
  // while 1e21 and 1e-7 take the exponent form.
  if (a >= 1e-6 && a < 1e21) {
    long point = exp + 1;  // digits before the decimal point
    // 0.00025 has digits "25" and exponent -4, so point is -3: "0.", three zeros, then 25.
    if (point <= 0) {
      *out++ = '0';
      *out++ = '.';
      for (long k = 0; k < -point; ++k) *out++ = '0';
      put(digits, n);
    } else if (static_cast<std::size_t>(point) >= n) {
      // The digits end before the decimal point does, so zeros fill the gap: one digit with point
      // 21 gets twenty of them.
      put(digits, n);
      for (std::size_t k = n; k < static_cast<std::size_t>(point); ++k) *out++ = '0';
    } else {
      // For 1234.5 point is 4, so "1234" goes before the decimal point and "5" after it.
      put(digits, static_cast<std::size_t>(point));
      *out++ = '.';
      put(digits + point, n - static_cast<std::size_t>(point));
    }
  } else {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      put(digits + 1, n - 1);
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    // The sign is already written, so the magnitude goes out alone and without a leading zero:
    // 1.5e-7, not 1.5e-07.
    out = std::to_chars(out, buf + kNumberBufferSize, exp < 0 ? -exp : exp).ptr;
  }
  return out;
}

}  // namespace

std::string formatNumber(double d) {
  char buf[kNumberBufferSize];
  return std::string(buf, formatNumberTo(buf, d));
}

// ---------------------------------------------------------------------------
// Encoder

namespace {

// Classes of bytes inside a string: copied as is, escaped, escaped only with escapeHTML, or the
// possible start of a multi-byte sequence. Table entries not set below are kPlain, which must
// therefore stay 0.
enum : unsigned char { kPlain = 0, kEscape = 1, kHtml = 2, kHigh = 3 };

constexpr auto kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  t['<'] = kHtml;
  t['>'] = kHtml;
  t['&'] = kHtml;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

// Whether none of eight bytes needs escaping: no control character, no quote
// or backslash, nothing at or above 0x80 (and, with `html`, none of < > &).
// Exact: the borrow tricks may misplace a hit but never invent or lose one.
inline bool plainWord(std::uint64_t w, bool html) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // A zero byte minus one becomes 0xFF and sets the high bit; `~v` discards bytes that had it set
  // before. XOR with a repeated character turns its matches into zero bytes, so one test serves
  // every character sought.
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::uint64_t bad = w & kHighs;
  bad |= (w - kOnes * 0x20) & ~w & kHighs;  // a byte below 0x20
  bad |= hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'));
  if (html) bad |= hasZero(w ^ (kOnes * '<')) | hasZero(w ^ (kOnes * '>')) | hasZero(w ^ (kOnes * '&'));
  return bad == 0;
}

// Output through a small local buffer: most writes are a few bytes, and
// appending each to the string costs a capacity check and a call.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  // Text reaches the target string only through a flush, so the string is not complete until the
  // Sink is gone.
  ~Sink() { flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void operator+=(char c) {
    if (n_ == sizeof buf_) flush();
    buf_[n_++] = c;
  }
  void operator+=(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* p, std::size_t len) {
    // Flushing comes first in both cases, so a piece too long for the buffer still lands after
    // what was written before it.
    if (len > sizeof buf_ - n_) {
      flush();
      if (len > sizeof buf_) {
        out_.append(p, len);
        return;
      }
    }
    std::memcpy(buf_ + n_, p, len);
    n_ += len;
  }
  void append(std::size_t count, char c) {
    for (std::size_t k = 0; k < count; ++k) *this += c;
  }
  // Room for `len` bytes written straight into the buffer (len <= its size).
  static constexpr std::size_t kCapacity = 8192;
  // The pointer holds until the next write to the Sink. Writers go on from it and hand the end of
  // their text to commit(), which also allows writing less than was reserved.
  char* reserve(std::size_t len) {
    if (len > sizeof buf_ - n_) flush();
    return buf_ + n_;
  }
  void commit(char* end) { n_ = static_cast<std::size_t>(end - buf_); }
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  std::string& out_;
  std::size_t n_ = 0;
  char buf_[kCapacity];
};

class Encoder {
 public:
  Encoder(std::string& out, int indent, bool escapeHTML, bool canonical)
      : out_(out), indent_(indent), html_(escapeHTML), canonical_(canonical) {}

  // Opening a container pushes its frame and run() works the frames off. An empty container is
  // written whole by open(), leaving run() nothing to do.
  Status root(const Value& v) {
    if (v.kind() == Kind::Array || v.kind() == Kind::Object || v.kind() == Kind::Record) {
      switch (v.kind()) {
        case Kind::Array: open(v.asArray()); break;
        case Kind::Object: open(v.asObject()); break;
        default: open(v.asRecord()); break;
      }
      return run();
    }
    return scalar(v);
  }

  Status root(const Object& o) {
    open(o);
    return run();
  }

  // Returns whether a byte was replaced by U+FFFD.
  bool string(std::string_view s) {
    // Written straight into the sink's buffer a slice at a time, with room for
    // the slice at its widest (every byte a \u00XX escape), so that no byte or
    // run pays for a call of its own.
    constexpr std::size_t kSlice = 1024;
    constexpr std::size_t kRoom = (kSlice + 7) * 6;  // a word or a sequence may run 7 bytes past it
    static_assert(kRoom <= Sink::kCapacity);
    bool replaced = false;
    out_ += '"';
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
      // Ends the slice, not the string. A word or sequence may start just before `stop` and run
      // past it, which is what the 7 extra bytes in kRoom are for.
      const std::size_t stop = std::min(n, i + kSlice);
      char* p = out_.reserve(kRoom);
      auto put = [&p](std::string_view piece) {
        for (char ch : piece) *p++ = ch;
      };
      while (i < stop) {
        // Texts are mostly plain ASCII: copy it a word at a time.
        std::uint64_t w;
        // The comma expression loads the word before testing it, and only when eight bytes remain,
        // so the load stays inside the string.
        if (i + 8 <= n && (std::memcpy(&w, s.data() + i, 8), plainWord(w, html_))) {
          std::memcpy(p, &w, 8);
          p += 8;
          i += 8;
          continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned char cls = kClass[c];
        if (cls == kPlain || (cls == kHtml && !html_)) {
          *p++ = s[i++];
          continue;
        }
        if (cls == kHigh) {
          std::size_t len = utf8Length(s, i);
          if (len == 0) {
            // Each invalid byte is replaced on its own, so two stray bytes give two U+FFFD.
            put(kReplacement);
            replaced = true;
            ++i;
          } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are escaped whether or not escapeHTML is
            // set.
            put(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            i += 3;
          } else {
            put(s.substr(i, len));
            i += len;
          }
          continue;
        }
        switch (c) {
          case '"': put("\\\""); break;
          case '\\': put("\\\\"); break;
          case '\b': put("\\b"); break;
          case '\t': put("\\t"); break;
          case '\n': put("\\n"); break;
          case '\f': put("\\f"); break;
          case '\r': put("\\r"); break;
          default:
            // Takes the remaining control characters and, with escapeHTML, also the characters < >
            // and &.
            put("\\u00");
            p = putHexByte(p, c);
        }
        ++i;
      }
      // One commit per slice: until now the bytes lie in the buffer uncounted, so nothing else may
      // write to the sink in between.
      out_.commit(p);
    }
    out_ += '"';
    return replaced;
  }

  bool replacedName() const { return replacedName_; }

 private:
  // One open container being written: which kind, and how far.
  struct Frame {
    // `kind` tells which container type `c` points to. The frame does not own it, so the value
    // must stay unchanged while it is being encoded.
    Kind kind;
    const void* c;
    std::size_t i = 0;
    Object::const_iterator it{};
    std::size_t orderBase = 0;  // canonical records: start of their member order in order_
    std::size_t orderLen = 0;
  };

  Status scalar(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: out_ += "null"; break;
      case Kind::Bool: out_ += v.asBool() ? "true" : "false"; break;
      case Kind::Int: {
        // Decoding yields Numbers for integers too, so the canonical form writes an Int through
        // double: Int 1 and Number 1.0 give one text, and 9007199254740993 comes out as
        // 9007199254740992.
        if (canonical_) return number(static_cast<double>(v.asInt()));
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters.
        char* p = out_.reserve(24);
        out_.commit(std::to_chars(p, p + 24, v.asInt()).ptr);
        break;
      }
      case Kind::Number: return number(v.asNumber());
      case Kind::String: string(v.asString()); break;
      default: break;
    }
    return {};
  }

  Status number(double d) {
    // JSON has no spelling for NaN or the infinities, so they fail the whole encoding.
    if (std::isnan(d)) return fail("json: unsupported value: NaN");
    if (std::isinf(d)) return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    out_.commit(formatNumberTo(out_.reserve(kNumberBufferSize), d));
    return {};
  }

  void open(const Array& a) {
    // Written at once and without a frame, so an empty container stays "[]" even when indenting.
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    frames_.push_back({Kind::Array, &a});
  }
  void open(const Object& o) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    frames_.push_back({Kind::Object, &o, 0, o.begin()});
  }
  void open(const Record& r) {
    if (r.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    Frame f{Kind::Record, &r};
    if (canonical_) {
      // As the decoded form would be: sorted by name, the last of equal names kept.
      f.orderBase = order_.size();
      for (std::size_t k = 0; k < r.size(); ++k) order_.push_back(k);
      // Taken after the loop above, since growing order_ may move its storage.
      auto first = order_.begin() + static_cast<std::ptrdiff_t>(f.orderBase);
      // Stability keeps equal names in their original order, which is what makes the last of them
      // the one to keep. Names b, a, b at 0, 1, 2 sort to 1, 0, 2.
      std::stable_sort(first, order_.end(), [&](std::size_t x, std::size_t y) { return r[x].first < r[y].first; });
      auto out = first;
      for (auto it = first; it != order_.end(); ++it) {
        // An index is dropped when its successor has the same name: of 1, 0, 2 the 0 goes, leaving
        // a from 1 and b from 2. `out` does not overtake `it`, so this works in place.
        if (it + 1 != order_.end() && r[*(it + 1)].first == r[*it].first) continue;
        *out++ = *it;
      }
      order_.erase(out, order_.end());
      f.orderLen = order_.size() - f.orderBase;
    } else {
      f.orderLen = r.size();
    }
    frames_.push_back(f);
  }

  void newline(std::size_t depth) {
    if (indent_ <= 0) return;
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
  }

  void key(std::string_view k) {
    // Only names are noted. A replaced byte in a string value already reads as it would after
    // decoding, but in a name it can change the sort order or create a duplicate.
    if (string(k)) replacedName_ = true;
    out_ += ':';
    if (indent_ > 0) out_ += ' ';
  }

  // Each round either writes one member of the innermost open container or closes it. A child
  // container becomes the new top frame, and its parent resumes at the stored position once it is
  // closed.
  Status run() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      const Value* child = nullptr;
      bool first = f.i == 0;
      switch (f.kind) {
        case Kind::Array: {
          const auto& a = *static_cast<const Array*>(f.c);
          if (f.i < a.size()) child = &a[f.i];
          break;
        }
        case Kind::Object: {
          const auto& o = *static_cast<const Object*>(f.c);
          if (f.it != o.end()) child = &f.it->second;
          break;
        }
        default: {
          const auto& r = *static_cast<const Record*>(f.c);
          // Canonical records go through order_, offset by where this record's indexes start;
          // other records are taken in their stored order.
          if (f.i < f.orderLen) child = &r[canonical_ ? order_[f.orderBase + f.i] : f.i].second;
          break;
        }
      }
      if (child == nullptr) {
        Kind k = f.kind;
        // order_ works as a stack alongside frames_: inner records have removed their indexes
        // already, so this one's lie on top. It must happen before pop_back(), which ends the life
        // of `f`.
        if (k == Kind::Record && canonical_) order_.resize(f.orderBase);
        frames_.pop_back();
        // With the frame gone, its size is the parent's depth, so the closing bracket lines up
        // with the line that opened it.
        newline(frames_.size());
        out_ += k == Kind::Array ? ']' : '}';
        continue;
      }
      // The comma goes before a member, not after it, so the last one needs no special case.
      if (!first) out_ += ',';
      newline(frames_.size());
      if (f.kind == Kind::Object) {
        key(f.it->first);
        // The iterator moves on now because `f` can no longer be used after the child is opened;
        // `child` already points at this member's value.
        ++f.it;
      } else if (f.kind == Kind::Record) {
        const auto& r = *static_cast<const Record*>(f.c);
        key(r[canonical_ ? order_[f.orderBase + f.i] : f.i].first);
      }
      ++f.i;
      // `f` may dangle from here on: opening a child can grow frames_.
      switch (child->kind()) {
        case Kind::Array: open(child->asArray()); break;
        case Kind::Object: open(child->asObject()); break;
        case Kind::Record: open(child->asRecord()); break;
        default:
          // Returns with containers still open, so the text written so far is incomplete.
          if (auto st = scalar(*child); !st) return st;
      }
    }
    return {};
  }

  // Declared by value: the output is complete once the Encoder is destroyed, as happens to the
  // temporaries below at the end of their return statements.
  Sink out_;
  int indent_;
  bool html_;
  bool canonical_;
  std::vector<Frame> frames_;
  std::vector<std::size_t> order_;
  bool replacedName_ = false;
};

}  // namespace

// Appends to `out` without clearing it. After a failure `out` may hold part of the new text.
Status encodeTo(std::string& out, const Value& v, EncodeOptions opts) {
  return Encoder(out, opts.indent, opts.escapeHTML, false).root(v);
}

Status encodeTo(std::string& out, const Object& o, EncodeOptions opts) {
  return Encoder(out, opts.indent, opts.escapeHTML, false).root(o);
}

void encodeStringTo(std::string& out, std::string_view s, EncodeOptions opts) {
  Encoder(out, 0, opts.escapeHTML, false).string(s);
}

Result<std::string> encode(const Value& v, EncodeOptions opts) {
  std::string out;
  if (auto st = encodeTo(out, v, opts); !st) return std::unexpected(st.error());
  return out;
}

namespace {

// Member names that are not valid UTF-8 read back replaced, and may then equal
// a neighbour or sort elsewhere; only a real round trip gives that order, so a
// value holding one (never one decoded from JSON) takes the slow road.
template <class V>
Status canonicalTo(std::string& out, const V& v) {
  // `out` may already hold the caller's text; on the slow road only what was added here is cut
  // off.
  const std::size_t start = out.size();
  bool replaced = false;
  {
    // The inner block matters: its end destroys the Encoder and flushes its buffer. Were it still
    // alive at the resize below, the discarded text would be appended afterwards.
    Encoder enc(out, 0, false, true);
    if (auto st = enc.root(v); !st) return st;
    replaced = enc.replacedName();
  }
  if (!replaced) return {};
  out.resize(start);
  std::string text;
  // Writing and parsing replaces the bad bytes, sorts the names anew and keeps the last of those
  // that became equal; "\xFE" and "\xFF" both turn into U+FFFD. The parse also brings in its
  // nesting limit, which the fast road does not check.
  if (auto st = encodeTo(text, v); !st) return st;
  auto back = parse(text);
  if (!back) return std::unexpected(back.error());
  return Encoder(out, 0, false, true).root(*back);
}

}  // namespace

Status encodeCanonicalTo(std::string& out, const Value& v) { return canonicalTo(out, v); }

Status encodeCanonicalTo(std::string& out, const Object& o) { return canonicalTo(out, o); }

Result<std::string> encodeCanonical(const Value& v) {
  std::string out;
  if (auto st = encodeCanonicalTo(out, v); !st) return std::unexpected(st.error());
  return out;
}

// ---------------------------------------------------------------------------
// Decoder

namespace {

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

std::unexpected<Error> invalidChar(char c, std::string_view context) {
  return fail("invalid character " + quoteChar(c) + " " + std::string(context));
}

std::unexpected<Error> tooDeep() { return fail("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels"); }

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit, so callers test for a negative result.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The scanning primitives over one text, shared by the Reader and parse().
// Each starts at the first byte of its token and leaves `pos` just after it.
class Scanner {
 public:
  // `pos` is held by reference: progress shows at once in the owner, and a short-lived Scanner can
  // be made for a single token.
  Scanner(std::string_view t, std::size_t& pos) : t_(t), pos_(pos) {}

  void skipSpace() {
    while (pos_ < t_.size() && isSpace(t_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= t_.size(); }
  // Needs atEnd() to be false; there is no bounds check.
  char cur() const { return t_[pos_]; }

  // Compares byte by byte to name the first wrong one, and moves `pos_` only on a full match. What
  // follows the word is left to the caller: in "nullx" the x is refused by the next step.
  Status literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (pos_ + k >= t_.size()) return fail(std::string(kEndOfInput));
      if (t_[pos_ + k] != word[k]) return invalidChar(t_[pos_ + k], "in literal " + std::string(word));
    }
    pos_ += word.size();
    return {};
  }

  // Checks the grammar and returns a view into the text without converting, so the view lives as
  // long as the text. There must be a byte at `pos_`.
  Result<std::string_view> numberLiteral() {
    std::size_t start = pos_;
    if (t_[pos_] == '-') ++pos_;
    if (atEnd()) return fail(std::string(kEndOfInput));
    // A leading zero stands alone. In "012" the literal is "0", and the 1 is refused by whatever
    // looks for a comma or the end.
    if (t_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(t_[pos_])) {
      while (pos_ < t_.size() && isDigit(t_[pos_])) ++pos_;
    } else {
      return invalidChar(t_[pos_], "in numeric literal");
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      ++pos_;
      // At least one digit must follow the point, so "1." fails; the exponent is held to the same
      // rule.
      if (auto st = digits(); !st) return std::unexpected(st.error());
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (auto st = digits(); !st) return std::unexpected(st.error());
    }
    return t_.substr(start, pos_ - start);
  }

  // Reads a string token; decodes it into `out` unless `out` is null (skipping
  // still checks every escape and refuses raw control characters).
  Status string(std::string* out) {
    ++pos_;  // opening quote
    std::size_t start = pos_;
    while (pos_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        if (out) out->assign(t_.data() + start, pos_ - start);
        ++pos_;
        return {};
      }
      // The first loop covers strings of plain ASCII, which take a single assign. Anything needing
      // care breaks out to the slower loop below, which carries on from the same position.
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    // Assigning also clears what `out` held before. After an error further on, `out` keeps the
    // part decoded so far.
    if (out) out->assign(t_.data() + start, pos_ - start);
    while (true) {
      if (atEnd()) return fail(std::string(kEndOfInput));
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return invalidChar(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        if (auto st = escape(out); !st) return st;
        continue;
      }
      if (c < 0x80) {
        // The first byte is already known to be plain, so the run starts behind it, and the whole
        // run is appended in one call.
        std::size_t runStart = pos_++;
        while (pos_ < t_.size()) {
          unsigned char d = static_cast<unsigned char>(t_[pos_]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++pos_;
        }
        if (out) out->append(t_.data() + runStart, pos_ - runStart);
        continue;
      }
      std::size_t len = utf8Length(t_, pos_);
      if (len == 0) {
        // Invalid UTF-8 is not an error: each such byte becomes one U+FFFD and reading goes on
        // with the next byte.
        if (out) out->append(kReplacement);
        ++pos_;
      } else {
        if (out) out->append(t_.data() + pos_, len);
        pos_ += len;
      }
    }
  }

 private:
  Status digits() {
    if (atEnd()) return fail(std::string(kEndOfInput));
    if (!isDigit(t_[pos_])) return invalidChar(t_[pos_], "in numeric literal");
    while (pos_ < t_.size() && isDigit(t_[pos_])) ++pos_;
    return {};
  }

  // Four hex digits at `at`, or -1.
  int hex4(std::size_t at) const {
    if (at + 4 > t_.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hexValue(t_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Starts at the backslash. With a null `out` it makes the same checks and moves just as far, but
  // stores nothing.
  Status escape(std::string* out) {
    if (pos_ + 1 >= t_.size()) return fail(std::string(kEndOfInput));
    char e = t_[pos_ + 1];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return invalidChar(e, "in string escape code");
    }
    if (e != 'u') {
      if (out) *out += plain;
      pos_ += 2;
      return {};
    }
    int r = hex4(pos_ + 2);
    if (r < 0) {
      // hex4 only says that something is wrong. This walks the four places again to tell a bad
      // digit from the end of the text, and one of the two must turn up.
      for (std::size_t k = pos_ + 2; k < pos_ + 6; ++k) {
        if (k >= t_.size()) return fail(std::string(kEndOfInput));
        if (hexValue(t_[k]) < 0) return invalidChar(t_[k], "in \\u hexadecimal character escape");
      }
    }
    pos_ += 6;
    std::uint32_t rune = static_cast<std::uint32_t>(r);
    if (rune >= 0xD800 && rune < 0xE000) {
      // Only a high surrogate directly followed by an escaped low one makes a
      // character; anything else is U+FFFD and the next escape stands alone.
      int lo = pos_ + 1 < t_.size() && t_[pos_] == '\\' && t_[pos_ + 1] == 'u' ? hex4(pos_ + 2) : -1;
      if (rune < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
        pos_ += 6;
      } else {
        rune = 0xFFFD;
      }
    }
    if (out) appendUtf8(*out, rune);
    return {};
  }

  std::string_view t_;
  std::size_t& pos_;
};

// Builds (Build) or only checks (!Build) one value starting at `pos`; open
// containers live on an explicit stack, so depth costs heap, not call stack.
template <bool Build>
Result<Value> scanValue(std::string_view t, std::size_t& pos, std::size_t baseDepth) {
  // Only one of `arr` and `obj` is filled, as isObject says. `key` keeps the member name until its
  // value is finished.
  struct Frame {
    bool isObject;
    Array arr;
    Object obj;
    std::string key;
  };
  std::vector<Frame> frames;  // Build
  std::vector<char> closers;  // !Build
  // Only one of the two stacks is in use per instantiation. Checking without building needs just
  // the closing bracket expected at each level.
  auto depth = [&] { return Build ? frames.size() : closers.size(); };
  Scanner sc(t, pos);

  // After '{' or ',' inside an object: the member name and its colon.
  auto memberName = [&](std::string* key) -> Status {
    sc.skipSpace();
    if (sc.atEnd()) return fail(std::string(kEndOfInput));
    if (sc.cur() != '"') return invalidChar(sc.cur(), "looking for beginning of object key string");
    if (auto st = sc.string(key); !st) return st;
    sc.skipSpace();
    if (sc.atEnd()) return fail(std::string(kEndOfInput));
    if (sc.cur() != ':') return invalidChar(sc.cur(), "after object key");
    ++pos;
    return {};
  };

  while (true) {
    sc.skipSpace();
    if (sc.atEnd()) return fail(std::string(kEndOfInput));
    Value v;
    char c = sc.cur();
    if (c == '{' || c == '[') {
      // `baseDepth` counts the containers the Reader has open already, so the limit holds for the
      // document as a whole, not just for this value.
      if (baseDepth + depth() + 1 > kMaxDepth) return tooDeep();
      ++pos;
      bool isObject = c == '{';
      sc.skipSpace();
      if (sc.atEnd()) return fail(std::string(kEndOfInput));
      // Empty containers are finished here without a frame. This is also the only place where a
      // closing bracket may follow the opening one directly.
      if (sc.cur() == (isObject ? '}' : ']')) {
        ++pos;
        if constexpr (Build) v = isObject ? Value(Object{}) : Value(Array{});
      } else {
        std::string* key = nullptr;
        if constexpr (Build) {
          frames.push_back({isObject, {}, {}, {}});
          key = &frames.back().key;
        } else {
          closers.push_back(isObject ? '}' : ']');
        }
        if (isObject) {
          if (auto st = memberName(key); !st) return std::unexpected(st.error());
        }
        // Goes back for the first value inside. After a comma in an array the loop starts the same
        // way, so "[1,]" fails there: ']' begins no value.
        continue;
      }
    } else if (c == '"') {
      if constexpr (Build) {
        std::string s;
        if (auto st = sc.string(&s); !st) return std::unexpected(st.error());
        v = Value(std::move(s));
      } else {
        if (auto st = sc.string(nullptr); !st) return std::unexpected(st.error());
      }
    } else if (c == '-' || isDigit(c)) {
      auto lit = sc.numberLiteral();
      if (!lit) return std::unexpected(lit.error());
      // Numbers are converted only when building. Skipping checks the grammar alone, so it passes
      // over 1e999, which building refuses. Integers become Number too, not Int.
      if constexpr (Build) {
        auto d = literalToDouble(*lit);
        if (!d) return std::unexpected(d.error());
        v = Value(*d);
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (auto st = sc.literal(word); !st) return std::unexpected(st.error());
      if constexpr (Build) {
        // For "null" nothing is assigned, as `v` starts out Null.
        if (c != 'n') v = Value(c == 't');
      }
    } else {
      return invalidChar(c, "looking for beginning of value");
    }

    // Attach the finished value and close every container that ends here.
    while (true) {
      // In "[[1]]" the 1 joins the inner array, the first ']' makes that array the finished value,
      // which joins the outer one, and the second ']' brings the depth to 0.
      if (depth() == 0) return v;
      bool isObject;
      if constexpr (Build) {
        Frame& f = frames.back();
        isObject = f.isObject;
        if (isObject) {
          // A repeated name overwrites: {"a":1,"a":2} ends with a = 2.
          f.obj.insert_or_assign(std::move(f.key), std::move(v));
        } else {
          f.arr.push_back(std::move(v));
        }
      } else {
        isObject = closers.back() == '}';
      }
      sc.skipSpace();
      if (sc.atEnd()) return fail(std::string(kEndOfInput));
      char d = sc.cur();
      if (d == ',') {
        ++pos;
        if (isObject) {
          std::string* key = nullptr;
          if constexpr (Build) {
            key = &frames.back().key;
            // The name was moved away when the previous member was stored, which leaves the string
            // in an unspecified state.
            key->clear();
          }
          if (auto st = memberName(key); !st) return std::unexpected(st.error());
        }
        break;
      }
      if (d != (isObject ? '}' : ']')) {
        return invalidChar(d, isObject ? "after object key:value pair" : "after array element");
      }
      ++pos;
      if constexpr (Build) {
        Frame& f = frames.back();
        // The contents are moved into `v` before the frame is popped, and the loop then attaches
        // `v` to the parent.
        v = f.isObject ? Value(std::move(f.obj)) : Value(std::move(f.arr));
        frames.pop_back();
      } else {
        closers.pop_back();
      }
    }
  }
}

const char* tokenName(Reader::Token t) {
  switch (t) {
    case Reader::Token::Null: return "null";
    case Reader::Token::Bool: return "bool";
    case Reader::Token::Number: return "number";
    case Reader::Token::String: return "string";
    case Reader::Token::BeginObject: return "object";
    case Reader::Token::BeginArray: return "array";
  }
  return "value";
}

}  // namespace

// Gives the helpers here a way to Reader's field name, which error texts quote. Only a view is
// stored, so the name must outlive its use.
struct ReaderAccess {
  static std::string_view field(const Reader& r) { return r.field_; }
  static void setField(Reader& r, std::string_view f) { r.field_ = f; }
};

namespace {

// "json: cannot decode string into field "listen_port" of type integer"
std::unexpected<Error> typeError(const Reader& r, std::string_view found, std::string_view expected) {
  std::string text = "json: cannot decode " + std::string(found) + " into ";
  std::string_view f = ReaderAccess::field(r);
  // The field is empty outside decodeRecord, for instance when a caller uses the Reader directly;
  // the text then speaks of "a value".
  if (f.empty()) {
    text += "a value";
  } else {
    text += "field " + quoteText(f);
  }
  text += " of type " + std::string(expected);
  return fail(std::move(text));
}

std::unexpected<Error> typeError(const Reader& r, Reader::Token found, std::string_view expected) {
  return typeError(r, tokenName(found), expected);
}

}  // namespace

Reader::Reader(std::string_view text) : text_(text) {}

// Skips white space but leaves the token itself unread, so calling it twice gives the same answer.
// It judges by the first character alone: "nope" counts as Null here and fails in readNull().
Result<Reader::Token> Reader::peek() {
  Scanner sc(text_, pos_);
  sc.skipSpace();
  if (sc.atEnd()) return fail(std::string(kEndOfInput));
  switch (char c = sc.cur()) {
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '"': return Token::String;
    case '{': return Token::BeginObject;
    case '[': return Token::BeginArray;
    default:
      if (c == '-' || isDigit(c)) return Token::Number;
      return invalidChar(c, "looking for beginning of value");
  }
}

Status Reader::readNull() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::Null) return typeError(*this, *t, "null");
  return Scanner(text_, pos_).literal("null");
}

Result<bool> Reader::readBool() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::Bool) return typeError(*this, *t, "boolean");
  // peek() has left `pos_` on the first letter, which tells which of the two words to expect.
  bool value = text_[pos_] == 't';
  if (auto st = Scanner(text_, pos_).literal(value ? "true" : "false"); !st) return std::unexpected(st.error());
  return value;
}

// The view points into the Reader's text and is no copy. It lets readIntField parse the digits
// exactly instead of going through a double.
Result<std::string_view> Reader::readNumberLiteral() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::Number) return typeError(*this, *t, "number");
  return Scanner(text_, pos_).numberLiteral();
}

Result<double> Reader::readNumber() {
  auto lit = readNumberLiteral();
  if (!lit) return std::unexpected(lit.error());
  return literalToDouble(*lit);
}

Result<std::string> Reader::readString() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::String) return typeError(*this, *t, "string");
  std::string s;
  if (auto st = Scanner(text_, pos_).string(&s); !st) return std::unexpected(st.error());
  return s;
}

Status Reader::beginObject() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::BeginObject) return typeError(*this, *t, "object");
  // Checked before anything is consumed or pushed. stack_ and first_ grow and shrink together, one
  // entry for each open container.
  if (stack_.size() + 1 > kMaxDepth) return tooDeep();
  ++pos_;
  stack_.push_back('{');
  first_.push_back(true);
  return {};
}

// Returns the next name, or an empty optional once '}' has been consumed and the object closed.
// The caller must read or skip the value before calling again, or the next call meets it where a
// comma belongs.
Result<std::optional<std::string>> Reader::nextMember() {
  assert(!stack_.empty() && stack_.back() == '{');
  Scanner sc(text_, pos_);
  sc.skipSpace();
  if (sc.atEnd()) return fail(std::string(kEndOfInput));
  char c = sc.cur();
  if (c == '}') {
    ++pos_;
    stack_.pop_back();
    first_.pop_back();
    return std::optional<std::string>();
  }
  // Before the first member no comma is accepted, later one is required. After it only a quote
  // will do, so a trailing comma as in {"a":1,} is refused at the '}'.
  if (!first_.back()) {
    if (c != ',') return invalidChar(c, "after object key:value pair");
    ++pos_;
    sc.skipSpace();
    if (sc.atEnd()) return fail(std::string(kEndOfInput));
    c = sc.cur();
  }
  if (c != '"') return invalidChar(c, "looking for beginning of object key string");
  first_.back() = false;
  std::string name;
  if (auto st = sc.string(&name); !st) return std::unexpected(st.error());
  sc.skipSpace();
  if (sc.atEnd()) return fail(std::string(kEndOfInput));
  if (sc.cur() != ':') return invalidChar(sc.cur(), "after object key");
  ++pos_;
  return std::optional<std::string>(std::move(name));
}

Status Reader::beginArray() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::BeginArray) return typeError(*this, *t, "array");
  if (stack_.size() + 1 > kMaxDepth) return tooDeep();
  ++pos_;
  stack_.push_back('[');
  first_.push_back(true);
  return {};
}

// Consumes the comma or the closing bracket but not the element, which the caller must read before
// asking again.
Result<bool> Reader::hasNextElement() {
  assert(!stack_.empty() && stack_.back() == '[');
  Scanner sc(text_, pos_);
  sc.skipSpace();
  if (sc.atEnd()) return fail(std::string(kEndOfInput));
  char c = sc.cur();
  if (c == ']') {
    ++pos_;
    stack_.pop_back();
    first_.pop_back();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (c != ',') return invalidChar(c, "after array element");
  // Returns true without looking further; in "[1,]" it is the read of the next element that fails
  // on ']'.
  ++pos_;
  return true;
}

// Passing the number of open containers makes the nesting limit count those opened by beginObject
// and beginArray.
Result<Value> Reader::readValue() { return scanValue<true>(text_, pos_, stack_.size()); }

// Checks syntax and moves on without building a tree; the returned Value is only a carrier for the
// error.
Status Reader::skipValue() {
  auto v = scanValue<false>(text_, pos_, stack_.size());
  if (!v) return std::unexpected(v.error());
  return {};
}

Status Reader::expectEnd() {
  Scanner sc(text_, pos_);
  sc.skipSpace();
  if (!sc.atEnd()) return invalidChar(sc.cur(), "after top-level value");
  return {};
}

// Anything but white space after the value is an error, so the text must hold exactly one value.
Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.readValue();
  if (!v) return v;
  if (auto st = r.expectEnd(); !st) return std::unexpected(st.error());
  return v;
}

// ---------------------------------------------------------------------------
// Records

namespace {

// Member name equal to a field name without regard to letter case, folding
// as the peers' decoders do: ASCII letters, plus the Kelvin sign as k and the
// long s as s. '_' and '-' stay significant.
bool equalFold(std::string_view member, std::string_view fieldName) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  // Two indexes, because the special letters take two or three bytes in `member` but match one in
  // the field name.
  std::size_t i = 0, j = 0;
  while (i < member.size() && j < fieldName.size()) {
    unsigned char c = static_cast<unsigned char>(member[i]);
    unsigned char f = lower(static_cast<unsigned char>(fieldName[j]));
    if (c == 0xE2 && member.substr(i, 3) == "\xE2\x84\xAA") {
      c = 'k';
      i += 3;
    } else if (c == 0xC5 && member.substr(i, 2) == "\xC5\xBF") {
      c = 's';
      i += 2;
    } else {
      c = lower(c);
      ++i;
    }
    if (c != f) return false;
    ++j;
  }
  // Both must be used up, or a mere prefix would match: "port" is not "ports".
  return i == member.size() && j == fieldName.size();
}

const Field* matchField(std::span<const Field> fields, std::string_view name) {
  // Exact names are tried over the whole table first, so a field is not taken by a
  // case-insensitive match while another one fits exactly. Among folded matches the first in the
  // table wins.
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  for (const Field& f : fields) {
    if (equalFold(name, f.name)) return &f;
  }
  return nullptr;
}

}  // namespace

// Walks the members in text order and lets the matching Field read each one. Fields whose member
// is absent keep their value, so defaults can be set beforehand. null leaves the whole record
// unchanged, and a failure midway leaves the fields read so far already written.
Status decodeRecord(Reader& r, std::span<const Field> fields, bool strict, std::string_view typeName) {
  auto t = r.peek();
  if (!t) return std::unexpected(t.error());
  if (*t == Reader::Token::Null) return r.readNull();
  if (*t != Reader::Token::BeginObject) return typeError(r, *t, typeName);
  if (auto st = r.beginObject(); !st) return st;
  // Saved because a Field's read function may itself decode a nested record, after which errors
  // must name the outer field again.
  std::string_view outer = ReaderAccess::field(r);
  while (true) {
    auto name = r.nextMember();
    if (!name) return std::unexpected(name.error());
    if (!*name) break;
    const Field* f = matchField(fields, **name);
    if (f == nullptr) {
      if (strict) return fail("json: unknown field " + quoteText(**name));
      // The value must be consumed even though it is not wanted, or the next nextMember() would
      // find it in place of a comma.
      if (auto st = r.skipValue(); !st) return st;
      continue;
    }
    ReaderAccess::setField(r, f->name);
    Status st = f->read(r, f->target);
    // Restored before the result is tested, so the Reader is left with the outer name on failure
    // as well.
    ReaderAccess::setField(r, outer);
    if (!st) return st;
  }
  return {};
}

// Unknown members are skipped here, but text after the record is an error.
Status decodeWholeRecord(std::string_view text, std::span<const Field> fields, std::string_view typeName) {
  Reader r(text);
  if (auto st = decodeRecord(r, fields, false, typeName); !st) return st;
  return r.expectEnd();
}

// The Field's target must really point to a std::string, as the void pointer hides any mismatch;
// the readers below rely on their own types likewise. null is accepted and leaves the target
// unchanged.
Status readStringField(Reader& r, void* target) {
  auto t = r.peek();
  if (!t) return std::unexpected(t.error());
  if (*t == Reader::Token::Null) return r.readNull();
  if (*t != Reader::Token::String) return typeError(r, *t, "string");
  auto s = r.readString();
  if (!s) return std::unexpected(s.error());
  *static_cast<std::string*>(target) = std::move(*s);
  return {};
}

Status readIntField(Reader& r, void* target) {
  auto t = r.peek();
  if (!t) return std::unexpected(t.error());
  if (*t == Reader::Token::Null) return r.readNull();
  if (*t != Reader::Token::Number) return typeError(r, *t, "integer");
  auto lit = r.readNumberLiteral();
  if (!lit) return std::unexpected(lit.error());
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), v);
  // Only a plain integer within 64 bits uses up the whole literal. "1.0" and "1e3" stop early and
  // 9223372036854775808 is out of range; all three are refused, quoting the number.
  if (ec != std::errc() || end != lit->data() + lit->size()) {
    return typeError(r, "number " + std::string(*lit), "integer");
  }
  *static_cast<std::int64_t*>(target) = v;
  return {};
}

Status readBoolField(Reader& r, void* target) {
  auto t = r.peek();
  if (!t) return std::unexpected(t.error());
  if (*t == Reader::Token::Null) return r.readNull();
  if (*t != Reader::Token::Bool) return typeError(r, *t, "boolean");
  auto b = r.readBool();
  if (!b) return std::unexpected(b.error());
  *static_cast<bool*>(target) = *b;
  return {};
}

Status readObjectField(Reader& r, void* target) {
  auto& out = *static_cast<std::optional<Object>*>(target);
  auto t = r.peek();
  if (!t) return std::unexpected(t.error());
  // Unlike the scalar readers, null clears the target here, so a value set beforehand does not
  // survive it.
  if (*t == Reader::Token::Null) {
    out.reset();
    return r.readNull();
  }
  if (*t != Reader::Token::BeginObject) return typeError(r, *t, "object");
  auto v = r.readValue();
  if (!v) return std::unexpected(v.error());
  // peek() saw '{', so the finished value is an Object and asObject() applies.
  out = std::move(v->asObject());
  return {};
}

Status readStringListField(Reader& r, void* target) {
  auto& out = *static_cast<std::optional<std::vector<std::string>>*>(target);
  auto t = r.peek();
  if (!t) return std::unexpected(t.error());
  if (*t == Reader::Token::Null) {
    out.reset();
    return r.readNull();
  }
  if (*t != Reader::Token::BeginArray) return typeError(r, *t, "list of strings");
  if (auto st = r.beginArray(); !st) return st;
  // Filled apart from the target, so an error in a later element leaves the target as it was. An
  // empty array gives an empty list, while null gives no list at all.
  std::vector<std::string> list;
  while (true) {
    auto more = r.hasNextElement();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto e = r.peek();
    if (!e) return std::unexpected(e.error());
    if (*e == Reader::Token::Null) {
      // A null element is an empty text, as a zero value would be.
      if (auto st = r.readNull(); !st) return st;
      list.emplace_back();
      continue;
    }
    if (*e != Reader::Token::String) return typeError(r, *e, "string");
    auto s = r.readString();
    if (!s) return std::unexpected(s.error());
    list.push_back(std::move(*s));
  }
  out = std::move(list);
  return {};
}

// Takes any JSON value. null is stored as a Null value instead of being passed over.
Status readValueField(Reader& r, void* target) {
  auto v = r.readValue();
  if (!v) return std::unexpected(v.error());
  *static_cast<Value*>(target) = std::move(*v);
  return {};
}

}  // namespace ha::json
