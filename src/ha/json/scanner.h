// The scanning primitives over one text (internal to the JSON sources),
// shared by the Reader and parse(). Each starts at the first byte of its
// token and leaves `pos` just after it. The small ones run for every token
// and stay inline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ha/error.h"
#include "ha/json/reader.h"
#include "ha/json/value.h"

namespace ha::json {

std::unexpected<Error> endOfInput();
std::unexpected<Error> invalidChar(char c, std::string_view context);
std::unexpected<Error> tooDeep();

class Scanner {
 public:
  Scanner(std::string_view t, std::size_t& pos) : t_(t), pos_(pos) {}

  void skipSpace() {
    while (pos_ < t_.size() && isSpace(t_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= t_.size(); }
  char cur() const { return t_[pos_]; }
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
        return invalidChar(c, "looking for beginning of value");
    }
  }
  Status literal(std::string_view word);
  Result<bool> boolean();
  Result<std::string_view> numberLiteral();
  // Reads a string token; decodes it into `out` unless `out` is null (skipping
  // still checks every escape and refuses raw control characters).
  Status string(std::string* out);
  // Reads a string token: a view of its bytes in the input when they are its
  // text as they stand (no escape, valid UTF-8), else of the text decoded
  // into `scratch`.
  Result<std::string_view> text(std::string& scratch);
  // After white space: a member's name and its colon.
  Status memberName(std::string* out) {
    if (auto st = nameStart(); !st) return st;
    if (auto st = string(out); !st) return st;
    return nameEnd();
  }
  Result<std::string_view> memberText(std::string& scratch) {
    if (auto st = nameStart(); !st) return std::unexpected(st.error());
    auto name = text(scratch);
    if (!name) return name;
    if (auto st = nameEnd(); !st) return std::unexpected(st.error());
    return name;
  }
  // After white space, once a container has an element: ',' (true: another
  // follows) or `closer` (false: the container ends); anything else is refused.
  Result<bool> separator(char closer, std::string_view context) {
    skipSpace();
    if (atEnd()) return endOfInput();
    char c = cur();
    if (c != ',' && c != closer) return invalidChar(c, context);
    ++pos_;
    return c == ',';
  }

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

 private:
  Status nameStart() {
    skipSpace();
    if (atEnd()) return endOfInput();
    if (cur() != '"') return invalidChar(cur(), "looking for beginning of object key string");
    return {};
  }
  Status nameEnd() {
    skipSpace();
    if (atEnd()) return endOfInput();
    if (cur() != ':') return invalidChar(cur(), "after object key");
    ++pos_;
    return {};
  }
  // From `i` inside a text: where its run of bytes that stand for
  // themselves (printable ASCII other than quote and backslash, valid UTF-8) ends.
  std::size_t plainEnd(std::size_t i) const;
  Status digits();
  int hex4(std::size_t at) const;
  Status escape(std::string* out);

  std::string_view t_;
  std::size_t& pos_;
};

// One whole value at `pos`, inside `depth` open containers: built, or only
// checked (texts still scanned, numbers not converted). Defined in decode.cpp.
Result<Value> buildValue(std::string_view text, std::size_t& pos, std::size_t depth);
Status checkValue(std::string_view text, std::size_t& pos, std::size_t depth);

}  // namespace ha::json
