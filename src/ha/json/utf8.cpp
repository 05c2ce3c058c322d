/*
 * Writes code points as UTF-8 bytes and renders characters and texts for error messages, where
 * bytes that cannot be shown become \x escapes through one shared helper.
 */
#include "ha/json/utf8.h"

#include "ha/hex.h"

namespace ha::json {

// The caller provides room for up to kMaxUtf8Length bytes, and no terminator is written. U+20AC
// takes the three-byte branch: 0xE0 | 0x02, 0x80 | 0x02, 0x80 | 0x2C, which gives E2 82 AC.
char* putUtf8(char* out, std::uint32_t r) {
  if (r < 0x80) {
    *out++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *out++ = static_cast<char>(0xC0 | (r >> 6));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (r >> 12));
    *out++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (r >> 18));
    *out++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

namespace {

void appendByteEscape(std::string& out, unsigned char c) {
  char digits[2];
  putHexByte(digits, c);
  out += "\\x";
  out.append(digits, 2);
}

}  // namespace

std::string quoteChar(char ch) {
  unsigned c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  std::string out = "'";
  if (c >= 0x20 && c < 0x7F) {
    out += ch;
  } else {
    appendByteEscape(out, static_cast<unsigned char>(c));
  }
  out += '\'';
  return out;
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned c = static_cast<unsigned char>(s[i]);
    std::size_t len = utf8Length(s, i);
    // A valid multi-byte sequence is kept whole. An invalid byte has length 0 and goes to the
    // switch, which escapes it alone and moves on by one, so a broken sequence shows byte by byte.
    if (c >= 0x80 && len > 1) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          appendByteEscape(out, static_cast<unsigned char>(c));
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace ha::json
