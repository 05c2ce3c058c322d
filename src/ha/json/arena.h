// The memory of one decoded document (internal to the JSON sources): its
// texts, arrays and objects come from a few large blocks that are released
// together, instead of one allocation each. The decoder builds trees in it;
// value.cpp keeps the rules of who may free what.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ha/json/value.h"

namespace ha::json {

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
    std::memcpy(p, s.data(), s.size());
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
  static Value text(Arena& arena, std::string_view s);
  // Containers built in the arena from `count` elements, whose bytes are
  // moved there as they are (they are the decoder's, already in the arena).
  static Value array(Arena& arena, const Value* elements, std::size_t count);
  static Value object(Arena& arena, const Member* members, std::size_t count);
  // The document's root: a container moves onto the heap as the arena's
  // owner; any other value is copied out and the arena freed.
  static Value adopt(Value&& root, Arena* arena);

  // Gives back what a container holds (and the container, when `ownedNode`).
  static void releaseContainer(Kind kind, void* node, bool ownedNode) noexcept;
  struct Release;
  static void copy(const Value& src, Value& dst);
  static bool equal(const Value& a, const Value& b);
};

}  // namespace ha::json
