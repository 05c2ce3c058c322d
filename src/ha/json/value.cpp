/*
 * Holds, copies, compares and frees JSON trees whose parts may lie on the heap, inside a value or
 * in the arena of a decoded document. adopt() turns a decoded root into a value that owns the
 * arena; below it, values and containers only borrow from that arena. Moving something borrowed
 * therefore makes a deep copy, while anything else hands over its pointers. Writable access marks
 * the arena as mutated, and release relies on that mark to decide whether arena elements must be
 * walked for heap parts. Copying, comparing and releasing use work lists instead of recursion, so
 * deep nesting does not use up the call stack.
 */
#include "ha/json/value.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "ha/json/arena.h"

namespace ha::json {

namespace {

constexpr auto checkedSize = TreeAccess::checkedSize;

// Values and members move between storages as bytes: none of them points
// into itself, and a moved-from one is never destroyed.
void relocate(void* to, const void* from, std::size_t bytes) {
  // Insertion and removal shift members within one block, so the ranges may overlap and memcpy
  // would not do. The zero test keeps null pointers of empty containers away from memmove.
  if (bytes != 0) std::memmove(to, from, bytes);
}

// The caller owns the copy and gives it back with freeHeapName(). An empty name allocates nothing,
// and freeHeapName() makes the same test, so the two must change together.
std::string_view heapName(std::string_view name) {
  if (name.empty()) return {};
  char* p = new char[name.size()];
  std::memcpy(p, name.data(), name.size());
  return {p, name.size()};
}

void freeHeapName(std::string_view name) {
  if (!name.empty()) delete[] name.data();
}

// Returns raw memory: callers construct or relocate elements into it before reading them. A null
// arena means the heap, here and in freeIfHeap().
template <class T>
T* allocateIn(Arena* arena, std::size_t count) {
  if (arena != nullptr) return arena->allocate<T>(count);
  return static_cast<T*>(::operator new(count * sizeof(T)));
}

// Arena blocks are not given back one by one; they go with their arena. No destructor runs here,
// so the elements must already be moved out or emptied.
void freeIfHeap(Arena* arena, void* p) {
  if (arena == nullptr) ::operator delete(p);
}

}  // namespace

// --- Building decoded trees ---------------------------------------------------------

Value TreeAccess::adopt(Value&& root, Arena* arena) {
  // Holds the arena until a container takes it over. For a scalar or a text nobody does, and the
  // arena is deleted on return.
  std::unique_ptr<Arena> owned(arena);
  auto takeOver = [&](auto* node) {
    using Node = std::remove_pointer_t<decltype(node)>;
    // The node is allocated before the arena is released to it, so a failed allocation still frees
    // the arena. The node left in the arena is emptied, which keeps the elements from having two
    // holders.
    auto* heap = new Node;
    heap->data_ = node->data_;
    heap->size_ = node->size_;
    heap->capacity_ = node->capacity_;
    heap->arena_ = owned.release();
    heap->ownsArena_ = true;
    node->data_ = nullptr;
    node->size_ = node->capacity_ = 0;
    return heap;
  };
  switch (root.kind_) {
    case Kind::Array: return Value(Kind::Array, Value::kOwned, 0, takeOver(root.a_));
    case Kind::Object: return Value(Kind::Object, Value::kOwned, 0, takeOver(root.o_));
    case Kind::String:
      // The text lies in the arena that is about to be deleted, so it is copied out. An inline or
      // heap text stands on its own and is moved as bytes below.
      if (root.storage_ == Value::kBorrowed) return Value(root.asString());
      [[fallthrough]];
    default: {
      Value v;
      std::memcpy(static_cast<void*>(&v), &root, sizeof v);
      // The bytes now belong to `v`; a root that still counted as a string would free the same
      // text again.
      root.kind_ = Kind::Null;
      return v;
    }
  }
}

// --- Releasing ------------------------------------------------------------------------

namespace {

// A container whose contents are still to be given back; `ownedNode`: the
// node itself is a heap object to delete afterwards.
struct Pending {
  Kind kind;
  // An Array, Object or Record, as `kind` says; step() casts it back.
  void* node;
  bool ownedNode;
};

}  // namespace

// The state of one release. step() empties a container, detach() queues the containers found in
// it, and releaseContainer() repeats this until the queue is empty.
struct TreeAccess::Release {
  std::vector<Pending> pending;
  std::vector<Arena*> arenas;  // freed last: nodes still pending may live in them

