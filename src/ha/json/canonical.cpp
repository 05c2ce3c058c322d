#include "ha/json/canonical.h"

#include <algorithm>
#include <vector>

#include "ha/json/decode.h"
#include "ha/json/encode.h"
#include "ha/json/writer.h"

namespace ha::json {

namespace {

// Compact, HTML characters as themselves, and everything as its decoded
// form would be: integers as doubles, records sorted with the last of equal
// names kept.
class CanonicalStyle {
 public:
  int indent() const { return 0; }
  bool escapeHTML() const { return false; }
  Status integer(Sink& out, std::int64_t i) { return writeNumber(out, static_cast<double>(i)); }

  // The members of every open record, innermost last, as indices in written order.
  std::size_t openRecord(const Record& r) {
    bases_.push_back(order_.size());
    for (std::size_t k = 0; k < r.size(); ++k) order_.push_back(k);
    auto first = order_.begin() + static_cast<std::ptrdiff_t>(bases_.back());
    std::stable_sort(first, order_.end(), [&](std::size_t x, std::size_t y) { return r[x].first < r[y].first; });
    auto kept = first;
    for (auto it = first; it != order_.end(); ++it) {
      if (it + 1 != order_.end() && r[*(it + 1)].first == r[*it].first) continue;
      *kept++ = *it;
    }
    order_.erase(kept, order_.end());
    return order_.size() - bases_.back();
  }
  std::size_t memberAt(const Record&, std::size_t k) { return order_[bases_.back() + k]; }
  void closeRecord() {
    order_.resize(bases_.back());
    bases_.pop_back();
  }

 private:
  std::vector<std::size_t> order_;
  std::vector<std::size_t> bases_;
};

template <class V>
Result<bool> writeCanonical(std::string& out, const V& v) {
  CanonicalStyle style;
  TreeWriter<CanonicalStyle> writer(out, style);
  if (auto st = writer.root(v); !st) return std::unexpected(st.error());
  return writer.replacedName();
}

// Member names that are not valid UTF-8 read back replaced, and may then equal
// a neighbour or sort elsewhere; only a real round trip gives that order, so a
// value holding one (never one decoded from JSON) takes the slow road.
template <class V>
Status canonicalTo(std::string& out, const V& v) {
  const std::size_t start = out.size();
  auto replaced = writeCanonical(out, v);
  if (!replaced) return std::unexpected(replaced.error());
  if (!*replaced) return {};
  out.resize(start);
  std::string text;
  if (auto st = encodeTo(text, v); !st) return st;
  auto back = parse(text);
  if (!back) return std::unexpected(back.error());
  if (auto again = writeCanonical(out, *back); !again) return std::unexpected(again.error());
  return {};
}

}  // namespace

Status encodeCanonicalTo(std::string& out, const Value& v) { return canonicalTo(out, v); }

Status encodeCanonicalTo(std::string& out, const Object& o) { return canonicalTo(out, o); }

Result<std::string> encodeCanonical(const Value& v) {
  std::string out;
  if (auto st = encodeCanonicalTo(out, v); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace ha::json
