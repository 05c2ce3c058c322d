// The generic JSON value of the system's dialect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ha::json {

class Value;
class Array;
class Object;
class Arena;
struct Member;
// Members in declared order: how records (and only records) are written.
using Record = std::vector<std::pair<std::string, Value>>;

enum class Kind : std::uint8_t { Null, Bool, Int, Number, String, Array, Object, Record };

// Deepest nesting accepted from outside; deeper input is refused, never recursed into.
inline constexpr std::size_t kMaxDepth = 10000;

// A JSON value. Int is produced only by code (integer members of records);
// decoded numbers are always 64-bit floats. Destruction, copy, comparison and
// encoding are iterative, so a deep value cannot overflow the stack.
//
// A decoded document lives in one arena owned by its root container. Moving
// the root (or its Array/Object) moves the whole document; moving a value out
// of the middle of a decoded document copies it, so that nothing outlives
// the arena it came from.
class Value {
 public:
  Value() noexcept : kind_(Kind::Null), storage_(kOwned), size_(0), i_(0) {}
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : kind_(Kind::Bool), storage_(kOwned), size_(0), i_(0) { b_ = b; }
  Value(int i) noexcept : kind_(Kind::Int), storage_(kOwned), size_(0), i_(i) {}
  Value(std::int64_t i) noexcept : kind_(Kind::Int), storage_(kOwned), size_(0), i_(i) {}
  Value(double d) noexcept : kind_(Kind::Number), storage_(kOwned), size_(0), d_(d) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string_view s);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a);
  Value(Object o);
  Value(Record r);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind_ >= Kind::String) release();
  }

  Kind kind() const noexcept { return kind_; }
  bool isNull() const noexcept { return kind_ == Kind::Null; }
  bool isString() const noexcept { return kind_ == Kind::String; }
  bool isObject() const noexcept { return kind_ == Kind::Object; }

  // Accessors; calling one for the wrong kind is a programming error (asserts).
  bool asBool() const;
  std::int64_t asInt() const;
  double asNumber() const;
  std::string_view asString() const;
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
  friend struct TreeAccess;
  // Who frees the payload of a text or container.
  enum Storage : std::uint8_t {
    kOwned,     // this value (texts: a heap buffer; containers: a heap node)
    kInline,    // a short text held in the value itself
    kBorrowed,  // the arena of the decoded document this value sits in
  };
  static constexpr std::uint32_t kInlineText = 8;

  // A text or container with its payload as it is (TreeAccess builds trees with it).
  Value(Kind kind, Storage storage, std::uint32_t size, const void* payload) noexcept
      : kind_(kind), storage_(storage), size_(size), text_(static_cast<const char*>(payload)) {}
  // A short text held in the value: its bytes as one word in memory order.
  Value(std::uint32_t size, std::uint64_t bytes) noexcept : kind_(Kind::String), storage_(kInline), size_(size), i_(0) {
    std::memcpy(inline_, &bytes, sizeof bytes);
  }
  void release() noexcept;

  Kind kind_;
  Storage storage_;
  std::uint32_t size_;  // of a text
  union {
    bool b_;
    std::int64_t i_;
    double d_;
    char inline_[kInlineText];
    const char* text_;
    Array* a_;
    Object* o_;
    Record* r_;
  };
};

// The elements of an array, contiguous.
class Array {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using iterator = Value*;
  using const_iterator = const Value*;

  Array() noexcept = default;
  Array(std::initializer_list<Value> init);
  template <std::input_iterator It>
  Array(It first, It last) {
    for (; first != last; ++first) emplace_back(*first);
  }
  Array(const Array& other);
  Array(Array&& other) noexcept;
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Value& operator[](std::size_t i) const { return data_[i]; }
  Value& operator[](std::size_t i) { return mutableData()[i]; }
  // Asking for an element that is not there is a programming error.
  const Value& at(std::size_t i) const;
  Value& at(std::size_t i);
  const Value* begin() const noexcept { return data_; }
  const Value* end() const noexcept { return data_ + size_; }
  Value* begin() { return mutableData(); }
  Value* end() { return mutableData() + size_; }
  const Value& front() const { return data_[0]; }
  const Value& back() const { return data_[size_ - 1]; }
  Value& front() { return mutableData()[0]; }
  Value& back() { return mutableData()[size_ - 1]; }

  void reserve(std::size_t n);
  void push_back(const Value& v) { emplace_back(v); }
  void push_back(Value&& v) { emplace_back(std::move(v)); }
  template <class... Args>
  Value& emplace_back(Args&&... args) {
    Value v(std::forward<Args>(args)...);
    return append(std::move(v));
  }
  void clear() noexcept;

  friend bool operator==(const Array& a, const Array& b);

 private:
  friend struct TreeAccess;
  Value* mutableData();
  Value& append(Value&& v);
  void copyFrom(const Array& other);

  Value* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  Arena* arena_ = nullptr;  // where data_ comes from; null: the heap
  bool ownsArena_ = false;  // the root of a decoded document frees its arena
};

// One member of an object. Its name is fixed once it is in the object.
struct Member {
  const std::string_view name;
  Value value;
};

// Members sorted by the bytes of their UTF-8 names, each name once; lookups
// by binary search.
class Object {
 public:
  using value_type = Member;
  using size_type = std::size_t;
  using iterator = Member*;
  using const_iterator = const Member*;
  struct Entry {
    std::string_view name;
    Value value;
  };

  Object() noexcept = default;
  // A repeated name keeps its first value, as emplace does.
  Object(std::initializer_list<Entry> init);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Member* begin() const noexcept { return data_; }
  const Member* end() const noexcept { return data_ + size_; }
  Member* begin() { return mutableData(); }
  Member* end() { return mutableData() + size_; }

  const Member* find(std::string_view name) const;
  Member* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != end(); }
  // The member's value; asking for a name that is not there is a programming error.
  const Value& at(std::string_view name) const;
  Value& at(std::string_view name);
  // The member's value, a null one added first when the name is new.
  Value& operator[](std::string_view name);
  // Adds a member unless the name is there; the bool says whether it was added.
  std::pair<Member*, bool> emplace(std::string_view name, Value v);
  // Adds a member or replaces the value of the one with that name.
  std::pair<Member*, bool> insert_or_assign(std::string_view name, Value v);
  std::size_t erase(std::string_view name);
  void clear() noexcept;

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend struct TreeAccess;
  Member* mutableData();
  // Where a member with `name` is or would go.
  std::size_t lowerBound(std::string_view name) const;
  Member* insertAt(std::size_t at, std::string_view name, Value&& v);
  void copyFrom(const Object& other);

  Member* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  Arena* arena_ = nullptr;  // where data_ and the names come from; null: the heap
  bool ownsArena_ = false;  // the root of a decoded document frees its arena
};

}  // namespace ha::json
