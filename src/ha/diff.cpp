/*
 * Compares two configurations section by section and renders the differences as JSON. A Differ
 * works through a stack of value pairs: containers push their common children back onto it, while
 * members found on one side and unequal leaves are recorded at once under their path. The stack
 * replaces recursion, so nesting depth costs heap rather than call stack. Because it yields pairs
 * in no useful order, the lists are sorted at the end.
 */
#include "ha/diff.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace ha {

namespace {

using json::Kind;
using json::Value;

bool isNumber(Kind k) { return k == Kind::Int || k == Kind::Number; }

// Integers only come from code; the digest reads them through a double.
double numberOf(const Value& v) {
  // Above 2^53 neighbouring integers can share a double: 9007199254740993 and 9007199254740992
  // compare equal here, as they do in the digest.
  return v.kind() == Kind::Int ? static_cast<double>(v.asInt()) : v.asNumber();
}

// Two values that are not both objects or both arrays. Bits, not ==, for
// numbers: -0 and 0 are written differently and so digest differently.
bool sameLeaf(const Value& a, const Value& b) {
  // This must precede the kind test, or the integer 1 and the number 1.0 would count as different
  // kinds and be reported as a change.
  if (isNumber(a.kind()) && isNumber(b.kind()))
    return std::bit_cast<std::uint64_t>(numberOf(a)) == std::bit_cast<std::uint64_t>(numberOf(b));
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.asBool() == b.asBool();
    case Kind::String:
      return a.asString() == b.asString();
    default:
      // Records never come from a peer or a helper; compare them whole.
      return a == b;
  }
}

class Differ {
 public:
  Differ(SectionDiff& out, bool withValues) : out_(out), withValues_(withValues) {}

  // The starting pair has an empty path, so a top-level member "a" gets the path "/a".
  void objects(const json::Object& before, const json::Object& after) {
    pending_.push_back({nullptr, nullptr, {}, &before, &after});
    drain();
    finish();
  }

  // An absent section and an empty object are not the same: absent against {} records one change
  // with the path "", while {} against {} records none.
  void wholeSection(const std::optional<json::Object>& before, const std::optional<json::Object>& after) {
    if (!before && !after) return;
    if (before && after) return objects(*before, *after);
    if (after) {
      record(out_.added, "", nullptr, nullptr, nullptr, &*after);
    } else {
      record(out_.removed, "", nullptr, &*before, nullptr, nullptr);
    }
  }

 private:
  // A pair still to be compared: two values, or (for a section) two objects.
  struct Pair {
    // These point into the configurations being compared, which must therefore outlive the walk
    // and stay unmodified during it.
    const Value* before;
    const Value* after;
    std::string path;
    const json::Object* beforeObject = nullptr;
    const json::Object* afterObject = nullptr;
  };

  void drain() {
    while (!pending_.empty()) {
      // The pair is moved out before the pop because the calls below push onto the same vector,
      // which may reallocate and would leave a reference dangling.
      Pair p = std::move(pending_.back());
      pending_.pop_back();
      if (p.beforeObject != nullptr) {
        members(p.path, *p.beforeObject, *p.afterObject);
      } else if (p.before->kind() == Kind::Object && p.after->kind() == Kind::Object) {
        members(p.path, p.before->asObject(), p.after->asObject());
      } else if (p.before->kind() == Kind::Array && p.after->kind() == Kind::Array) {
        elements(p.path, p.before->asArray(), p.after->asArray());
      } else if (!sameLeaf(*p.before, *p.after)) {
        record(out_.changed, std::move(p.path), p.before, nullptr, p.after, nullptr);
      }
    }
  }

  // Both maps are sorted by name: one merge walk.
  void members(const std::string& path, const json::Object& before, const json::Object& after) {
    auto b = before.begin();
    auto a = after.begin();
    while (b != before.end() || a != after.end()) {
      // The end tests come before the name comparison, so neither iterator is dereferenced at its
      // end. With before {a, b} and after {b, c}, a is removed, b is pushed for comparison and c
      // is added.
      if (a == after.end() || (b != before.end() && b->name < a->name)) {
        record(out_.removed, path + "/" + pointerToken(b->name), &b->value, nullptr, nullptr, nullptr);
        ++b;
      } else if (b == before.end() || a->name < b->name) {
        record(out_.added, path + "/" + pointerToken(a->name), nullptr, nullptr, &a->value, nullptr);
        ++a;
      } else {
        pending_.push_back({&b->value, &a->value, path + "/" + pointerToken(a->name)});
        ++b;
        ++a;
      }
    }
  }

