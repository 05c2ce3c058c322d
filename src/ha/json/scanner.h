// The tokens of one text (internal to the JSON sources), shared by the Reader
// and parse(). The Lexer works on pointers and keeps its failure aside, so
// that a whole document can be walked in one tight loop; the Scanner wraps it
// for the Reader, with an offset and results that carry their errors.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "ha/error.h"
#include "ha/json/number.h"
#include "ha/json/reader.h"
#include "ha/json/utf8.h"
#include "ha/json/value.h"

namespace ha::json {

std::unexpected<Error> endOfInput();
std::unexpected<Error> invalidChar(char c, std::string_view context);
std::unexpected<Error> tooDeep();

// What the decoder was looking for, in its errors.
inline constexpr std::string_view kBeforeValue = "looking for beginning of value";
inline constexpr std::string_view kAfterMember = "after object key:value pair";
inline constexpr std::string_view kAfterElement = "after array element";

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A text as scanned: its bytes, and where the memory that may be read after
// them ends (whole words are loaded and masked).
struct Text {
  std::string_view bytes;
  const char* readable;
};

// Each scan starts at the first byte of its token and returns the position
// just after it, or null when the token is wrong; the failure then holds the
// error and the position where the scan stopped (callers show that offset).
class Lexer {
 public:
  explicit Lexer(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()) {}

  const char* begin() const { return begin_; }
  const char* end() const { return end_; }
  Error takeError() { return std::move(*error_); }
  const char* stoppedAt() const { return stoppedAt_; }

  const char* skipSpace(const char* p) const {
    while (p != end_ && isSpace(*p)) ++p;
    return p;
  }

  // A text token (`p` at its opening quote). `out` views its bytes in the
  // input when they are its text as they stand (no escape, valid UTF-8), else
  // the text decoded into the first bytes of `scratch` (which only grows).
  const char* text(const char* p, Text& out, std::string& scratch) {
    const char* start = p + 1;
    const char* stop = plainEnd(start);
    if (stop != end_ && *stop == '"') [[likely]] {
      out = {std::string_view(start, static_cast<std::size_t>(stop - start)), end_};
      return stop + 1;
    }
    return decodeText(start, stop, out, scratch);
  }

  // A number token; its value goes to `out` unless that is null (then only
  // the grammar is checked: a literal too large for a double still passes).
  const char* number(const char* p, double* out);

  // After white space: a member's name, handed to `take` as soon as it is
  // read, and its colon.
  template <class Take>
  const char* memberName(const char* p, std::string& scratch, Take&& take) {
    p = skipSpace(p);
    if (p == end_) return endOfInputAt(p);
    if (*p != '"') return invalidCharAt(p, "looking for beginning of object key string");
    Text name;
    if (p = text(p, name, scratch); p == nullptr) return nullptr;
    take(name);
    p = skipSpace(p);
    if (p == end_) return endOfInputAt(p);
    if (*p != ':') return invalidCharAt(p, "after object key");
    return p + 1;
  }

  // After white space, once a container has an element: ',' (`another`:
  // one follows) or `closer` (the container ends); anything else is refused.
  const char* separator(const char* p, char closer, std::string_view context, bool& another) {
    p = skipSpace(p);
    if (p == end_) return endOfInputAt(p);
    if (*p != ',' && *p != closer) return invalidCharAt(p, context);
    another = *p == ',';
    return p + 1;
  }

