// The tree walk that both encoders share (internal to the JSON sources): the
// plain encoder and the canonical one differ only in the Style they pass.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ha/error.h"
#include "ha/json/number.h"
#include "ha/json/value.h"

namespace ha::json {

// Output through a small local buffer: most writes are a few bytes, and
// appending each to the string costs a capacity check and a call.
class Sink {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit Sink(std::string& out) : out_(out) {}
  ~Sink() { flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void operator+=(char c) {
    if (n_ == sizeof buf_) flush();
    buf_[n_++] = c;
  }
  void operator+=(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* p, std::size_t len) {
    if (len > sizeof buf_ - n_) {
      flush();
      if (len > sizeof buf_) {
        out_.append(p, len);
        return;
      }
    }
    std::memcpy(buf_ + n_, p, len);
    n_ += len;
  }
  void append(std::size_t count, char c) {
    for (std::size_t k = 0; k < count; ++k) *this += c;
  }
  // Room for `len` bytes written straight into the buffer (len <= kCapacity),
  // then commit() with the end of what was written.
  char* reserve(std::size_t len) {
    if (len > sizeof buf_ - n_) flush();
    return buf_ + n_;
  }
  void commit(char* end) { n_ = static_cast<std::size_t>(end - buf_); }
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  std::string& out_;
  std::size_t n_ = 0;
  char buf_[kCapacity];
};

// One quoted, escaped text; `html` also escapes < > &. Invalid UTF-8 comes
// out as U+FFFD; returns whether that happened.
bool writeString(Sink& out, std::string_view s, bool html);

// A finite number in its shortest form; NaN and infinities are errors.
Status writeNumber(Sink& out, double d);

// Walks a value without recursion, writing it through `Style`, which says
// how the layouts differ:
//   int indent() const; bool escapeHTML() const;
//   Status integer(Sink&, std::int64_t);           an Int value
//   std::size_t openRecord(const Record&);          members to write, in
//   std::size_t memberAt(const Record&, std::size_t k);   the order they are written
//   void closeRecord();                             (records open and close as a stack)
template <class Style>
class TreeWriter {
 public:
  TreeWriter(std::string& out, Style& style) : out_(out), style_(style) {}

  Status root(const Value& v) {
    if (open(v)) return run();
    return scalar(v);
  }
  Status root(const Object& o) {
    open(o);
    return run();
  }

  // Whether a member name had bytes replaced by U+FFFD.
  bool replacedName() const { return replacedName_; }

 private:
  // One open container being written: which kind, and how far.
  struct Frame {
    Kind kind;
    const void* c;
    std::size_t i = 0;                // members or elements written
    std::size_t n = 0;                // of how many (arrays and records)
    Object::const_iterator it{};      // objects: the next member
  };

  Status scalar(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: out_ += "null"; break;
      case Kind::Bool: out_ += v.asBool() ? "true" : "false"; break;
      case Kind::Int: return style_.integer(out_, v.asInt());
      case Kind::Number: return writeNumber(out_, v.asNumber());
      case Kind::String: writeString(out_, v.asString(), style_.escapeHTML()); break;
      default: break;
    }
    return {};
  }

  // Opens `v` when it is a container; an empty one is written whole at once.
  bool open(const Value& v) {
    switch (v.kind()) {
      case Kind::Array: open(v.asArray()); return true;
      case Kind::Object: open(v.asObject()); return true;
      case Kind::Record: open(v.asRecord()); return true;
      default: return false;
    }
  }
  void open(const Array& a) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    frames_.push_back({Kind::Array, &a, 0, a.size()});
  }
  void open(const Object& o) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    frames_.push_back({Kind::Object, &o, 0, o.size(), o.begin()});
  }
  void open(const Record& r) {
    if (r.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    frames_.push_back({Kind::Record, &r, 0, style_.openRecord(r)});
  }

  void close() {
    Kind k = frames_.back().kind;
    if (k == Kind::Record) style_.closeRecord();
    frames_.pop_back();
    newline(frames_.size());
    out_ += k == Kind::Array ? ']' : '}';
  }

  void newline(std::size_t depth) {
    if (style_.indent() <= 0) return;
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(style_.indent()), ' ');
  }

  void name(std::string_view k) {
    if (writeString(out_, k, style_.escapeHTML())) replacedName_ = true;
    out_ += ':';
    if (style_.indent() > 0) out_ += ' ';
  }

  // The next element or member of the innermost container, its name written
  // first; nullptr when the container is done.
  const Value* next(Frame& f) {
    if (f.i == f.n) return nullptr;
    if (f.i != 0) out_ += ',';
    newline(frames_.size());
    const Value* child;
    switch (f.kind) {
      case Kind::Array: child = &(*static_cast<const Array*>(f.c))[f.i]; break;
      case Kind::Object:
        name(f.it->name);
        child = &f.it->value;
        ++f.it;
        break;
      default: {
        const auto& member = (*static_cast<const Record*>(f.c))[style_.memberAt(*static_cast<const Record*>(f.c), f.i)];
        name(member.first);
        child = &member.second;
      }
    }
    ++f.i;
    return child;
  }

  Status run() {
    while (!frames_.empty()) {
      const Value* child = next(frames_.back());
      if (child == nullptr) {
        close();
        continue;
      }
      // Opening a child can grow frames_: no Frame& is held across it.
      if (open(*child)) continue;
      if (auto st = scalar(*child); !st) return st;
    }
    return {};
  }

  Sink out_;
  Style& style_;
  std::vector<Frame> frames_;
  bool replacedName_ = false;
};

}  // namespace ha::json
