#include "ha/framing.h"

#include <algorithm>
#include <vector>

namespace ha::framing {

namespace {

constexpr std::string_view kWhitespace = " \t";

std::string_view trimmed(std::string_view s) {
  auto first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The list elements of all field lines together; empty elements do not count.
std::vector<std::string_view> codingsOf(std::span<const std::string_view> values) {
  std::vector<std::string_view> codings;
  for (std::string_view value : values) {
    for (std::size_t start = 0; start <= value.size();) {
      auto comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      if (auto element = trimmed(value.substr(start, comma - start)); !element.empty()) codings.push_back(element);
      start = comma + 1;
    }
  }
  return codings;
}

}  // namespace

Coding transferCoding(std::span<const std::string_view> values, unsigned version) {
  if (values.empty()) return Coding::none;
  // An HTTP/1.0 recipient may not know chunked at all, so a sender cannot rely
  // on it and the message is taken as faulty, Content-Length or not.
  if (version < 11) return Coding::unframeable;
  auto codings = codingsOf(values);
  // Only the exact word marks the end of the body: "chunked;x=1" is not
  // something a parser would agree on, so it frames nothing.
  auto isChunked = [](std::string_view c) { return equalsNoCase(c, "chunked"); };
  if (codings.empty() || !isChunked(codings.back())) return Coding::unframeable;
  codings.pop_back();
  if (std::ranges::any_of(codings, isChunked)) return Coding::unframeable;
  return codings.empty() ? Coding::chunked : Coding::unsupported;
}

}  // namespace ha::framing
