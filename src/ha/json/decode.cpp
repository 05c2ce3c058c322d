#include "ha/json/decode.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ha/json/arena.h"
#include "ha/json/reader.h"
#include "ha/json/scanner.h"

namespace ha::json {

namespace {

// Bytes of arena a document needs per byte of its text, about: values and
// members are larger than the text they come from, texts a little smaller.
constexpr std::size_t kArenaBytesPerTextByte = 2;

// Raw room for what the decoder is still collecting: the values live in the
// arena already and move as bytes, never through Value's moves (which copy
// out of a document), and are never destroyed here (the arena goes as a whole).
template <class T>
class Pile {
 public:
  Pile() = default;
  Pile(const Pile&) = delete;
  Pile& operator=(const Pile&) = delete;
  ~Pile() { ::operator delete(data_); }

  // Uninitialised.
  T* push() {
    if (size_ == capacity_) [[unlikely]]
      grow();
    return data_ + size_++;
  }
  T* at(std::size_t i) { return data_ + i; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void shrink(std::size_t n) { size_ = n; }

 private:
  static constexpr std::size_t kFirstCapacity = 64;
  void grow() {
    const std::size_t n = capacity_ == 0 ? kFirstCapacity : 2 * capacity_;
    T* fresh = static_cast<T*>(::operator new(n * sizeof(T)));
    if (size_ != 0) std::memcpy(static_cast<void*>(fresh), static_cast<const void*>(data_), size_ * sizeof(T));
    ::operator delete(data_);
    data_ = fresh;
    capacity_ = n;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A member as read, with the first 16 bytes of its name as two big-endian
// words (zero bytes after a shorter name): they order most pairs of names at once.
struct Entry {
  Member member;
  std::uint64_t key[2];
};

// A word in memory order as a number that orders words as their bytes do.
std::uint64_t bigEndian(std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(w);
  return w;
}

// The order of member names: their bytes, unsigned, a prefix first. Zero
// bytes after a name order it before any longer name it is a prefix of, so
// the keys decide unless they are equal.
bool before(const Entry& a, const Entry& b) {
  if (a.key[0] != b.key[0]) return a.key[0] < b.key[0];
  if (a.key[1] != b.key[1]) return a.key[1] < b.key[1];
  return a.member.name < b.member.name;
}

bool sameName(const Entry& a, const Entry& b) {
  return a.key[0] == b.key[0] && a.key[1] == b.key[1] && a.member.name == b.member.name;
}

// Up to this many members an insertion sort beats a general one.
constexpr std::size_t kInsertionSortMax = 16;

// Builds the value in an arena: each finished value joins the innermost open
// container, whose elements wait on a pile until it closes.
class Builder {
 public:
  static constexpr bool kConvertsNumbers = true;

  explicit Builder(std::size_t textBytes) : arena_(new Arena(textBytes * kArenaBytesPerTextByte)) {}

  std::size_t depth() const { return frames_.size(); }
  bool inObject() const { return frames_.back().isObject; }
  void open(bool isObject) { *frames_.push() = {isObject ? entries_.size() : values_.size(), isObject}; }
  // The container's elements move into the arena before its value takes
  // its place: that may be on the same pile.
  void close() {
    const Frame f = frames_.back();
    frames_.shrink(frames_.size() - 1);
    if (f.isObject) {
      Object* o = closeObject(f.start);
      new (slot()) Value(TreeAccess::value(o));
    } else {
      Array* a = closeArray(f.start);
      new (slot()) Value(TreeAccess::value(a));
    }
  }
  void emptyContainer(bool isObject) {
    if (isObject) {
      new (slot()) Value(TreeAccess::value(TreeAccess::object(*arena_, 0)));
    } else {
      new (slot()) Value(TreeAccess::value(TreeAccess::array(*arena_, 0)));
    }
  }
  // The name of the member whose value comes next.
  void name(const Text& t) {
    constexpr std::size_t kWord = sizeof(std::uint64_t);
    const std::size_t n = t.bytes.size();
    const char* s = t.bytes.data();
    const std::uint64_t head = n == 0 ? 0 : wordAt(s, std::min(n, kWord), t.readable);
    const std::uint64_t next = n <= kWord ? 0 : wordAt(s + kWord, std::min(n - kWord, kWord), t.readable);
    char* kept = n == 0 ? nullptr : arena_->allocate<char>(n);
    if (n > 2 * kWord) {
      copyBytes(kept, s, n);
    } else if (n != 0) {
      // The arena rounds up to whole words: the zero bytes after the name fit.
      std::memcpy(kept, &head, kWord);
      if (n > kWord) std::memcpy(kept + kWord, &next, kWord);
    }
    Entry* e = entries_.push();
    new (&e->member) Member{std::string_view(kept, n), Value()};
    e->key[0] = bigEndian(head);
    e->key[1] = bigEndian(next);
  }
  void text(const Text& t) { new (slot()) Value(TreeAccess::text(*arena_, t.bytes, t.readable)); }
  void number(double d) { new (slot()) Value(d); }
  void boolean(bool b) { new (slot()) Value(b); }
  void null() { new (slot()) Value(); }

  Value take() { return TreeAccess::adopt(std::move(*reinterpret_cast<Value*>(root_)), arena_.release()); }

 private:
  struct Frame {
    std::size_t start;  // of its elements on their pile
    bool isObject;
  };

  // Where the value being finished goes: the next element of the innermost
  // array, the member of the innermost object whose name was read last (its
  // inner members are gone from the pile by now), or the root.
  void* slot() {
    if (frames_.empty()) return root_;
    if (frames_.back().isObject) return &entries_.back().member.value;
    return values_.push();
  }

  Array* closeArray(std::size_t start) {
    const std::size_t n = values_.size() - start;
    Array* a = TreeAccess::array(*arena_, n);
    std::memcpy(static_cast<void*>(TreeAccess::elements(a)), static_cast<const void*>(values_.at(start)),
                n * sizeof(Value));
    values_.shrink(start);
    return a;
  }

  // Members sorted by name, a repeated name keeping its last value. Most
  // objects are small, and many are in order already.
  Object* closeObject(std::size_t start) {
    const Entry* e = entries_.at(start);
    const std::size_t n = entries_.size() - start;
    Object* o = TreeAccess::object(*arena_, n);
    Member* members = TreeAccess::members(o);
    std::size_t i = 1;
    while (i < n && before(e[i - 1], e[i])) ++i;
    if (i >= n) {
      for (std::size_t k = 0; k < n; ++k) place(members + k, e[k]);
      TreeAccess::setSize(o, n);
    } else {
      TreeAccess::setSize(o, sortInto(e, n, members));
    }
    entries_.shrink(start);
    return o;
  }

  std::size_t sortInto(const Entry* e, std::size_t n, Member* members) {
    order_.resize(n);
    for (std::uint32_t k = 0; k < n; ++k) order_[k] = k;
    if (n <= kInsertionSortMax) {
      // Stable: among equal names the one read last stays last.
      for (std::size_t k = 1; k < n; ++k) {
        const std::uint32_t cur = order_[k];
        std::size_t j = k;
        for (; j > 0 && before(e[cur], e[order_[j - 1]]); --j) order_[j] = order_[j - 1];
        order_[j] = cur;
      }
    } else {
      std::sort(order_.begin(), order_.end(), [e](std::uint32_t x, std::uint32_t y) {
        if (before(e[x], e[y])) return true;
        return !before(e[y], e[x]) && x < y;
      });
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (k + 1 < n && sameName(e[order_[k]], e[order_[k + 1]])) continue;
      place(members + kept++, e[order_[k]]);
    }
    return kept;
  }

  static void place(Member* to, const Entry& from) {
    std::memcpy(static_cast<void*>(to), static_cast<const void*>(&from.member), sizeof(Member));
  }

  std::unique_ptr<Arena> arena_;
  Pile<Frame> frames_;
  Pile<Value> values_;
  Pile<Entry> entries_;
  std::vector<std::uint32_t> order_;
  alignas(Value) unsigned char root_[sizeof(Value)] = {};
};

// Keeps nothing: the walk alone checks the grammar, texts are still scanned
// for their escapes, numbers are not converted.
class Checker {
 public:
  static constexpr bool kConvertsNumbers = false;

  std::size_t depth() const { return open_.size(); }
  bool inObject() const { return open_.back(); }
  void open(bool isObject) { open_.push_back(isObject); }
  void close() { open_.pop_back(); }
  void emptyContainer(bool) {}
  void name(const Text&) {}
  void text(const Text&) {}
  void number(double) {}
  void boolean(bool) {}
  void null() {}

 private:
  std::vector<bool> open_;  // true: an object
};

// The grammar of one value at `p`, walked once for both handlers in one
// loop. Open containers live on the handler's stack, so depth costs heap,
// not call stack. Returns the end of the value, or null (the Lexer holds why).
template <class Handler>
const char* walk(Lexer& lex, const char* p, std::size_t baseDepth, Handler& h) {
  const char* const end = lex.end();
  std::string scratch;  // a text with escapes, decoded
  Text text;
  while (true) {
    // A value begins.
    p = lex.skipSpace(p);
    if (p == end) return lex.endOfInputAt(end);
    switch (*p) {
      case '"':
        if (p = lex.text(p, text, scratch); p == nullptr) return nullptr;
        h.text(text);
        break;
      case '{':
      case '[': {
        const bool isObject = *p == '{';
        if (baseDepth + h.depth() + 1 > kMaxDepth) return lex.fail(tooDeep(), p);
        p = lex.skipSpace(p + 1);
        if (p == end) return lex.endOfInputAt(end);
        if (*p == (isObject ? '}' : ']')) {
          ++p;
          h.emptyContainer(isObject);
          break;
        }
        h.open(isObject);
        if (isObject && (p = lex.memberName(p, scratch, [&h](const Text& t) { h.name(t); })) == nullptr) return nullptr;
        continue;
      }
      case 't':
        if (p = lex.literal(p, "true"); p == nullptr) return nullptr;
        h.boolean(true);
        break;
      case 'f':
        if (p = lex.literal(p, "false"); p == nullptr) return nullptr;
        h.boolean(false);
        break;
      case 'n':
        if (p = lex.literal(p, "null"); p == nullptr) return nullptr;
        h.null();
        break;
      default: {
        if (*p != '-' && !isDigit(*p)) return lex.invalidCharAt(p, kBeforeValue);
        double d = 0;
        if (p = lex.number(p, Handler::kConvertsNumbers ? &d : nullptr); p == nullptr) return nullptr;
        h.number(d);
      }
    }
    // After a value: every container that ends here closes.
    while (true) {
      if (h.depth() == 0) return p;
      // Lexer::separator() by hand: with its answer in a flag the walk takes
      // 4 % more instructions.
      p = lex.skipSpace(p);
      if (p == end) return lex.endOfInputAt(end);
      const bool isObject = h.inObject();
      if (*p == ',') {
        ++p;
        if (isObject && (p = lex.memberName(p, scratch, [&h](const Text& t) { h.name(t); })) == nullptr) return nullptr;
        break;
      }
      if (*p != (isObject ? '}' : ']')) return lex.invalidCharAt(p, isObject ? kAfterMember : kAfterElement);
      ++p;
      h.close();
    }
  }
}

// Runs the walk from `pos` and leaves `pos` where it ended or failed.
template <class Handler>
Status walkAt(std::string_view text, std::size_t& pos, std::size_t depth, Handler& h) {
  Lexer lex(text);
  const char* end = walk(lex, text.data() + pos, depth, h);
  if (end == nullptr) {
    pos = static_cast<std::size_t>(lex.stoppedAt() - text.data());
    return std::unexpected(lex.takeError());
  }
  pos = static_cast<std::size_t>(end - text.data());
  return {};
}

}  // namespace

Result<Value> buildValue(std::string_view text, std::size_t& pos, std::size_t depth) {
  Builder builder(text.size() - pos);
  if (auto st = walkAt(text, pos, depth, builder); !st) return std::unexpected(std::move(st.error()));
  return builder.take();
}

Status checkValue(std::string_view text, std::size_t& pos, std::size_t depth) {
  Checker checker;
  return walkAt(text, pos, depth, checker);
}

Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.readValue();
  if (!v) return v;
  if (auto st = r.expectEnd(); !st) return std::unexpected(st.error());
  return v;
}

}  // namespace ha::json
