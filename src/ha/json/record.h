// Records: decoding a JSON object into declared fields with the dialect's
// lenient rules (exact or case-folded member names, unknown members skipped).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ha/error.h"
#include "ha/json/reader.h"
#include "ha/json/value.h"

namespace ha::json {

// One field of a record for decodeRecord: its JSON member name and how to read
// a value into it. Members match the name exactly or, failing that, without
// regard to letter case; members that name no field are skipped, or refused
// when `strict` is set ("json: unknown field \"x\"").
struct Field {
  std::string_view name;
  Status (*read)(Reader&, void* target);
  void* target;
};
Status decodeRecord(Reader& r, std::span<const Field> fields, bool strict = false, std::string_view typeName = "object");
// A whole text that is one record (null leaves every field as it is) and white space.
Status decodeWholeRecord(std::string_view text, std::span<const Field> fields, std::string_view typeName = "object");
// decodeWholeRecord on `r`, which is left where the decoding stopped: at the
// fault when it failed.
Status decodeWholeRecord(Reader& r, std::span<const Field> fields, std::string_view typeName = "object");
// The members of a record text that name no field, as decodeRecord matches
// them, in the order written; empty when the text is no object.
std::vector<std::string> unknownMembers(std::string_view text, std::span<const Field> fields);

// Field readers with the dialect's rules: null leaves a scalar unchanged and
// makes an optional absent; a value of the wrong JSON type is an error; an
// integer must be written without fraction or exponent and fit in 64 bits.
Status readStringField(Reader& r, void* target);                 // std::string
Status readIntField(Reader& r, void* target);                    // std::int64_t
Status readBoolField(Reader& r, void* target);                   // bool
Status readObjectField(Reader& r, void* target);                 // std::optional<Object>
Status readStringListField(Reader& r, void* target);             // std::optional<std::vector<std::string>>
Status readValueField(Reader& r, void* target);                  // Value

template <class T>
Field field(std::string_view name, T& target);

template <> inline Field field(std::string_view n, std::string& t) { return {n, readStringField, &t}; }
template <> inline Field field(std::string_view n, std::int64_t& t) { return {n, readIntField, &t}; }
template <> inline Field field(std::string_view n, bool& t) { return {n, readBoolField, &t}; }
template <> inline Field field(std::string_view n, std::optional<Object>& t) { return {n, readObjectField, &t}; }
template <> inline Field field(std::string_view n, std::optional<std::vector<std::string>>& t) { return {n, readStringListField, &t}; }
template <> inline Field field(std::string_view n, Value& t) { return {n, readValueField, &t}; }

}  // namespace ha::json
