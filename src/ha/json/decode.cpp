#include "ha/json/decode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ha/json/arena.h"
#include "ha/json/number.h"
#include "ha/json/reader.h"
#include "ha/json/scanner.h"

namespace ha::json {

namespace {

using Token = Reader::Token;

// Bytes of arena a document needs per byte of its text, about: values and
// members are larger than the text they come from, texts a little smaller.
constexpr std::size_t kArenaBytesPerTextByte = 2;

// Raw room for values the decoder is still collecting: they live in the
// arena already and move as bytes, never through Value's moves (which copy
// out of a document) and never destroyed here (the arena goes as a whole).
template <class T>
class Pile {
 public:
  void* grow() {
    slots_.emplace_back();
    return &slots_.back();
  }
  T* at(std::size_t i) { return reinterpret_cast<T*>(&slots_[i]); }
  std::size_t size() const { return slots_.size(); }
  void shrink(std::size_t n) { slots_.resize(n); }

 private:
  struct Slot {
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  std::vector<Slot> slots_;
};

// The order of member names: their bytes, unsigned, a prefix first. Inline:
// sorting an object compares names many times, most of them short.
inline bool nameBefore(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Up to this many members an insertion sort beats a merge sort and needs no buffer.
constexpr std::size_t kInsertionSortMax = 32;

// Sorts members [first, first + n) by name, a repeated name keeping its last
// value; returns how many are kept. Most objects are small or already sorted.
std::size_t sortMembers(Member* m, std::size_t n, std::vector<std::uint32_t>& order, Pile<Member>& spare) {
  std::size_t i = 1;
  while (i < n && nameBefore(m[i - 1].name, m[i].name)) ++i;
  if (i >= n) return n;
  order.resize(n);
  for (std::uint32_t k = 0; k < n; ++k) order[k] = k;
  // Stable: among equal names the last one read comes last.
  auto before = [m](std::uint32_t x, std::uint32_t y) { return nameBefore(m[x].name, m[y].name); };
  if (n <= kInsertionSortMax) {
    for (std::size_t k = 1; k < n; ++k) {
      std::uint32_t cur = order[k];
      std::size_t j = k;
      for (; j > 0 && before(cur, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = cur;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), before);
  }
  spare.shrink(0);
  for (std::size_t k = 0; k < n; ++k) {
    if (k + 1 < n && m[order[k + 1]].name == m[order[k]].name) continue;
    std::memcpy(spare.grow(), static_cast<const void*>(&m[order[k]]), sizeof(Member));
  }
  std::memcpy(static_cast<void*>(m), spare.at(0), spare.size() * sizeof(Member));
  return spare.size();
}

// Builds the value in an arena: each finished value joins the innermost open
// container, whose elements wait on a pile until it closes.
class Builder {
 public:
  explicit Builder(std::size_t textBytes) : arena_(new Arena(textBytes * kArenaBytesPerTextByte)) {}

  void open(bool isObject) { frames_.push_back({isObject, isObject ? members_.size() : values_.size(), {}}); }
  void empty(bool isObject) {
    new (slot()) Value(isObject ? TreeAccess::object(*arena_, nullptr, 0) : TreeAccess::array(*arena_, nullptr, 0));
  }
  void close() {
    Frame f = frames_.back();
    frames_.pop_back();
    // Built aside first: the parent's slot may come from the same pile.
    alignas(Value) unsigned char built[sizeof(Value)];
    if (f.isObject) {
      Member* first = members_.at(f.start);
      std::size_t n = sortMembers(first, members_.size() - f.start, order_, spare_);
      new (built) Value(TreeAccess::object(*arena_, first, n));
      members_.shrink(f.start);
    } else {
      new (built) Value(TreeAccess::array(*arena_, values_.at(f.start), values_.size() - f.start));
      values_.shrink(f.start);
    }
    std::memcpy(slot(), built, sizeof built);
  }
  Status name(Scanner& sc) {
    auto name = sc.memberText(scratch_);
    if (!name) return std::unexpected(name.error());
    frames_.back().name = arena_->copy(*name);
    return {};
  }
  Status string(Scanner& sc) {
    auto text = sc.text(scratch_);
    if (!text) return std::unexpected(text.error());
    new (slot()) Value(TreeAccess::text(*arena_, *text));
    return {};
  }
  Status number(std::string_view literal) {
    auto d = literalToDouble(literal);
    if (!d) return std::unexpected(d.error());
    new (slot()) Value(*d);
    return {};
  }
  void boolean(bool b) { new (slot()) Value(b); }
  void null() { new (slot()) Value(); }

  Value take() { return TreeAccess::adopt(std::move(*root()), arena_.release()); }

 private:
  struct Frame {
    bool isObject;
    std::size_t start;      // of its elements on the pile
    std::string_view name;  // of the member being read
  };

  // Where the value being finished goes: the next element of the innermost
  // container (an object's under the name just read), or the root.
  void* slot() {
    if (frames_.empty()) return &root_;
    if (!frames_.back().isObject) return values_.grow();
    Member* m = new (members_.grow()) Member{frames_.back().name, Value()};
    return &m->value;
  }
  Value* root() { return reinterpret_cast<Value*>(&root_); }

  std::unique_ptr<Arena> arena_;
  std::vector<Frame> frames_;
  Pile<Value> values_;
  Pile<Member> members_;
  Pile<Member> spare_;
  std::vector<std::uint32_t> order_;
  std::string scratch_;
  alignas(Value) unsigned char root_[sizeof(Value)] = {};
};

// Keeps nothing: the walk alone checks the grammar, texts are still scanned
// for their escapes, numbers are not converted.
struct Checker {
  void open(bool) {}
  void empty(bool) {}
  void close() {}
  Status name(Scanner& sc) { return sc.memberName(nullptr); }
  Status string(Scanner& sc) { return sc.string(nullptr); }
  Status number(std::string_view) { return {}; }
  void boolean(bool) {}
  void null() {}
};

enum class Opened { Nothing, Object, Array };

// The start of a value at `depth`: a scalar is read whole and handed over, a
// container only opened (an empty one is handed over whole).
template <class Handler>
Result<Opened> beginValue(Scanner& sc, std::size_t depth, Handler& h) {
  auto token = sc.peekToken();
  if (!token) return std::unexpected(token.error());
  switch (*token) {
    case Token::BeginObject:
    case Token::BeginArray: {
      const bool isObject = *token == Token::BeginObject;
      if (depth + 1 > kMaxDepth) return tooDeep();
      sc.advance();
      sc.skipSpace();
      if (sc.atEnd()) return endOfInput();
      if (sc.cur() == (isObject ? '}' : ']')) {
        sc.advance();
        h.empty(isObject);
        return Opened::Nothing;
      }
      h.open(isObject);
      return isObject ? Opened::Object : Opened::Array;
    }
    case Token::String:
      if (auto st = h.string(sc); !st) return std::unexpected(st.error());
      return Opened::Nothing;
    case Token::Number: {
      auto literal = sc.numberLiteral();
      if (!literal) return std::unexpected(literal.error());
      if (auto st = h.number(*literal); !st) return std::unexpected(st.error());
      return Opened::Nothing;
    }
    case Token::Bool: {
      auto b = sc.boolean();
      if (!b) return std::unexpected(b.error());
      h.boolean(*b);
      return Opened::Nothing;
    }
    case Token::Null:
      if (auto st = sc.literal("null"); !st) return std::unexpected(st.error());
      h.null();
      return Opened::Nothing;
  }
  return Opened::Nothing;
}

// After a finished value: closes every container that ends here. Returns
// whether a container is still open (its next element is due; for an
// object, its name has been read).
template <class Handler>
Result<bool> endValue(Scanner& sc, std::vector<bool>& open, Handler& h) {
  while (!open.empty()) {
    const bool isObject = open.back();
    auto more = sc.separator(isObject ? '}' : ']', isObject ? "after object key:value pair" : "after array element");
    if (!more) return std::unexpected(more.error());
    if (*more) {
      if (isObject) {
        if (auto st = h.name(sc); !st) return std::unexpected(st.error());
      }
      return true;
    }
    open.pop_back();
    h.close();
  }
  return false;
}

// The grammar of one value, walked once for both handlers. Open containers
// live on an explicit stack (true: an object), so depth costs heap, not call stack.
template <class Handler>
Status walkValue(Scanner& sc, std::size_t baseDepth, Handler& h) {
  std::vector<bool> open;
  while (true) {
    auto opened = beginValue(sc, baseDepth + open.size(), h);
    if (!opened) return std::unexpected(opened.error());
    if (*opened == Opened::Object) {
      open.push_back(true);
      if (auto st = h.name(sc); !st) return st;
      continue;
    }
    if (*opened == Opened::Array) {
      open.push_back(false);
      continue;
    }
    auto more = endValue(sc, open, h);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

}  // namespace

Result<Value> buildValue(std::string_view text, std::size_t& pos, std::size_t depth) {
  Scanner sc(text, pos);
  Builder builder(text.size() - pos);
  if (auto st = walkValue(sc, depth, builder); !st) return std::unexpected(st.error());
  return builder.take();
}

Status checkValue(std::string_view text, std::size_t& pos, std::size_t depth) {
  Scanner sc(text, pos);
  Checker checker;
  return walkValue(sc, depth, checker);
}

Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.readValue();
  if (!v) return v;
  if (auto st = r.expectEnd(); !st) return std::unexpected(st.error());
  return v;
}

}  // namespace ha::json
