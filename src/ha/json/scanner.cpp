#include "ha/json/scanner.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "ha/json/utf8.h"

namespace ha::json {

std::unexpected<Error> endOfInput() { return fail("unexpected end of JSON input"); }

std::unexpected<Error> invalidChar(char c, std::string_view context) {
  return fail("invalid character " + quoteChar(c) + " " + std::string(context));
}

std::unexpected<Error> tooDeep() { return fail("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels"); }

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that a text copies as they are, in runs.
bool plainTextByte(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20 && c < 0x80; }

}  // namespace

Status Scanner::literal(std::string_view word) {
  if (t_.size() - pos_ >= word.size() && t_.compare(pos_, word.size(), word) == 0) {
    pos_ += word.size();
    return {};
  }
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k >= t_.size()) return endOfInput();
    if (t_[pos_ + k] != word[k]) return invalidChar(t_[pos_ + k], "in literal " + std::string(word));
  }
  pos_ += word.size();
  return {};
}

Result<bool> Scanner::boolean() {
  bool value = cur() == 't';
  if (auto st = literal(value ? "true" : "false"); !st) return std::unexpected(st.error());
  return value;
}

Result<std::string_view> Scanner::numberLiteral() {
  std::size_t start = pos_;
  if (t_[pos_] == '-') ++pos_;
  if (atEnd()) return endOfInput();
  if (t_[pos_] == '0') {
    ++pos_;
  } else if (isDigit(t_[pos_])) {
    while (pos_ < t_.size() && isDigit(t_[pos_])) ++pos_;
  } else {
    return invalidChar(t_[pos_], "in numeric literal");
  }
  if (pos_ < t_.size() && t_[pos_] == '.') {
    ++pos_;
    if (auto st = digits(); !st) return std::unexpected(st.error());
  }
  if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
    if (auto st = digits(); !st) return std::unexpected(st.error());
  }
  return t_.substr(start, pos_ - start);
}

std::size_t Scanner::plainEnd(std::size_t i) const {
  const char* d = t_.data();
  const std::size_t n = t_.size();
  while (true) {
    // Eight bytes at a time, straight to the first one that is not plain ASCII.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, d + i, 8);
      const std::uint64_t marked = markedBytes(w, false);
      if (marked == 0) {
        i += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) i += static_cast<std::size_t>(std::countr_zero(marked)) / 8;
      break;
    }
    if (i >= n) return n;
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (plainTextByte(c)) {
      ++i;
    } else if (std::size_t len = c >= 0x80 ? utf8Length(t_, i) : 0; len != 0) {
      i += len;
    } else {
      return i;
    }
  }
}

Result<std::string_view> Scanner::text(std::string& scratch) {
  const std::size_t start = pos_ + 1;  // after the opening quote
  const std::size_t end = plainEnd(start);
  if (end < t_.size() && t_[end] == '"') {
    pos_ = end + 1;
    return t_.substr(start, end - start);
  }
  scratch.clear();
  if (auto st = string(&scratch); !st) return std::unexpected(st.error());
  return std::string_view(scratch);
}

Status Scanner::string(std::string* out) {
  ++pos_;  // opening quote
  // Most texts hold nothing to decode: find the closing quote and copy once.
  std::size_t start = pos_;
  pos_ = plainEnd(pos_);
  if (pos_ < t_.size() && t_[pos_] == '"') {
    if (out) out->assign(t_.data() + start, pos_ - start);
    ++pos_;
    return {};
  }
  if (out) out->assign(t_.data() + start, pos_ - start);
  while (true) {
    if (atEnd()) return endOfInput();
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
      std::size_t runStart = pos_++;
      while (pos_ < t_.size() && plainTextByte(static_cast<unsigned char>(t_[pos_]))) ++pos_;
      if (out) out->append(t_.data() + runStart, pos_ - runStart);
      continue;
    }
    std::size_t len = utf8Length(t_, pos_);
    if (len == 0) {
      if (out) out->append(kReplacement);
      ++pos_;
    } else {
      if (out) out->append(t_.data() + pos_, len);
      pos_ += len;
    }
  }
}

Status Scanner::digits() {
  if (atEnd()) return endOfInput();
  if (!isDigit(t_[pos_])) return invalidChar(t_[pos_], "in numeric literal");
  while (pos_ < t_.size() && isDigit(t_[pos_])) ++pos_;
  return {};
}

// Four hex digits at `at`, or -1.
int Scanner::hex4(std::size_t at) const {
  if (at + 4 > t_.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = hexValue(t_[at + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

Status Scanner::escape(std::string* out) {
  if (pos_ + 1 >= t_.size()) return endOfInput();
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
    for (std::size_t k = pos_ + 2; k < pos_ + 6; ++k) {
      if (k >= t_.size()) return endOfInput();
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

}  // namespace ha::json
