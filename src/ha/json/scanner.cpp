#include "ha/json/scanner.h"

#include <algorithm>

#include "ha/json/arena.h"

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

}  // namespace

std::nullptr_t Lexer::fail(std::unexpected<Error> e, const char* at) {
  error_.emplace(std::move(e.error()));
  stoppedAt_ = at;
  return nullptr;
}

// The scan stays at the literal's first byte; the error names the first byte that differs.
std::nullptr_t Lexer::literalFailure(const char* p, std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (p + k == end_) return fail(endOfInput(), p);
    if (p[k] != word[k]) return fail(invalidChar(p[k], "in literal " + std::string(word)), p);
  }
  return fail(endOfInput(), p);  // not reached: the whole word would have matched
}

const char* Lexer::convert(const char* start, const char* stop, double* out) {
  auto d = literalToDouble(std::string_view(start, static_cast<std::size_t>(stop - start)));
  if (!d) return fail(std::unexpected(std::move(d.error())), stop);
  *out = *d;
  return stop;
}

namespace {

// A decoded text's bytes at the front of a buffer that only grows (a
// document's texts reuse it), written without a check per byte.
class DecodedText {
 public:
  explicit DecodedText(std::string& buffer) : buffer_(buffer) {}
  // Room for `n` more bytes at the end.
  char* room(std::size_t n) {
    if (buffer_.size() - size_ < n) buffer_.resize(std::max(size_ + n, 2 * buffer_.size()));
    return buffer_.data() + size_;
  }
  void wrote(const char* end) { size_ = static_cast<std::size_t>(end - buffer_.data()); }
  void append(const char* from, const char* to) {
    const auto n = static_cast<std::size_t>(to - from);
    copyBytes(room(n), from, n);
    size_ += n;
  }
  // The buffer's bytes after the text are its own: they may be read.
  Text text() const { return {std::string_view(buffer_.data(), size_), buffer_.data() + buffer_.size()}; }

 private:
  std::string& buffer_;
  std::size_t size_ = 0;
};

}  // namespace

const char* Lexer::decodeText(const char* start, const char* p, Text& out, std::string& scratch) {
  DecodedText decoded(scratch);
  decoded.append(start, p);
  while (true) {
    if (p == end_) return endOfInputAt(end_);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = decoded.text();
      return p + 1;
    }
    if (c < 0x20) return invalidCharAt(p, "in string literal");
    char* to = decoded.room(kMaxUtf8Length);
    if (c == '\\') {
      if (p = escape(p, to); p == nullptr) return nullptr;
    } else {
      // Not the start of a valid sequence: plainEnd() takes those.
      copyBytes(to, kReplacement.data(), kReplacement.size());
      to += kReplacement.size();
      ++p;
    }
    decoded.wrote(to);
    const char* run = p;
    p = plainEnd(p);
    decoded.append(run, p);
  }
}

// Four hex digits at `p`, or -1.
int Lexer::hex4(const char* p) const {
  if (end_ - p < 4) return -1;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hexValue(p[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Every failure stays at the backslash.
const char* Lexer::escape(const char* p, char*& out) {
  if (end_ - p < 2) return endOfInputAt(p);
  const char e = p[1];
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
    default: return fail(invalidChar(e, "in string escape code"), p);
  }
  if (e != 'u') {
    *out++ = plain;
    return p + 2;
  }
  const int r = hex4(p + 2);
  if (r < 0) {
    for (const char* k = p + 2; k < p + 6; ++k) {
      if (k == end_) return endOfInputAt(p);
      if (hexValue(*k) < 0) return fail(invalidChar(*k, "in \\u hexadecimal character escape"), p);
    }
  }
  p += 6;
  auto rune = static_cast<std::uint32_t>(r);
  if (rune >= 0xD800 && rune < 0xE000) {
    // Only a high surrogate directly followed by an escaped low one makes a
    // character; anything else is U+FFFD and the next escape stands alone.
    const int lo = end_ - p >= 2 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2) : -1;
    if (rune < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
      rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
      p += 6;
    } else {
      rune = 0xFFFD;
    }
  }
  out = putUtf8(out, rune);
  return p;
}

Result<bool> Scanner::boolean() {
  const bool value = cur() == 't';
  if (auto st = literal(value ? "true" : "false"); !st) return std::unexpected(st.error());
  return value;
}

Result<std::string_view> Scanner::numberLiteral() {
  const char* start = at();
  if (auto st = step(lex_.number(start, nullptr)); !st) return std::unexpected(st.error());
  return std::string_view(start, static_cast<std::size_t>(at() - start));
}

namespace {

// A text the Lexer read into `decoded`, as the Reader's caller wants it.
void keep(const Text& text, std::string* out) {
  if (out == nullptr) return;
  if (text.bytes.data() == out->data()) {
    out->resize(text.bytes.size());
  } else {
    out->assign(text.bytes);
  }
}

}  // namespace

Status Scanner::string(std::string* out) {
  std::string scratch;
  Text text;
  if (auto st = step(lex_.text(at(), text, out != nullptr ? *out : scratch)); !st) return st;
  keep(text, out);
  return {};
}

Status Scanner::memberName(std::string* out) {
  std::string scratch;
  return step(lex_.memberName(at(), out != nullptr ? *out : scratch, [out](const Text& name) { keep(name, out); }));
}

}  // namespace ha::json
