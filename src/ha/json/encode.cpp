/*
 * Appends JSON text for whole values, objects, single strings or integers to a string the caller
 * owns. Both tree overloads go through one template that hands TreeWriter a PlainStyle, which
 * supplies the layout settings, the integer text and the member order. The string and integer
 * entry points skip the tree walk.
 */
#include "ha/json/encode.h"

#include <charconv>

#include "ha/json/writer.h"

namespace ha::json {

namespace {

constexpr std::size_t kIntegerBufferSize = 24;  // "-9223372036854775808" and some

// Returns the end of the digits and writes no terminator; the longest 64-bit integer takes 20
// characters, so the conversion always fits.
char* integerTo(char* buf, std::int64_t i) { return std::to_chars(buf, buf + kIntegerBufferSize, i).ptr; }

// Records in declared order, integers as integers, indentation and HTML
// escaping as asked.
class PlainStyle {
 public:
  explicit PlainStyle(EncodeOptions opts) : opts_(opts) {}
  int indent() const { return opts_.indent; }
  bool escapeHTML() const { return opts_.escapeHTML; }
  Status integer(Sink& out, std::int64_t i) {
    out.commit(integerTo(out.reserve(kIntegerBufferSize), i));
    return {};
  }
  std::size_t openRecord(const Record& r) { return r.size(); }
  std::size_t memberAt(const Record&, std::size_t k) { return k; }
  void closeRecord() {}

 private:
  EncodeOptions opts_;
};

template <class V>
Status plainTo(std::string& out, const V& v, EncodeOptions opts) {
  PlainStyle style(opts);
  return TreeWriter<PlainStyle>(out, style).root(v);
}

}  // namespace

Status encodeTo(std::string& out, const Value& v, EncodeOptions opts) { return plainTo(out, v, opts); }

Status encodeTo(std::string& out, const Object& o, EncodeOptions opts) { return plainTo(out, o, opts); }

void encodeStringTo(std::string& out, std::string_view s, EncodeOptions opts) {
  Sink sink(out);
  writeString(sink, s, opts.escapeHTML);
}

void encodeIntegerTo(std::string& out, std::int64_t i) {
  char buf[kIntegerBufferSize];
  out.append(buf, integerTo(buf, i));
}

Result<std::string> encode(const Value& v, EncodeOptions opts) {
  std::string out;
  // A partial text stays in the local string and is dropped, so the caller gets either the full
  // encoding or just the error.
  if (auto st = encodeTo(out, v, opts); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace ha::json
