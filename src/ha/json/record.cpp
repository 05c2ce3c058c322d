/*
 * Fills the fields of a record from a JSON object, driven by a table that pairs each name with a
 * target pointer and a read function. The decoding loop matches a member to a field, sets that
 * field's name on the reader for error texts, and calls the read function, which may itself decode
 * a nested record on the same reader. Scalar and optional fields share two templates that differ
 * in what null does. A separate pass over a text lists the members no field matches.
 */
#include "ha/json/record.h"

#include <charconv>
#include <system_error>

#include "ha/json/utf8.h"

namespace ha::json {

// The record field being read, which type errors name.
struct ReaderAccess {
  static std::string_view field(const Reader& r) { return r.field_; }
  static void setField(Reader& r, std::string_view f) { r.field_ = f; }
};

namespace {

using Token = Reader::Token;

// Member name equal to a field name without regard to letter case, folding
// as the peers' decoders do: ASCII letters, plus the Kelvin sign as k and the
// long s as s. '_' and '-' stay significant.
bool equalFold(std::string_view member, std::string_view fieldName) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  std::size_t i = 0, j = 0;
  while (i < member.size() && j < fieldName.size()) {
    unsigned char c = static_cast<unsigned char>(member[i]);
    unsigned char f = lower(static_cast<unsigned char>(fieldName[j]));
    // The member spends three bytes here against one letter of the field name, which is why the
    // two indexes advance separately. Near the end of the member substr is merely shorter and the
    // comparison fails.
    if (c == 0xE2 && member.substr(i, 3) == "\xE2\x84\xAA") {
      c = 'k';
      i += 3;
    } else if (c == 0xC5 && member.substr(i, 2) == "\xC5\xBF") {
      c = 's';
      i += 2;
    } else {
      c = lower(c);
      ++i;
    }
    if (c != f) return false;
    ++j;
  }
  // Both must be used up, or "por" would match "port".
  return i == member.size() && j == fieldName.size();
}

const Field* matchField(std::span<const Field> fields, std::string_view name) {
  // Exact matches are sought over the whole table first, so fields that differ only in case each
  // get their own member. In the folding pass the first declared field wins.
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  for (const Field& f : fields) {
    if (equalFold(name, f.name)) return &f;
  }
  return nullptr;
}

// Reads a null and yields false, or yields true when a value of kind `want`
// comes next; any other kind is an error naming `typeName`.
Result<bool> valueFollows(Reader& r, Token want, std::string_view typeName) {
  auto t = r.peek();
  if (!t) return std::unexpected(t.error());
  if (*t == Token::Null) {
    if (auto st = r.readNull(); !st) return std::unexpected(st.error());
    return false;
  }
  if (*t != want) return r.typeError(*t, typeName);
  return true;
}

template <class T, class Target>
Status store(Result<T> value, Target& target) {
  // The target is assigned only on success, so a failed read leaves its earlier content in place.
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

Result<std::int64_t> readInteger(Reader& r) {
  auto lit = r.readNumberLiteral();
  if (!lit) return std::unexpected(lit.error());
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), v);
  // The whole literal must be consumed: "12" gives 12, while "1.0" and "1e3" stop at the point or
  // the exponent and are rejected. 9223372036854775808 is refused as out of range.
  if (ec != std::errc() || end != lit->data() + lit->size()) return r.typeError("number " + std::string(*lit), "integer");
  return v;
}

Result<std::vector<std::string>> readStringList(Reader& r) {
  if (auto st = r.beginArray(); !st) return std::unexpected(st.error());
  std::vector<std::string> list;
  while (true) {
    auto more = r.hasNextElement();
    if (!more) return std::unexpected(more.error());
    if (!*more) return list;
    // A null element is an empty text, as a zero value would be.
    auto follows = valueFollows(r, Token::String, "string");
    if (!follows) return std::unexpected(follows.error());
    if (!*follows) {
      list.emplace_back();
      continue;
    }
    auto s = r.readString();
    if (!s) return std::unexpected(s.error());
    list.push_back(std::move(*s));
  }
}

Result<Object> readObject(Reader& r) {
  auto v = r.readValue();
  if (!v) return std::unexpected(v.error());
  // The caller has already checked that an object comes next, so the value holds one and can be
  // moved out.
  return std::move(v->asObject());
}

