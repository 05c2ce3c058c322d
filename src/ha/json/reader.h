// A pull reader over one JSON text, for decoding records with the lenient rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ha/error.h"
#include "ha/json/value.h"

namespace ha::json {

// It never recurses: nesting is tracked on an explicit stack bounded by kMaxDepth.
class Reader {
 public:
  enum class Token { Null, Bool, Number, String, BeginObject, BeginArray };
  explicit Reader(std::string_view text);

  // Kind of the next value (skips white space); an error at end of input or on a bad byte.
  Result<Token> peek();
  Status readNull();
  Result<bool> readBool();
  // The number's literal text, validated against the JSON grammar.
  Result<std::string_view> readNumberLiteral();
  Result<double> readNumber();
  Result<std::string> readString();
  // Object iteration: beginObject(), then nextMember() until it yields nullopt.
  Status beginObject();
  Result<std::optional<std::string>> nextMember();
  // Array iteration: beginArray(), then hasNextElement() before each element.
  Status beginArray();
  Result<bool> hasNextElement();
  // A whole value as a generic Value / skipped (still fully validated).
  Result<Value> readValue();
  Status skipValue();
  // After the top-level value: only white space may follow.
  Status expectEnd();
  std::size_t offset() const { return pos_; }

  // "json: cannot decode <found> into field "<name>" of type <expected>",
  // naming the record field being read (or "a value" outside any).
  std::unexpected<Error> typeError(std::string_view found, std::string_view expected) const;
  std::unexpected<Error> typeError(Token found, std::string_view expected) const;

 private:
  Status begin(Token kind, char opener, std::string_view typeName);
  // Whether the innermost container holds another element (an object's
  // member name comes next); at its end the container is closed.
  Result<bool> another(char closer, std::string_view context);
  void end();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<char> stack_;  // open containers: '{' or '['
  std::vector<bool> first_;  // whether the open container has had no element yet
  std::string_view field_;   // the record field being read, named in type errors
  friend struct ReaderAccess;
};

}  // namespace ha::json
