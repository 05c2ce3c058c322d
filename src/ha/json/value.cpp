#include "ha/json/value.h"

#include <cassert>
#include <cstring>

namespace ha::json {

struct Value::Impl {
  // A container taken out of its Value, waiting to be deleted.
  struct Payload {
    Kind kind;
    void* ptr;
  };

  static bool isContainer(Kind k) { return k == Kind::Array || k == Kind::Object || k == Kind::Record; }

  static void* pointer(const Value& v) {
    switch (v.kind_) {
      case Kind::String: return v.s_;
      case Kind::Array: return v.a_;
      case Kind::Object: return v.o_;
      case Kind::Record: return v.r_;
      default: return nullptr;
    }
  }

  static void deleteContainer(Kind k, void* p) {
    switch (k) {
      case Kind::Array: delete static_cast<Array*>(p); break;
      case Kind::Object: delete static_cast<Object*>(p); break;
      case Kind::Record: delete static_cast<Record*>(p); break;
      default: break;
    }
  }

  // Detaches nested containers onto `pending` so that deleting a container
  // never recurses into another one, however deep the value is.
  static void detach(Value& child, std::vector<Payload>& pending) {
    if (!isContainer(child.kind_)) return;
    pending.push_back({child.kind_, pointer(child)});
    child.kind_ = Kind::Null;
  }

  static void detachChildren(Kind k, void* p, std::vector<Payload>& pending) {
    switch (k) {
      case Kind::Array:
        for (Value& e : *static_cast<Array*>(p)) detach(e, pending);
        break;
      case Kind::Object:
        for (auto& [key, e] : *static_cast<Object*>(p)) detach(e, pending);
        break;
      case Kind::Record:
        for (auto& [key, e] : *static_cast<Record*>(p)) detach(e, pending);
        break;
      default: break;
    }
  }

  static void release(Value& v) noexcept {
    Kind k = v.kind_;
    void* p = pointer(v);
    v.kind_ = Kind::Null;
    if (k == Kind::String) {
      delete static_cast<std::string*>(p);
      return;
    }
    if (!isContainer(k)) return;
    std::vector<Payload> pending;
    detachChildren(k, p, pending);
    deleteContainer(k, p);
    while (!pending.empty()) {
      Payload top = pending.back();
      pending.pop_back();
      detachChildren(top.kind, top.ptr, pending);
      deleteContainer(top.kind, top.ptr);
    }
  }

  // Deep copy with an explicit work list: each step copies one level and
  // queues the children of containers.
  static void copy(const Value& src, Value& dst) {
    std::vector<std::pair<const Value*, Value*>> work;
    work.emplace_back(&src, &dst);
    while (!work.empty()) {
      auto [s, d] = work.back();
      work.pop_back();
      switch (s->kind_) {
        case Kind::Null: break;
        case Kind::Bool: d->b_ = s->b_; break;
        case Kind::Int: d->i_ = s->i_; break;
        case Kind::Number: d->d_ = s->d_; break;
        case Kind::String: d->s_ = new std::string(*s->s_); break;
        case Kind::Array: {
          d->a_ = new Array(s->a_->size());
          for (std::size_t i = 0; i < s->a_->size(); ++i) work.emplace_back(&(*s->a_)[i], &(*d->a_)[i]);
          break;
        }
        case Kind::Object: {
          d->o_ = new Object;
          for (const auto& [key, e] : *s->o_) {
            auto it = d->o_->emplace_hint(d->o_->end(), key, Value());
            work.emplace_back(&e, &it->second);
          }
          break;
        }
        case Kind::Record: {
          d->r_ = new Record;
          d->r_->reserve(s->r_->size());
          for (const auto& [key, e] : *s->r_) d->r_->emplace_back(key, Value());
          for (std::size_t i = 0; i < s->r_->size(); ++i) work.emplace_back(&(*s->r_)[i].second, &(*d->r_)[i].second);
          break;
        }
      }
      d->kind_ = s->kind_;
    }
  }

  static bool numeric(Kind k) { return k == Kind::Int || k == Kind::Number; }
  static double asDouble(const Value& v) { return v.kind_ == Kind::Int ? static_cast<double>(v.i_) : v.d_; }

