// The generic JSON value of the system's dialect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace ha::json
