/*
 * Finds one PEM block in a larger text and turns its base64 body into bytes. decodePem walks a
 * view over the caller's text with getLine; a rejected candidate sends it back to the search with
 * the view already moved forward, so the loop ends. The body passes through removeBlanks before
 * base64Decode, which refuses spaces and tabs. To read a chain, call decodePem again with the text
 * it returned.
 */
#include "ha/cert/pem.h"

namespace ha {

namespace {

// The leading newline ties a marker to the start of a line; at the very start of the view, where
// none precedes it, decodePem compares with substr(1).
constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One line without its terminator (LF or CRLF) and trailing blanks, and the rest.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  std::size_t i = data.find('\n');
  std::size_t next;
  if (i == std::string_view::npos) {
    i = next = data.size();
  } else {
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {trimRightBlanks(data.substr(0, i)), data.substr(next)};
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding; line breaks are ignored, blanks must already be gone.
std::optional<std::string> base64Decode(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (std::size_t q = 0; q < chars.size(); q += 4) {
    const bool last = q + 4 == chars.size();
    int v[4];
    int n = 4;
    for (int k = 0; k < 4; ++k) {
      char c = chars[q + k];
      if (c == '=') {
        // Padding may stand only in the last group, at its third or fourth place. n then counts
        // the values set in v, so the unset ones are not read below.
        if (!last || k < 2) return std::nullopt;
        if (k == 2 && chars[q + 3] != '=') return std::nullopt;
        n = k;
        break;
      }
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TWE=" gives 19, 22, 4 and n = 3: 19 << 2 | 22 >> 4 is 77 ('M'), then (22 & 15) << 4 | 4 >>
    // 2 is 97 ('a').
    out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    if (n > 2) out.push_back(static_cast<char>(((v[1] & 0xf) << 4) | (v[2] >> 2)));
    if (n > 3) out.push_back(static_cast<char>(((v[2] & 0x3) << 6) | v[3]));
  }
  return out;
}

std::string removeBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::pair<PemBlock, std::string_view>> decodePem(std::string_view data) {
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else if (auto at = rest.find(kPemStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kPemStart.size());
    } else {
      return std::nullopt;
    }

    auto [typeLine, afterType] = getLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kPemEndOfLine)) continue;
    typeLine.remove_suffix(kPemEndOfLine.size());

    // Headers ("Key: value" lines) are tolerated and ignored.
    bool hasHeaders = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      auto [line, next] = getLine(rest);
      // The base64 alphabet has no colon, so a line without one starts the body.
      if (line.find(':') == std::string_view::npos) break;
      hasHeaders = true;
      rest = next;
    }

    std::size_t endIndex;
    std::size_t trailerIndex;
    // An empty body: getLine already consumed the newline that kPemEnd begins with, so a search
    // for the full marker would miss this END line.
    if (!hasHeaders && rest.starts_with(kPemEnd.substr(1))) {
      endIndex = 0;
      trailerIndex = kPemEnd.size() - 1;
    } else {
      endIndex = rest.find(kPemEnd);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + kPemEnd.size();
    }
    std::string_view trailer = rest.substr(trailerIndex);
    const std::size_t trailerLen = typeLine.size() + kPemEndOfLine.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view restOfEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    // The trailer was cut to the length of type plus dashes, so these two tests together demand
    // exactly that text: BEGIN and END must name the same type.
    if (!trailer.starts_with(typeLine) || !trailer.ends_with(kPemEndOfLine)) continue;
    if (!getLine(restOfEndLine).first.empty()) continue;

    auto bytes = base64Decode(removeBlanks(rest.substr(0, endIndex)));
    if (!bytes) continue;
    // One less than the marker's length lands on the END line in both cases above, so getLine
    // skips just that line. The returned view points into `data`, which must outlive it.
    auto after = getLine(rest.substr(endIndex + kPemEnd.size() - 1)).second;
    return std::pair{PemBlock{std::string(typeLine), std::move(*bytes)}, after};
  }
}

}  // namespace ha
