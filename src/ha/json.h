// The system's JSON dialect: one generic value type, a pull reader for records
// (lenient member matching), and one encoder used for every text the system writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ha/error.h"

namespace ha::json {

class Value;
using Array = std::vector<Value>;
// Members sorted by the bytes of their UTF-8 names (std::string compares as unsigned bytes).
using Object = std::map<std::string, Value, std::less<>>;
// Members in declared order: how records (and only records) are written.
using Record = std::vector<std::pair<std::string, Value>>;

enum class Kind { Null, Bool, Int, Number, String, Array, Object, Record };

// Deepest nesting accepted from outside; deeper input is refused, never recursed into.
inline constexpr std::size_t kMaxDepth = 10000;

// A JSON value. Int is produced only by code (integer members of records);
// decoded numbers are always 64-bit floats. Destruction, copy, comparison and
// encoding are iterative, so a deep value cannot overflow the stack.
class Value {
 public:
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  Value(int i) noexcept;
  Value(std::int64_t i) noexcept;
  Value(double d) noexcept;
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;
  Value(Object o) noexcept;
  Value(Record r) noexcept;
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept;
  bool isNull() const noexcept { return kind() == Kind::Null; }
  bool isString() const noexcept { return kind() == Kind::String; }
  bool isObject() const noexcept { return kind() == Kind::Object; }

  // Accessors; calling one for the wrong kind is a programming error (asserts).
  bool asBool() const;
  std::int64_t asInt() const;
  double asNumber() const;
  const std::string& asString() const;
  const Array& asArray() const;
  Array& asArray();
  const Object& asObject() const;
  Object& asObject();
  const Record& asRecord() const;
  Record& asRecord();

  // Member of an Object (or Record) by exact name; nullptr when absent or not an object.
  const Value* find(std::string_view name) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Impl;
  Kind kind_;
  union {
    bool b_;
    std::int64_t i_;
    double d_;
    std::string* s_;
    Array* a_;
    Object* o_;
    Record* r_;
  };
};

struct EncodeOptions {
  int indent = 0;           // spaces per level; 0 is the compact form
  bool escapeHTML = true;   // "<", ">", "&" as \u003c, \u003e, \u0026 (off only for the canonical text)
};

// Encodes a value. Fails only for a number that JSON cannot hold (NaN, infinity).
// No trailing line feed is added.
Result<std::string> encode(const Value& v, EncodeOptions opts = {});
// Appends the encoding to `out`, for writers that compose one text from parts
// without copying the values into a Value first. On failure `out` holds a partial text.
Status encodeTo(std::string& out, const Value& v, EncodeOptions opts = {});
Status encodeTo(std::string& out, const Object& o, EncodeOptions opts = {});
// Appends one quoted, escaped text (cannot fail).
void encodeStringTo(std::string& out, std::string_view s, EncodeOptions opts = {});

// The text that encoding, decoding the result and encoding again without HTML
// escaping would give, in one pass: records are written like objects (sorted,
// a repeated name keeping its last value), integers go through a 64-bit float,
// invalid UTF-8 comes out as U+FFFD. This is what the digest is computed over.
Result<std::string> encodeCanonical(const Value& v);
Status encodeCanonicalTo(std::string& out, const Value& v);
Status encodeCanonicalTo(std::string& out, const Object& o);

// Shortest text that reads back as the same double: plain notation for 0 and
// 1e-6 <= |x| < 1e21, otherwise mantissa, 'e', sign, exponent ("1e+21", "1.5e-7").
std::string formatNumber(double d);

// Decodes exactly one value (white space around it allowed, anything else after
// it is an error). Objects become Object: a repeated member takes its last value.
// Invalid UTF-8 in texts becomes U+FFFD; numbers become correctly rounded doubles.
Result<Value> parse(std::string_view text);

// Pull reader over one JSON text, for decoding records with the lenient rules.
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

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<char> stack_;  // open containers: '{' or '['
  std::vector<bool> first_;  // whether the open container has had no element yet
  std::string_view field_;   // the record field being read, named in type errors
  friend struct ReaderAccess;
};

// One field of a record for decodeRecord: its JSON member name and how to read
// a value into it. Members match the name exactly or, failing that, without
// regard to letter case; members that name no field are skipped, or refused
// when `strict` is set ("json: unknown field \"x\"").
struct Field {
  std::string_view name;
  Status (*read)(Reader&, void* target);
  void* target;
};
Status decodeRecord(Reader& r, std::span<const Field> fields, bool strict = false, std::string_view typeName = "object");
// A whole text that is one record (null leaves every field as it is) and white space.
Status decodeWholeRecord(std::string_view text, std::span<const Field> fields, std::string_view typeName = "object");

// Field readers with the dialect's rules: null leaves a scalar unchanged and
// makes an optional absent; a value of the wrong JSON type is an error; an
// integer must be written without fraction or exponent and fit in 64 bits.
Status readStringField(Reader& r, void* target);                 // std::string
Status readIntField(Reader& r, void* target);                    // std::int64_t
Status readBoolField(Reader& r, void* target);                   // bool
Status readObjectField(Reader& r, void* target);                 // std::optional<Object>
Status readStringListField(Reader& r, void* target);             // std::optional<std::vector<std::string>>
Status readValueField(Reader& r, void* target);                  // Value

template <class T>
Field field(std::string_view name, T& target);

template <> inline Field field(std::string_view n, std::string& t) { return {n, readStringField, &t}; }
template <> inline Field field(std::string_view n, std::int64_t& t) { return {n, readIntField, &t}; }
template <> inline Field field(std::string_view n, bool& t) { return {n, readBoolField, &t}; }
template <> inline Field field(std::string_view n, std::optional<Object>& t) { return {n, readObjectField, &t}; }
template <> inline Field field(std::string_view n, std::optional<std::vector<std::string>>& t) { return {n, readStringListField, &t}; }
template <> inline Field field(std::string_view n, Value& t) { return {n, readValueField, &t}; }

}  // namespace ha::json