  // Takes what `child` owns off it, so that freeing its slot frees nothing
  // and no container is ever emptied from inside another's release.
  void detach(Value& child) {
    switch (child.kind()) {
      case Kind::String:
        if (child.storage_ == Value::kOwned) delete[] child.text_;
        break;
      case Kind::Array:
      case Kind::Object:
      // The child is only queued here, not entered. `a_` stands for whichever node pointer the
      // kind calls for, and a borrowed node is queued too, because a change may have put heap
      // parts into it.
      case Kind::Record: pending.push_back({child.kind_, static_cast<void*>(child.a_), child.storage_ == Value::kOwned}); break;
      default: break;
    }
    // Null with kOwned is the state that owns nothing, so a destructor that runs on this slot
    // later has nothing to free.
    child.kind_ = Kind::Null;
    child.storage_ = Value::kOwned;
  }

  // Whether a container's elements may hold anything that must be freed on its
  // own: not when they all come from an arena nobody has changed.
  template <class C>
  static bool mayHoldOwned(const C& c) {
    // The mark belongs to the whole arena, not to one container: a single change anywhere in a
    // document makes release walk its containers. An unchanged document is freed by dropping the
    // arena without visiting its elements.
    return c.arena_ == nullptr || c.arena_->mutated();
  }

  // Frees the element storage that came from the heap and queues an arena
  // the container owns to be freed last; the container is left empty.
  template <class C>
  void releaseStorage(C& c) {
    // The elements must have been detached before this, since their memory goes back without
    // destructors. The fields are reset because the container itself may live on, as in
    // moveAssign().
    freeIfHeap(c.arena_, c.data_);
    if (c.ownsArena_) arenas.push_back(c.arena_);
    c.data_ = nullptr;
    c.size_ = c.capacity_ = 0;
    c.arena_ = nullptr;
    c.ownsArena_ = false;
  }

  void empty(Array& a) {
    if (mayHoldOwned(a)) {
      for (std::uint32_t i = 0; i < a.size_; ++i) detach(a.data_[i]);
    }
    releaseStorage(a);
  }

  void empty(Object& o) {
    if (mayHoldOwned(o)) {
      for (std::uint32_t i = 0; i < o.size_; ++i) detach(o.data_[i].value);
    }
    // In an arena object the names are arena memory too and must not be deleted. This has to come
    // before releaseStorage(), which clears both the data pointer and the arena that is tested
    // here.
    if (o.arena_ == nullptr) {
      for (std::uint32_t i = 0; i < o.size_; ++i) freeHeapName(o.data_[i].name);
    }
    releaseStorage(o);
  }

  // Only the values are taken off. The entries and their keys stay in the record as nulls until
  // the record itself is destroyed.
  void empty(Record& r) {
    for (auto& [name, v] : r) detach(v);
  }

