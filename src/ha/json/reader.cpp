/*
 * Walks a JSON text from front to back, one token or container step per call, with the position in
 * pos_ as the shared cursor. Scalar reads peek first and report a type error when the kind
 * differs, before consuming the value. Containers push an entry on two parallel stacks when opened
 * and pop it when their closer is met, so callers must drain each one before going on in its
 * parent. Whole values are handed to helpers that take the cursor and the current depth.
 */
#include "ha/json/reader.h"

#include <cassert>

#include "ha/json/number.h"
#include "ha/json/scanner.h"
#include "ha/json/utf8.h"

namespace ha::json {

namespace {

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

Reader::Reader(std::string_view text) : text_(text) {}

std::unexpected<Error> Reader::typeError(std::string_view found, std::string_view expected) const {
  std::string text = "json: cannot decode " + std::string(found) + " into ";
  if (field_.empty()) {
    text += "a value";
  } else {
    text += "field " + quoteText(field_);
  }
  text += " of type " + std::string(expected);
  return fail(std::move(text));
}

std::unexpected<Error> Reader::typeError(Token found, std::string_view expected) const {
  return typeError(tokenName(found), expected);
}

Result<Reader::Token> Reader::peek() { return Scanner(text_, pos_).peekToken(); }

Status Reader::readNull() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::Null) return typeError(*t, "null");
  return Scanner(text_, pos_).literal("null");
}

Result<bool> Reader::readBool() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::Bool) return typeError(*t, "boolean");
  return Scanner(text_, pos_).boolean();
}

Result<std::string_view> Reader::readNumberLiteral() {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::Number) return typeError(*t, "number");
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
  if (*t != Token::String) return typeError(*t, "string");
  std::string s;
  if (auto st = Scanner(text_, pos_).string(&s); !st) return std::unexpected(st.error());
  return s;
}

Status Reader::begin(Token kind, char opener, std::string_view typeName) {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != kind) return typeError(*t, typeName);
  // With kMaxDepth containers open, one more is refused before the stacks or the position change.
  if (stack_.size() + 1 > kMaxDepth) return tooDeep();
  // The peek has already passed any white space, so the position is on the opener and one step
  // enters the container.
  ++pos_;
  stack_.push_back(opener);
  first_.push_back(true);
  return {};
}

void Reader::end() {
  stack_.pop_back();
  first_.pop_back();
}

Status Reader::beginObject() { return begin(Token::BeginObject, '{', "object"); }

Status Reader::beginArray() { return begin(Token::BeginArray, '[', "array"); }

Result<bool> Reader::another(char closer, std::string_view context) {
  Scanner sc(text_, pos_);
  bool more;
  // Before the first element no comma may be expected, so only the closer is tested. For [1,2] the
  // first call sees 1 and consumes nothing, the second takes the comma, and the third takes the
  // bracket, pops the container and yields false.
  if (first_.back()) {
    sc.skipSpace();
    if (sc.atEnd()) return endOfInput();
    more = sc.cur() != closer;
    if (!more) sc.advance();
  } else {
    auto separated = sc.separator(closer, context);
    if (!separated) return std::unexpected(separated.error());
    more = *separated;
  }
  if (more) {
    // Cleared before the element is read, because a nested container pushes its own flag on top of
    // this one.
    first_.back() = false;
  } else {
    end();
  }
  return more;
}

Result<std::optional<std::string>> Reader::nextMember() {
  // The innermost open container must be an object, so a nested value has to be read or skipped to
  // its end before the next member is asked for.
  assert(!stack_.empty() && stack_.back() == '{');
  auto more = another('}', kAfterMember);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  std::string name;
  if (auto st = Scanner(text_, pos_).memberName(&name); !st) return std::unexpected(st.error());
  return name;
}

Result<bool> Reader::hasNextElement() {
  assert(!stack_.empty() && stack_.back() == '[');
  return another(']', kAfterElement);
}

// Passes the number of containers already open, so nesting inside the value counts on top of it.
// The reader's own stacks stay as they are.
Result<Value> Reader::readValue() { return buildValue(text_, pos_, stack_.size()); }

Status Reader::skipValue() { return checkValue(text_, pos_, stack_.size()); }

Status Reader::expectEnd() {
  Scanner sc(text_, pos_);
  sc.skipSpace();
  if (!sc.atEnd()) return invalidChar(sc.cur(), "after top-level value");
  return {};
}

}  // namespace ha::json
