// The memory of one decoded document (internal to the JSON sources): its
// texts, arrays and objects come from a few large blocks that are released
// together, instead of one allocation each. The decoder builds trees in it;
// value.cpp keeps the rules of who may free what.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "ha/json/value.h"

namespace ha::json {

// Most texts of a document are short: copied in words, without a call.
inline void copyBytes(char* to, const char* from, std::size_t n) {
  constexpr std::size_t kWord = 8;
  constexpr std::size_t kLong = 64;
  if (n > kLong) {
    std::memcpy(to, from, n);
  } else if (n >= kWord) {
    for (std::size_t i = 0; i + kWord < n; i += kWord) std::memcpy(to + i, from + i, kWord);
    std::memcpy(to + n - kWord, from + n - kWord, kWord);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// A mask of the first `n` (< 8) bytes of a word in memory order.
inline std::uint64_t firstBytesMask(std::size_t n) {
  const std::uint64_t low = (std::uint64_t{1} << (8 * n)) - 1;
  if constexpr (std::endian::native == std::endian::little) {
    return low;
  } else {
    return ~(~std::uint64_t{0} >> (8 * n));
  }
}

// The `n` (at most 8) bytes at `p` as one word in memory order, zero bytes
// after them. A whole word is loaded when `readable` (where the memory that
// may be read ends) allows it; a text stored as such words is read back in
// words without waiting on narrower stores.
inline std::uint64_t wordAt(const char* p, std::size_t n, const char* readable) {
  std::uint64_t w = 0;
  if (readable - p >= 8) {
    std::memcpy(&w, p, 8);
    if (n < 8) w &= firstBytesMask(n);
  } else {
    std::memcpy(&w, p, n);
  }
  return w;
}

class Arena {
 public:
  // `expected`: about how many bytes the document will need; the first block
  // is that large, each further one twice the one before.
  explicit Arena(std::size_t expected);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // 8-byte aligned, uninitialised, valid until the arena is gone.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (bytes > static_cast<std::size_t>(end_ - next_)) return grow(bytes);
    void* p = next_;
    next_ += bytes;
    return p;
  }
  template <class T>
  T* allocate(std::size_t count) {
    return static_cast<T*>(allocate(count * sizeof(T)));
  }
  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = allocate<char>(s.size());
    copyBytes(p, s.data(), s.size());
    return {p, s.size()};
  }
  // Whether anything of the document may have been changed through a
  // non-const accessor since it was decoded: only then can it hold values
  // that live outside the arena, which its owner must then look for.
  bool mutated() const { return mutated_; }
  void markMutated() { mutated_ = true; }

 private:
  static constexpr std::size_t kAlign = 8;
  struct Block {
    Block* next;
  };
  void* grow(std::size_t bytes);

  Block* blocks_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t nextSize_;
  bool mutated_ = false;
};

// The representation's rules in one place: building a decoded tree in an
// arena (for the decoder), and releasing, copying and comparing trees
// without recursion (for value.cpp).
struct TreeAccess {
  // A text of the document: short ones inside the value, others in the arena.
  // `readable`: as for wordAt().
  static Value text(Arena& arena, std::string_view s, const char* readable) {
    static_assert(Value::kInlineText == sizeof(std::uint64_t));
    if (s.size() <= Value::kInlineText) {
      return Value(static_cast<std::uint32_t>(s.size()), s.empty() ? 0 : wordAt(s.data(), s.size(), readable));
    }
    return Value(Kind::String, Value::kBorrowed, checkedSize(s.size()), arena.copy(s).data());
  }
  // Containers in the arena with room for `count` elements, which the
  // decoder moves there as bytes (they are its own, already in the arena);
  // an array holds `count`, an object as many as setSize() says.
  static Array* array(Arena& arena, std::size_t count) {
    auto* a = node<Array, Value>(arena, count);
    a->size_ = a->capacity_;
    return a;
  }
  static Object* object(Arena& arena, std::size_t count) { return node<Object, Member>(arena, count); }
  static Value* elements(Array* a) { return a->data_; }
  static Member* members(Object* o) { return o->data_; }
  static void setSize(Object* o, std::size_t n) { o->size_ = checkedSize(n); }
  static Value value(Array* a) { return Value(Kind::Array, Value::kBorrowed, 0, a); }
  static Value value(Object* o) { return Value(Kind::Object, Value::kBorrowed, 0, o); }
  // The document's root: a container moves onto the heap as the arena's
  // owner; any other value is copied out and the arena freed.
  static Value adopt(Value&& root, Arena* arena);

  // Gives back what a container holds (and the container, when `ownedNode`).
  static void releaseContainer(Kind kind, void* node, bool ownedNode) noexcept;
  struct Release;
  static void copy(const Value& src, Value& dst);
  static bool equal(const Value& a, const Value& b);

  // Moving, assigning and destroying an Array or an Object (value.cpp).
  template <class Container>
  static void take(Container& to, Container& from);
  template <class Container>
  static Container& moveAssign(Container& to, Container& from);
  template <class Container>
  static Container& copyAssign(Container& to, const Container& from);
  template <class Container>
  static void destroy(Container& c);
  // Its elements, for a change: a document then holds values from elsewhere.
  template <class Container>
  static auto* mutableData(Container& c);

  // Texts and containers count their contents in 32 bits; nothing the system
  // reads or builds comes near that.
  static std::uint32_t checkedSize(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) std::abort();
    return static_cast<std::uint32_t>(n);
  }

 private:
  template <class Node, class Element>
  static Node* node(Arena& arena, std::size_t count) {
    static_assert(sizeof(Node) % alignof(Element) == 0);
    auto* n = new (arena.allocate(sizeof(Node) + count * sizeof(Element))) Node;
    n->data_ = reinterpret_cast<Element*>(n + 1);
    n->capacity_ = checkedSize(count);
    n->arena_ = &arena;
    return n;
  }
};

}  // namespace ha::json