  // Deleting the node after emptying it is what stops recursion: its destructor finds no data and
  // no owned arena, so destroy() does not start another release.
  void step(const Pending& p) {
    switch (p.kind) {
      case Kind::Array: {
        auto* a = static_cast<Array*>(p.node);
        empty(*a);
        if (p.ownedNode) delete a;
        break;
      }
      case Kind::Object: {
        auto* o = static_cast<Object*>(p.node);
        empty(*o);
        if (p.ownedNode) delete o;
        break;
      }
      case Kind::Record: {
        auto* r = static_cast<Record*>(p.node);
        empty(*r);
        if (p.ownedNode) delete r;
        break;
      }
      default: break;
    }
  }
};

// `ownedNode` is false when the node belongs to someone else: an object being destroyed or
// assigned to, or a node inside an arena.
void TreeAccess::releaseContainer(Kind kind, void* node, bool ownedNode) noexcept {
  Release r;
  r.step({kind, node, ownedNode});
  // For [[1],[2]] the first step queues both inner arrays and frees the outer storage; the loop
  // then takes [2], and [1] after it.
  while (!r.pending.empty()) {
    Pending p = r.pending.back();
    r.pending.pop_back();
    r.step(p);
  }
  for (Arena* a : r.arenas) delete a;
}

void Value::release() noexcept {
  switch (kind_) {
    case Kind::String:
      if (storage_ == kOwned) delete[] text_;
      break;
    case Kind::Array:
    case Kind::Object:
    case Kind::Record:
      // A borrowed container is walked only for what a change put into it.
      TreeAccess::releaseContainer(kind_, static_cast<void*>(a_), storage_ == kOwned);
      break;
    default: break;
  }
  // Leaves a null, so releasing again does nothing and the move assignment may write new bytes
  // over this value.
  kind_ = Kind::Null;
  storage_ = kOwned;
}

// --- Copying and comparing ---------------------------------------------------------

// Deep copy onto the heap with an explicit work list: each step copies one
// level and queues the children of containers. `dst` is null on entry.
void TreeAccess::copy(const Value& src, Value& dst) {
  std::vector<std::pair<const Value*, Value*>> work;
  work.emplace_back(&src, &dst);
  while (!work.empty()) {
    auto [s, d] = work.back();
    work.pop_back();
    switch (s->kind_) {
      // `d` is a null that owns nothing, so constructing over it loses nothing. The constructor
      // copies the characters, whatever storage the source uses, so a copy does not borrow.
      case Kind::String: new (d) Value(s->asString()); continue;
      case Kind::Array: {
        const Array& from = *s->a_;
        auto* a = new Array;
        // All the room is taken at once: the work list keeps pointers to these slots, and growing
        // later would leave them dangling.
        a->reserve(from.size_);
        for (std::uint32_t i = 0; i < from.size_; ++i) {
          new (a->data_ + i) Value();
          work.emplace_back(&from.data_[i], &a->data_[i]);
        }
        a->size_ = from.size_;
        new (d) Value(Kind::Array, Value::kOwned, 0, a);
        continue;
      }
      case Kind::Object: {
        const Object& from = *s->o_;
        auto* o = new Object;
        o->data_ = from.size_ == 0 ? nullptr : allocateIn<Member>(nullptr, from.size_);
        o->capacity_ = from.size_;
        for (std::uint32_t i = 0; i < from.size_; ++i) {
          // Members are copied in their existing order, so the new object is sorted without a
          // search. Its names come from the heap because it has no arena.
          new (o->data_ + i) Member{heapName(from.data_[i].name), Value()};
          ++o->size_;
          work.emplace_back(&from.data_[i].value, &o->data_[i].value);
        }
        new (d) Value(Kind::Object, Value::kOwned, 0, o);
        continue;
      }
      case Kind::Record: {
        const Record& from = *s->r_;
        auto* r = new Record;
        r->reserve(from.size());
        for (const auto& [key, e] : from) r->emplace_back(key, Value());
        // Pointers to the entries are taken once all of them are in place, so no insertion can
        // move an entry that is already queued.
        for (std::size_t i = 0; i < from.size(); ++i) work.emplace_back(&from[i].second, &(*r)[i].second);
        new (d) Value(Kind::Record, Value::kOwned, 0, r);
        continue;
      }
      // Nulls, booleans and numbers hold no pointer, so their bytes are the whole value.
      default: std::memcpy(static_cast<void*>(d), static_cast<const void*>(s), sizeof(Value)); continue;
    }
  }
}

namespace {

bool numeric(Kind k) { return k == Kind::Int || k == Kind::Number; }

}  // namespace

bool TreeAccess::equal(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work;
  work.emplace_back(&a, &b);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // Two integers are compared as integers because a double cannot tell all of them apart:
    // 9007199254740992 and 9007199254740993 would convert to the same one.
    if (x->kind_ == Kind::Int && y->kind_ == Kind::Int) {
      if (x->i_ != y->i_) return false;
      continue;
    }
    // An integer and a floating number are equal when their values are, so 1 equals 1.0 although
    // the kinds differ. This must precede the kind test.
    if (numeric(x->kind_) && numeric(y->kind_)) {
      if (x->asNumber() != y->asNumber()) return false;
      continue;
    }
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Kind::Bool:
        if (x->b_ != y->b_) return false;
        break;
      case Kind::String:
        if (x->asString() != y->asString()) return false;
        break;
      case Kind::Array: {
        const Array &p = *x->a_, &q = *y->a_;
        if (p.size_ != q.size_) return false;
        for (std::uint32_t i = 0; i < p.size_; ++i) work.emplace_back(&p.data_[i], &q.data_[i]);
        break;
      }
      case Kind::Object: {
        const Object &p = *x->o_, &q = *y->o_;
        if (p.size_ != q.size_) return false;
        for (std::uint32_t i = 0; i < p.size_; ++i) {
          // Object members are sorted by name, so equal objects have equal names at equal
          // positions.
          if (p.data_[i].name != q.data_[i].name) return false;
          work.emplace_back(&p.data_[i].value, &q.data_[i].value);
        }
        break;
      }
      case Kind::Record: {
        const Record &p = *x->r_, &q = *y->r_;
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i) {
          // A record keeps its order and the order counts: the same entries in another sequence
          // compare unequal. So does an object with the same members, by the kind test above.
          if (p[i].first != q[i].first) return false;
          work.emplace_back(&p[i].second, &q[i].second);
        }
        break;
      }
      // Only nulls get here, and two nulls are equal.
      default: break;
    }
  }
  return true;
}

