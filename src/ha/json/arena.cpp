#include "ha/json/arena.h"

#include <algorithm>
#include <new>

namespace ha::json {

namespace {

// A small document fits its first block; a large one grows in few steps.
constexpr std::size_t kMinBlock = 512;
constexpr std::size_t kMaxBlock = 16 * 1024 * 1024;

}  // namespace

Arena::Arena(std::size_t expected) : nextSize_(std::clamp(expected, kMinBlock, kMaxBlock)) {}

Arena::~Arena() {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    ::operator delete(blocks_);
    blocks_ = next;
  }
}

void* Arena::grow(std::size_t bytes) {
  const std::size_t size = std::max(nextSize_, bytes + sizeof(Block));
  auto* block = static_cast<Block*>(::operator new(size));
  block->next = blocks_;
  blocks_ = block;
  next_ = reinterpret_cast<char*>(block + 1);
  end_ = reinterpret_cast<char*>(block) + size;
  nextSize_ = std::min(nextSize_ * 2, kMaxBlock);
  void* p = next_;
  next_ += bytes;
  return p;
}

}  // namespace ha::json