  static bool equal(const Value& a, const Value& b) {
    std::vector<std::pair<const Value*, const Value*>> work;
    work.emplace_back(&a, &b);
    while (!work.empty()) {
      auto [x, y] = work.back();
      work.pop_back();
      if (x->kind_ == Kind::Int && y->kind_ == Kind::Int) {
        if (x->i_ != y->i_) return false;
        continue;
      }
      if (numeric(x->kind_) && numeric(y->kind_)) {
        if (asDouble(*x) != asDouble(*y)) return false;
        continue;
      }
      if (x->kind_ != y->kind_) return false;
      switch (x->kind_) {
        case Kind::Null: break;
        case Kind::Bool:
          if (x->b_ != y->b_) return false;
          break;
        case Kind::String:
          if (*x->s_ != *y->s_) return false;
          break;
        case Kind::Array:
          if (x->a_->size() != y->a_->size()) return false;
          for (std::size_t i = 0; i < x->a_->size(); ++i) work.emplace_back(&(*x->a_)[i], &(*y->a_)[i]);
          break;
        case Kind::Object: {
          if (x->o_->size() != y->o_->size()) return false;
          auto j = y->o_->begin();
          for (auto i = x->o_->begin(); i != x->o_->end(); ++i, ++j) {
            if (i->first != j->first) return false;
            work.emplace_back(&i->second, &j->second);
          }
          break;
        }
        case Kind::Record:
          if (x->r_->size() != y->r_->size()) return false;
          for (std::size_t i = 0; i < x->r_->size(); ++i) {
            if ((*x->r_)[i].first != (*y->r_)[i].first) return false;
            work.emplace_back(&(*x->r_)[i].second, &(*y->r_)[i].second);
          }
          break;
        default: break;
      }
    }
    return true;
  }
};

Value::Value() noexcept : kind_(Kind::Null), i_(0) {}
Value::Value(std::nullptr_t) noexcept : Value() {}
Value::Value(bool b) noexcept : kind_(Kind::Bool), b_(b) {}
Value::Value(int i) noexcept : kind_(Kind::Int), i_(i) {}
Value::Value(std::int64_t i) noexcept : kind_(Kind::Int), i_(i) {}
Value::Value(double d) noexcept : kind_(Kind::Number), d_(d) {}
Value::Value(std::string s) noexcept : kind_(Kind::String), s_(new std::string(std::move(s))) {}
Value::Value(std::string_view s) : kind_(Kind::String), s_(new std::string(s)) {}
Value::Value(const char* s) : kind_(Kind::String), s_(new std::string(s)) {}
Value::Value(Array a) noexcept : kind_(Kind::Array), a_(new Array(std::move(a))) {}
Value::Value(Object o) noexcept : kind_(Kind::Object), o_(new Object(std::move(o))) {}
Value::Value(Record r) noexcept : kind_(Kind::Record), r_(new Record(std::move(r))) {}

Value::Value(const Value& other) : kind_(Kind::Null), i_(0) { Impl::copy(other, *this); }

Value::Value(Value&& other) noexcept : kind_(other.kind_) {
  std::memcpy(static_cast<void*>(&i_), static_cast<const void*>(&other.i_), sizeof(i_));
  other.kind_ = Kind::Null;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Take the payload first: `other` may live inside the tree being released.
    Kind k = other.kind_;
    std::int64_t bits;
    std::memcpy(&bits, static_cast<const void*>(&other.i_), sizeof(bits));
    other.kind_ = Kind::Null;
    Impl::release(*this);
    kind_ = k;
    std::memcpy(static_cast<void*>(&i_), &bits, sizeof(bits));
  }
  return *this;
}

Value::~Value() {
  if (kind_ >= Kind::String) Impl::release(*this);
}

Kind Value::kind() const noexcept { return kind_; }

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
  return Impl::asDouble(*this);
}
const std::string& Value::asString() const {
  assert(kind_ == Kind::String);
  return *s_;
}
const Array& Value::asArray() const {
  assert(kind_ == Kind::Array);
  return *a_;
}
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
    auto it = o_->find(name);
    return it == o_->end() ? nullptr : &it->second;
  }
  if (kind_ == Kind::Record) {
    for (const auto& [key, v] : *r_) {
      if (key == name) return &v;
    }
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return Value::Impl::equal(a, b); }

}  // namespace ha::json