// --- Value ------------------------------------------------------------------------------

Value::Value(std::string_view s) : kind_(Kind::String), storage_(kInline), size_(checkedSize(s.size())), i_(0) {
  // A short text lives in the value itself and needs no freeing. A longer one gets a heap block
  // without a terminator, so its length is known only from size_.
  if (s.size() <= kInlineText) {
    if (!s.empty()) std::memcpy(inline_, s.data(), s.size());
    return;
  }
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  storage_ = kOwned;
  text_ = p;
}

// Moving an array or object into its new node goes through TreeAccess::take(), which copies
// elements borrowed from an arena, so the node does not depend on a document that may go first.
Value::Value(Array a) : kind_(Kind::Array), storage_(kOwned), size_(0), a_(new Array(std::move(a))) {}
Value::Value(Object o) : kind_(Kind::Object), storage_(kOwned), size_(0), o_(new Object(std::move(o))) {}
Value::Value(Record r) : kind_(Kind::Record), storage_(kOwned), size_(0), r_(new Record(std::move(r))) {}

// Delegating to Value() gives copy() the null it needs and makes the destructor run if copying
// throws.
Value::Value(const Value& other) : Value() { TreeAccess::copy(other, *this); }

Value::Value(Value&& other) noexcept : Value() {
  if (other.storage_ == kBorrowed) {
    // Out of a decoded document: the arena may go before this value does.
    TreeAccess::copy(other, *this);
    return;
  }
  // An inline text travels with the bytes and a heap text or node changes hands, so `other` must
  // become null to prevent a second free. A borrowed source, handled above, keeps its contents.
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
  other.kind_ = Kind::Null;
  other.storage_ = kOwned;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is complete before anything is released, so `other` may be an element of this very
    // tree, and a failed allocation leaves the old value intact.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Take the payload first: `other` may live inside the tree being released.
    Value taken(std::move(other));
    release();
    // release() left nothing behind that these bytes could overwrite. `taken` is then made null so
    // that its destructor does not free what this value now holds.
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&taken), sizeof(Value));
    taken.kind_ = Kind::Null;
    taken.storage_ = kOwned;
  }
  return *this;
}