  // Elements are matched by position, with no search for shifts: [1,2,3] against [2,3] gives /0
  // and /1 changed and /2 removed.
  void elements(const std::string& path, const json::Array& before, const json::Array& after) {
    const std::size_t common = std::min(before.size(), after.size());
    for (std::size_t i = 0; i < common; ++i) pending_.push_back({&before[i], &after[i], path + "/" + std::to_string(i)});
    for (std::size_t i = common; i < after.size(); ++i)
      record(out_.added, path + "/" + std::to_string(i), nullptr, nullptr, &after[i], nullptr);
    for (std::size_t i = common; i < before.size(); ++i)
      record(out_.removed, path + "/" + std::to_string(i), &before[i], nullptr, nullptr, nullptr);
  }

  // For either side the caller passes a value, an object or neither. Whole sections come as bare
  // objects and are wrapped in a Value here. What is kept is a copy, so the result does not depend
  // on the inputs afterwards.
  void record(std::vector<Change>& list, std::string path, const Value* before, const json::Object* beforeObject,
              const Value* after, const json::Object* afterObject) {
    Change c{std::move(path), std::nullopt, std::nullopt};
    if (withValues_) {
      if (before != nullptr) c.before = *before;
      if (beforeObject != nullptr) c.before = Value(*beforeObject);
      if (after != nullptr) c.after = *after;
      if (afterObject != nullptr) c.after = Value(*afterObject);
    }
    list.push_back(std::move(c));
  }

  // Paths compare as text and not by index, so "/10" sorts before "/2".
  void finish() {
    for (auto* list : {&out_.added, &out_.removed, &out_.changed})
      std::sort(list->begin(), list->end(), [](const Change& x, const Change& y) { return x.path < y.path; });
  }

  SectionDiff& out_;
  bool withValues_;
  std::vector<Pair> pending_;
};

SectionDiff diffSection(const std::optional<json::Object>& before, const std::optional<json::Object>& after,
                        bool withValues) {
  SectionDiff out;
  Differ(out, withValues).wholeSection(before, after);
  return out;
}

json::Array changeList(const std::vector<Change>& changes) {
  json::Array out;
  out.reserve(changes.size());
  for (const auto& c : changes) {
    // A change without values becomes a bare path. When values were kept, an added entry has just
    // "new", a removed one just "old", and a changed one both.
    if (!c.before && !c.after) {
      out.emplace_back(c.path);
      continue;
    }
    json::Object entry{{"path", c.path}};
    if (c.before) entry.emplace("old", *c.before);
    if (c.after) entry.emplace("new", *c.after);
    out.emplace_back(std::move(entry));
  }
  return out;
}

json::Object sectionObject(const SectionDiff& d) {
  return {{"added", changeList(d.added)}, {"changed", changeList(d.changed)}, {"removed", changeList(d.removed)}};
}

bool emptySection(const std::optional<json::Object>& s) { return !s || s->empty(); }

}  // namespace

ConfigDiff diffConfigs(const SharedConfig& before, const SharedConfig& after, bool withValues) {
  return {diffSection(before.samba, after.samba, withValues), diffSection(before.squidauth, after.squidauth, withValues)};
}

json::Object toObject(const ConfigDiff& d) {
  return {{"samba", sectionObject(d.samba)}, {"squidauth", sectionObject(d.squidauth)}};
}

// Replacing in a single pass keeps the "~" of an inserted "~1" from being escaped again: "a/b~c"
// becomes "a~1b~0c".
std::string pointerToken(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// This counts recorded paths, not leaves: an added object with ten members, or a whole added
// section, counts as one.
std::size_t changeCount(const ConfigDiff& d) {
  auto count = [](const SectionDiff& s) { return s.added.size() + s.removed.size() + s.changed.size(); };
  return count(d.samba) + count(d.squidauth);
}

// Absent and {} are alike here, although diffConfigs reports a difference between them.
bool isEmpty(const SharedConfig& c) { return emptySection(c.samba) && emptySection(c.squidauth); }

}  // namespace ha