// A scalar field: null leaves it as it is.
template <class T, class Read>
Status readScalar(Reader& r, void* target, Token want, std::string_view typeName, Read read) {
  auto follows = valueFollows(r, want, typeName);
  if (!follows) return std::unexpected(follows.error());
  if (!*follows) return {};
  // The cast is unchecked: the field table must pair each read function with a target of exactly
  // the type it stores.
  return store(read(r), *static_cast<T*>(target));
}

// An optional field: null makes it absent.
template <class T, class Read>
Status readOptional(Reader& r, void* target, Token want, std::string_view typeName, Read read) {
  // The target must be an optional of T, not a plain T. Here null clears a value set earlier,
  // whereas a scalar field would keep it.
  auto& out = *static_cast<std::optional<T>*>(target);
  auto follows = valueFollows(r, want, typeName);
  if (!follows) return std::unexpected(follows.error());
  if (!*follows) {
    out.reset();
    return {};
  }
  return store(read(r), out);
}

}  // namespace

Status decodeRecord(Reader& r, std::span<const Field> fields, bool strict, std::string_view typeName) {
  auto follows = valueFollows(r, Token::BeginObject, typeName);
  if (!follows) return std::unexpected(follows.error());
  if (!*follows) return {};  // null: every field as it was
  if (auto st = r.beginObject(); !st) return st;
  // Saved because a nested record shares this reader. While "port" inside "server" is read, errors
  // name "port"; afterwards the name goes back to "server".
  const std::string_view outer = ReaderAccess::field(r);
  while (true) {
    auto name = r.nextMember();
    // Fields decoded before an error keep their new values; nothing is rolled back.
    if (!name) return std::unexpected(name.error());
    if (!*name) return {};
    const Field* f = matchField(fields, **name);
    if (f == nullptr) {
      if (strict) return fail("json: unknown field " + quoteText(**name));
      // The value must still be consumed, or the next call for a member would start on it instead
      // of on a comma or brace.
      if (auto st = r.skipValue(); !st) return st;
      continue;
    }
    ReaderAccess::setField(r, f->name);
    // A repeated member runs the read again on the same target, so the later value wins. For an
    // integer field, 1 followed by null leaves 1.
    Status st = f->read(r, f->target);
    // Restored before the status is tested; an error text built during the read already contains
    // the inner name.
    ReaderAccess::setField(r, outer);
    if (!st) return st;
  }
}

Status decodeWholeRecord(std::string_view text, std::span<const Field> fields, std::string_view typeName) {
  Reader r(text);
  return decodeWholeRecord(r, fields, typeName);
}

Status decodeWholeRecord(Reader& r, std::span<const Field> fields, std::string_view typeName) {
  // Unknown members are skipped here, not reported, since strict is off.
  if (auto st = decodeRecord(r, fields, false, typeName); !st) return st;
  return r.expectEnd();
}

std::vector<std::string> unknownMembers(std::string_view text, std::span<const Field> fields) {
  std::vector<std::string> unknown;
  Reader r(text);
  auto t = r.peek();
  // Anything but an object, null included, yields an empty list and not an error.
  if (!t || *t != Token::BeginObject || !r.beginObject()) return unknown;
  while (true) {
    auto name = r.nextMember();
    // A malformed text ends the scan quietly with the names found so far. A name that occurs twice
    // is listed twice.
    if (!name || !*name) return unknown;
    if (matchField(fields, **name) == nullptr) unknown.push_back(std::move(**name));
    if (!r.skipValue()) return unknown;
  }
}

Status readStringField(Reader& r, void* target) {
  return readScalar<std::string>(r, target, Token::String, "string", [](Reader& rd) { return rd.readString(); });
}

Status readIntField(Reader& r, void* target) {
  return readScalar<std::int64_t>(r, target, Token::Number, "integer", readInteger);
}

Status readBoolField(Reader& r, void* target) {
  return readScalar<bool>(r, target, Token::Bool, "boolean", [](Reader& rd) { return rd.readBool(); });
}

Status readObjectField(Reader& r, void* target) {
  return readOptional<Object>(r, target, Token::BeginObject, "object", readObject);
}

Status readStringListField(Reader& r, void* target) {
  return readOptional<std::vector<std::string>>(r, target, Token::BeginArray, "list of strings", readStringList);
}

// Accepts every kind of value and has no special case for null, which is read and stored like the
// others.
Status readValueField(Reader& r, void* target) { return store(r.readValue(), *static_cast<Value*>(target)); }

}  // namespace ha::json
