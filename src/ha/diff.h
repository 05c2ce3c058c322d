// Member-level differences between two shared configurations: what replacing
// the peer's configuration with this node's would add, remove and change,
// each as a JSON Pointer path inside its section. Pure, like the types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ha/json.h"
#include "ha/types.h"

namespace ha {

struct Change {
  std::string path;                 // JSON Pointer inside the section; "" is the whole section
  std::optional<json::Value> before;  // the peer's value (kept only when values were asked for)
  std::optional<json::Value> after;   // this node's value (likewise)
};

struct SectionDiff {
  std::vector<Change> added;    // this node has it, the peer does not
  std::vector<Change> removed;  // the peer has it, this node does not
  std::vector<Change> changed;  // both have it, with different values
  bool empty() const { return added.empty() && removed.empty() && changed.empty(); }
};

struct ConfigDiff {
  SectionDiff samba;
  SectionDiff squidauth;
  bool empty() const { return samba.empty() && squidauth.empty(); }
};

// The number of paths added, removed and changed in both sections.
std::size_t changeCount(const ConfigDiff& d);

// Objects are compared member by member and arrays element by element (by
// index); any other pair of values, and values of different kinds, differ as
// a whole. Leaves compare as the digest sees them (numbers as 64-bit floats,
// -0 apart from 0), so the result is empty exactly when the digests are equal.
// Paths are sorted bytewise within each list. It never recurses, so the
// deepest value the reader accepts cannot overflow the stack.
ConfigDiff diffConfigs(const SharedConfig& before, const SharedConfig& after, bool withValues);

// {"samba":{"added":[…],"changed":[…],"removed":[…]},"squidauth":{…}}: paths as
// texts, or {"path","old","new"} objects when the values were kept.
json::Object toObject(const ConfigDiff& d);

// One reference token of a JSON Pointer: "~" written "~0", "/" written "~1".
std::string pointerToken(std::string_view name);

// Both sections absent or empty objects.
bool isEmpty(const SharedConfig& c);

}  // namespace ha