  // `word` exactly: true, false or null.
  const char* literal(const char* p, std::string_view word) {
    if (static_cast<std::size_t>(end_ - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0) {
      return p + word.size();
    }
    return literalFailure(p, word);
  }

  // Failures: each records the error and where the scan stopped, and returns null.
  [[gnu::cold]] std::nullptr_t fail(std::unexpected<Error> e, const char* at);
  [[gnu::cold]] std::nullptr_t endOfInputAt(const char* at) { return fail(endOfInput(), at); }
  [[gnu::cold]] std::nullptr_t invalidCharAt(const char* at, std::string_view context) {
    return fail(invalidChar(*at, context), at);
  }

 private:
  // From `p` inside a text: where its run of bytes that stand for themselves
  // (printable ASCII other than quote and backslash, valid UTF-8) ends.
  const char* plainEnd(const char* p) const {
    while (true) {
      // Eight bytes at a time, straight to the first one that is not plain ASCII.
      while (end_ - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t marked = markedBytes(w, false);
        if (marked == 0) {
          p += 8;
          continue;
        }
        if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(marked) / 8;
        break;
      }
      while (p != end_ && plainTextByte(static_cast<unsigned char>(*p))) ++p;
      if (p == end_ || static_cast<unsigned char>(*p) < 0x80) return p;
      const std::size_t len = utf8Length(std::string_view(p, static_cast<std::size_t>(end_ - p)), 0);
      if (len == 0) return p;
      p += len;
    }
  }
  static bool plainTextByte(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20 && c < 0x80; }

  // The rest of a text that holds escapes, invalid UTF-8 or a fault, from
  // `stop`, the first byte that is not plain.
  const char* decodeText(const char* start, const char* stop, Text& out, std::string& scratch);
  // Decodes the escape at `p` to `out` (room for kMaxUtf8Length bytes), moving `out` on.
  const char* escape(const char* p, char*& out);
  int hex4(const char* p) const;
  // `p` where a digit must be.
  const char* firstDigit(const char* p) {
    if (p == end_) return endOfInputAt(end_);
    if (!isDigit(*p)) return invalidCharAt(p, "in numeric literal");
    return p;
  }
  const char* convert(const char* start, const char* stop, double* out);
  [[gnu::cold]] std::nullptr_t literalFailure(const char* p, std::string_view word);

  const char* begin_;
  const char* end_;
  std::optional<Error> error_;
  const char* stoppedAt_ = nullptr;
};

inline const char* Lexer::number(const char* p, double* out) {
  const char* const start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end_) return endOfInputAt(end_);
  // The digits as one integer as long as they fit (19 always do), for the
  // exact conversion; leading zeros of a fraction count as digits.
  std::uint64_t mantissa = 0;
  std::size_t mantissaDigits = 0;
  auto takeDigits = [&] {
    do {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
      ++mantissaDigits;
      ++p;
    } while (p != end_ && isDigit(*p));
  };
  if (*p == '0') {
    ++p;
  } else if (isDigit(*p)) {
    takeDigits();
  } else {
    return invalidCharAt(p, "in numeric literal");
  }
  std::size_t fractionDigits = 0;
  if (p != end_ && *p == '.') {
    if (p = firstDigit(p + 1); p == nullptr) return nullptr;
    const std::size_t integerDigits = mantissaDigits;
    takeDigits();
    fractionDigits = mantissaDigits - integerDigits;
  }
  std::int64_t exponent = 0;
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negativeExponent = false;
    if (p != end_ && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
    if (p = firstDigit(p); p == nullptr) return nullptr;
    // Beyond this the value is zero or infinite anyway; the general reading says which.
    constexpr std::int64_t kExponentCap = 1'000'000;
    do {
      if (exponent < kExponentCap) exponent = exponent * 10 + (*p - '0');
      ++p;
    } while (p != end_ && isDigit(*p));
    if (negativeExponent) exponent = -exponent;
  }
  if (out == nullptr) return p;
  constexpr std::size_t kMantissaDigits = 19;
  if (mantissaDigits <= kMantissaDigits &&
      exactDouble(mantissa, exponent - static_cast<std::int64_t>(fractionDigits), negative, *out)) {
    return p;
  }
  return convert(start, p, out);
}

// The Lexer at an offset into the text, for the Reader: each call starts at
// `pos` and leaves it just after its token (or where a failure stopped).
class Scanner {
 public:
  Scanner(std::string_view t, std::size_t& pos) : lex_(t), pos_(pos) {}

  void skipSpace() { pos_ = offset(lex_.skipSpace(at())); }
  bool atEnd() const { return at() == lex_.end(); }
  char cur() const { return *at(); }
  void advance() { ++pos_; }

  // After white space: the kind of value that begins here.
  Result<Reader::Token> peekToken() {
    skipSpace();
    if (atEnd()) return endOfInput();
    switch (char c = cur()) {
      case 'n': return Reader::Token::Null;
      case 't':
      case 'f': return Reader::Token::Bool;
      case '"': return Reader::Token::String;
      case '{': return Reader::Token::BeginObject;
      case '[': return Reader::Token::BeginArray;
      default:
        if (c == '-' || isDigit(c)) return Reader::Token::Number;
        return invalidChar(c, kBeforeValue);
    }
  }
  Status literal(std::string_view word) { return step(lex_.literal(at(), word)); }
  Result<bool> boolean();
  Result<std::string_view> numberLiteral();
  // Reads a string token; decodes it into `out` unless `out` is null (skipping
  // still checks every escape and refuses raw control characters).
  Status string(std::string* out);
  // After white space: a member's name and its colon.
  Status memberName(std::string* out);
  // As Lexer::separator(): true when another element follows.
  Result<bool> separator(char closer, std::string_view context) {
    bool another = false;
    if (auto st = step(lex_.separator(at(), closer, context, another)); !st) return std::unexpected(st.error());
    return another;
  }

 private:
  const char* at() const { return lex_.begin() + pos_; }
  std::size_t offset(const char* p) const { return static_cast<std::size_t>(p - lex_.begin()); }
  // Moves to where the Lexer stopped, with its error if it failed.
  Status step(const char* next) {
    if (next == nullptr) {
      pos_ = offset(lex_.stoppedAt());
      return std::unexpected(lex_.takeError());
    }
    pos_ = offset(next);
    return {};
  }

  Lexer lex_;
  std::size_t& pos_;
};

// One whole value at `pos`, inside `depth` open containers: built, or only
// checked (texts still scanned, numbers not converted). Defined in decode.cpp.
Result<Value> buildValue(std::string_view text, std::size_t& pos, std::size_t depth);
Status checkValue(std::string_view text, std::size_t& pos, std::size_t depth);

}  // namespace ha::json
