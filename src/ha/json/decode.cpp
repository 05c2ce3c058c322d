#include "ha/json/decode.h"

#include <vector>

#include "ha/json/number.h"
#include "ha/json/reader.h"
#include "ha/json/scanner.h"

namespace ha::json {

namespace {

using Token = Reader::Token;

// Builds the value: each finished value joins the innermost open container.
class Builder {
 public:
  void open(bool isObject) { frames_.push_back({isObject, {}, {}, {}}); }
  void empty(bool isObject) { finish(isObject ? Value(Object{}) : Value(Array{})); }
  void close() {
    Frame& f = frames_.back();
    Value v = f.isObject ? Value(std::move(f.obj)) : Value(std::move(f.arr));
    frames_.pop_back();
    finish(std::move(v));
  }
  Status name(Scanner& sc) {
    std::string& key = frames_.back().key;
    key.clear();
    return sc.memberName(&key);
  }
  Status string(Scanner& sc) {
    std::string s;
    if (auto st = sc.string(&s); !st) return st;
    finish(Value(std::move(s)));
    return {};
  }
  Status number(std::string_view literal) {
    auto d = literalToDouble(literal);
    if (!d) return std::unexpected(d.error());
    finish(Value(*d));
    return {};
  }
  void boolean(bool b) { finish(Value(b)); }
  void null() { finish(Value()); }

  Value take() { return std::move(result_); }

 private:
  struct Frame {
    bool isObject;
    Array arr;
    Object obj;
    std::string key;  // of the member being read
  };

  void finish(Value&& v) {
    if (frames_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& f = frames_.back();
    if (f.isObject) {
      f.obj.insert_or_assign(std::move(f.key), std::move(v));
    } else {
      f.arr.push_back(std::move(v));
    }
  }

  std::vector<Frame> frames_;
  Value result_;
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
  Builder builder;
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