// The accessors check the kind only by assert, which NDEBUG removes, so callers must know the kind
// before they ask.
bool Value::asBool() const {
  assert(kind_ == Kind::Bool);
  return b_;
}
std::int64_t Value::asInt() const {
  assert(kind_ == Kind::Int);
  return i_;
}
double Value::asNumber() const {
  assert(kind_ == Kind::Number || kind_ == Kind::Int);
  // Integers beyond 2^53 in magnitude may be rounded here.
  return kind_ == Kind::Int ? static_cast<double>(i_) : d_;
}
std::string_view Value::asString() const {
  assert(kind_ == Kind::String);
  // An inline text is viewed inside the value itself, so the view ends when the value is moved,
  // changed or destroyed, even for a short string.
  return {storage_ == kInline ? inline_ : text_, size_};
}
const Array& Value::asArray() const {
  assert(kind_ == Kind::Array);
  return *a_;
}
// This does not mark the arena yet; the array does so itself once its elements are reached for
// writing.
Array& Value::asArray() {
  assert(kind_ == Kind::Array);
  return *a_;
}
const Object& Value::asObject() const {
  assert(kind_ == Kind::Object);
  return *o_;
}
Object& Value::asObject() {
  assert(kind_ == Kind::Object);
  return *o_;
}
const Record& Value::asRecord() const {
  assert(kind_ == Kind::Record);
  return *r_;
}
Record& Value::asRecord() {
  assert(kind_ == Kind::Record);
  return *r_;
}

