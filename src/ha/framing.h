// HTTP/1.1 message framing shared by the daemon's listeners and the clients:
// which Transfer-Encoding a message may carry, and how much input may wait for
// a line to end. No Beast here, so the rules can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ha::framing {

// A request header beyond this is refused (431); a reply header beyond it fails the call.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;

// Input held while a line is incomplete: a header, a chunk-size line with its
// extensions, the whole trailer section. Body bytes never wait, so this bounds
// the read buffer itself. Above kMaxHeaderBytes so that an oversized header
// is still told apart as one (431).
inline constexpr std::size_t kMaxPendingBytes = 16 * 1024;

inline constexpr std::string_view kChunkLineTooLong = "chunk line or trailer too long";

enum class Coding {
  none,         // no Transfer-Encoding: Content-Length frames the body, or there is none
  chunked,      // exactly "chunked"
  unframeable,  // where the body ends cannot be known (final coding not chunked, HTTP/1.0, ...)
  unsupported,  // chunked last, but another coding before it that nothing here decodes
};

// `values`: every Transfer-Encoding field line of one message, in order.
Coding transferCoding(std::span<const std::string_view> values, unsigned version);

}  // namespace ha::framing