const Value* Value::find(std::string_view name) const {
  if (kind_ == Kind::Object) {
    const Member* m = o_->find(name);
    return m == o_->end() ? nullptr : &m->value;
  }
  if (kind_ == Kind::Record) {
    // Records are not sorted, so this is a linear search, and the first of several equal keys
    // wins.
    for (const auto& [key, v] : *r_) {
      if (key == name) return &v;
    }
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return TreeAccess::equal(a, b); }

// --- Moving, assigning and destroying arrays and objects -----------------------------
// Only how their elements are copied (copyFrom) differs between the two.

namespace {

constexpr Kind kindOf(const Array&) { return Kind::Array; }
constexpr Kind kindOf(const Object&) { return Kind::Object; }

}  // namespace

// `to` must be empty, because its fields are overwritten without being freed. A container on the
// heap, or one that owns its arena, gives up its pointers and is left empty; a borrowing one keeps
// its elements.
template <class Container>
void TreeAccess::take(Container& to, Container& from) {
  if (from.arena_ != nullptr && !from.ownsArena_) {
    // The elements belong to a decoded document that may go first.
    to.copyFrom(from);
    return;
  }
  to.data_ = std::exchange(from.data_, nullptr);
  to.size_ = std::exchange(from.size_, 0);
  to.capacity_ = std::exchange(from.capacity_, 0);
  to.arena_ = std::exchange(from.arena_, nullptr);
  to.ownsArena_ = std::exchange(from.ownsArena_, false);
}

template <class Container>
Container& TreeAccess::moveAssign(Container& to, Container& from) {
  if (&to != &from) {
    // `from` may lie inside `to`, so its contents are secured before `to` is released. They are no
    // longer borrowed after this, and the final take() only passes pointers.
    Container taken(std::move(from));
    // `to` may be a node in a document and is about to receive parts that are not in that arena;
    // without the mark the document's release would skip them. Releasing clears arena_, so the
    // mark comes first.
    if (to.arena_ != nullptr) to.arena_->markMutated();
    releaseContainer(kindOf(to), &to, false);
    take(to, taken);
  }
  return to;
}

template <class Container>
Container& TreeAccess::copyAssign(Container& to, const Container& from) {
  if (&to != &from) {
    // As in Value's copy assignment, copying first covers a source inside `to` and a failed
    // allocation.
    Container copy(from);
    moveAssign(to, copy);
  }
  return to;
}

template <class Container>
void TreeAccess::destroy(Container& c) {
  // A container without elements may still own an arena, as an empty decoded root can, so the data
  // pointer alone does not decide.
  if (c.data_ != nullptr || c.ownsArena_) releaseContainer(kindOf(c), &c, false);
}

// Handing out writable elements counts as a change whether or not the caller writes, since the
// container cannot see what is stored through the pointer.
template <class Container>
auto* TreeAccess::mutableData(Container& c) {
  if (c.arena_ != nullptr) c.arena_->markMutated();
  return c.data_;
}

// --- Array ------------------------------------------------------------------------------

Array::Array(std::initializer_list<Value> init) {
  reserve(init.size());
  for (const Value& v : init) emplace_back(v);
}

Array::Array(const Array& other) { copyFrom(other); }

Array::Array(Array&& other) noexcept { TreeAccess::take(*this, other); }

// Expects an empty array without an arena, so the elements go to the heap. Each slot is made null
// first because TreeAccess::copy() constructs over it.
void Array::copyFrom(const Array& other) {
  reserve(other.size_);
  for (std::uint32_t i = 0; i < other.size_; ++i) {
    new (data_ + i) Value();
    TreeAccess::copy(other.data_[i], data_[i]);
    ++size_;
  }
}

Array& Array::operator=(const Array& other) { return TreeAccess::copyAssign(*this, other); }

Array& Array::operator=(Array&& other) noexcept { return TreeAccess::moveAssign(*this, other); }

Array::~Array() { TreeAccess::destroy(*this); }

Value* Array::mutableData() { return TreeAccess::mutableData(*this); }

const Value& Array::at(std::size_t i) const {
  // Unlike the asserts of the kind accessors, this test stays in every build.
  if (i >= size_) std::abort();
  return data_[i];
}

Value& Array::at(std::size_t i) {
  if (i >= size_) std::abort();
  return mutableData()[i];
}

// Growing moves the elements and ends pointers and references to them. It needs no mutation mark:
// the contents stay the same, and an arena array gets its new block from the same arena.
void Array::reserve(std::size_t n) {
  if (n <= capacity_) return;
  Value* fresh = allocateIn<Value>(arena_, n);
  relocate(fresh, data_, size_ * sizeof(Value));
  freeIfHeap(arena_, data_);
  data_ = fresh;
  capacity_ = checkedSize(n);
}

Value& Array::append(Value&& v) {
  // The new element may own heap memory, which release would miss in an arena that counts as
  // unchanged.
  if (arena_ != nullptr) arena_->markMutated();
  // Capacity goes 0, 4, 8, 16 and so on. `v` must not be an element of this array, since a heap
  // block is given back before `v` is read.
  if (size_ == capacity_) reserve(std::max<std::size_t>(4, 2 * static_cast<std::size_t>(capacity_)));
  Value* slot = new (data_ + size_) Value(std::move(v));
  ++size_;
  return *slot;
}

// Keeps the block and its capacity for new elements.
void Array::clear() noexcept {
  Value* d = mutableData();
  for (std::uint32_t i = 0; i < size_; ++i) d[i].~Value();
  size_ = 0;
}

bool operator==(const Array& a, const Array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// --- Object -----------------------------------------------------------------------------

Object::Object(std::initializer_list<Entry> init) {
  // The members end up sorted whatever order they are listed in, and the first of two equal names
  // keeps its value.
  for (const Entry& e : init) emplace(e.name, e.value);
}

Object::Object(const Object& other) { copyFrom(other); }

Object::Object(Object&& other) noexcept { TreeAccess::take(*this, other); }

void Object::copyFrom(const Object& other) {
  if (other.size_ == 0) return;
  data_ = allocateIn<Member>(nullptr, other.size_);
  capacity_ = other.size_;
  for (std::uint32_t i = 0; i < other.size_; ++i) {
    Member* m = new (data_ + i) Member{heapName(other.data_[i].name), Value()};
    ++size_;
    TreeAccess::copy(other.data_[i].value, m->value);
  }
}

Object& Object::operator=(const Object& other) { return TreeAccess::copyAssign(*this, other); }

Object& Object::operator=(Object&& other) noexcept { return TreeAccess::moveAssign(*this, other); }

Object::~Object() { TreeAccess::destroy(*this); }

Member* Object::mutableData() { return TreeAccess::mutableData(*this); }

// The position of the first name not less than `name`, or size_ when there is none; lookups and
// insertions depend on names being sorted and unique. Among a, c, e the search for d tries c (lo
// becomes 2), then e (hi becomes 2), and returns 2.
std::size_t Object::lowerBound(std::string_view name) const {
  std::size_t lo = 0, hi = size_;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (data_[mid].name < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

const Member* Object::find(std::string_view name) const {
  std::size_t at = lowerBound(name);
  return at < size_ && data_[at].name == name ? data_ + at : end();
}

// Marks the arena even when the name is absent; the const overload does not.
Member* Object::find(std::string_view name) {
  std::size_t at = lowerBound(name);
  Member* d = mutableData();
  return at < size_ && d[at].name == name ? d + at : d + size_;
}

const Value& Object::at(std::string_view name) const {
  const Member* m = find(name);
  if (m == end()) std::abort();
  return m->value;
}

Value& Object::at(std::string_view name) {
  Member* m = find(name);
  if (m == data_ + size_) std::abort();
  return m->value;
}

// `at` must be the lowerBound() of a name that is not present, or the order breaks.
Member* Object::insertAt(std::size_t at, std::string_view name, Value&& v) {
  Member* d = mutableData();
  // The name is copied before the members move: it may be one of theirs.
  std::string_view kept = arena_ != nullptr ? arena_->copy(name) : heapName(name);
  // When growing, the two halves are moved straight to their final places around the gap.
  // Inserting b into a, c has `at` 1: a stays at 0 and c goes to 2.
  if (size_ == capacity_) {
    std::size_t n = std::max<std::size_t>(4, 2 * static_cast<std::size_t>(capacity_));
    Member* fresh = allocateIn<Member>(arena_, n);
    relocate(fresh, d, at * sizeof(Member));
    relocate(fresh + at + 1, d + at, (size_ - at) * sizeof(Member));
    freeIfHeap(arena_, d);
    data_ = d = fresh;
    capacity_ = checkedSize(n);
  } else {
    relocate(d + at + 1, d + at, (size_ - at) * sizeof(Member));
  }
  // The slot holds no live member, only raw bytes or those of one that has moved up, so it is
  // constructed over, not assigned to.
  Member* m = new (d + at) Member{kept, std::move(v)};
  ++size_;
  return m;
}

// A missing name is inserted with a null, so even reading through this operator can change the
// object.
Value& Object::operator[](std::string_view name) {
  std::size_t at = lowerBound(name);
  if (at < size_ && data_[at].name == name) return mutableData()[at].value;
  return insertAt(at, name, Value())->value;
}

std::pair<Member*, bool> Object::emplace(std::string_view name, Value v) {
  std::size_t at = lowerBound(name);
  // An existing member keeps its value and `v` is dropped; insert_or_assign() replaces it instead.
  if (at < size_ && data_[at].name == name) return {mutableData() + at, false};
  return {insertAt(at, name, std::move(v)), true};
}

std::pair<Member*, bool> Object::insert_or_assign(std::string_view name, Value v) {
  std::size_t at = lowerBound(name);
  if (at < size_ && data_[at].name == name) {
    Member* m = mutableData() + at;
    m->value = std::move(v);
    return {m, false};
  }
  return {insertAt(at, name, std::move(v)), true};
}

std::size_t Object::erase(std::string_view name) {
  std::size_t at = lowerBound(name);
  if (at >= size_ || data_[at].name != name) return 0;
  Member* d = mutableData();
  // The value and the heap name are freed first, because the members after them then slide down
  // over the slot as bytes. Removing b from a, b, c moves one member, and the capacity stays.
  d[at].value.~Value();
  if (arena_ == nullptr) freeHeapName(d[at].name);
  relocate(d + at, d + at + 1, (size_ - at - 1) * sizeof(Member));
  --size_;
  return 1;
}

void Object::clear() noexcept {
  Member* d = mutableData();
  for (std::uint32_t i = 0; i < size_; ++i) {
    d[i].value.~Value();
    // A heap name is a plain view that no destructor frees, so it is given back by hand.
    if (arena_ == nullptr) freeHeapName(d[i].name);
  }
  size_ = 0;
}

// Both sides are sorted by name, so comparing by position ignores the order in which members were
// added.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Member &x = a.begin()[i], &y = b.begin()[i];
    if (x.name != y.name || !(x.value == y.value)) return false;
  }
  return true;
}

}  // namespace ha::json
