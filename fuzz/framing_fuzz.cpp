// Requests as the daemon's listeners read them: the same parser settings,
// read buffer bound and Transfer-Encoding rule, over arbitrary bytes cut into
// reads of arbitrary size. Properties: the buffer never holds more than its
// bound; a request either is refused or ends exactly where an independent
// reading of HTTP/1.1 framing says it ends, with the same body, so bytes of a
// body are never taken for the next request. (Beast may wait where that
// reading already ends, e.g. for an unclosed quote in an extension; the read
// buffer bound and the time limits end such waits.)
//
// Input: byte 0 chooses the read size (low 7 bits) and, with its high bit,
// repeats the last byte some 20-40 KiB times, so that lines longer than the
// bound are reached although fuzz inputs are short.
// Before any Boost header: one known assertion of Beast 1.81 is answered below.
#define BOOST_ENABLE_ASSERT_HANDLER
#include <boost/assert.hpp>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ha/framing.h"

// Beast 1.81 asserts `n >= 5` when a body holding only the last chunk
// ("0\r\n") grows by a single byte before its end; the code after the check
// stays within the buffer, and release builds (NDEBUG) skip it. Every other
// assertion is a finding.
namespace boost {
void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(function, "parse_chunk_header")) return;
  std::fprintf(stderr, "%s:%ld: %s: assertion failed: %s\n", file, line, function, expr);
  std::abort();
}
void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: assertion failed: %s (%s)\n", file, line, function, expr, msg);
  std::abort();
}
}  // namespace boost

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

constexpr std::size_t kMaxBody = 1 << 20;  // bounds the time one input takes

enum class Stop { done, needMore, failed, overflow };

// Feeds `input` from `at` into the parser through `buf` the way Beast's read
// operations do: parse what is buffered, read more only when the parser asks,
// and overflow when it asks while the buffer is full.
template <class Parser, class Done>
Stop feed(Parser& parser, Done done, std::string_view input, std::size_t& at, std::size_t step,
          beast::flat_buffer& buf, std::size_t& consumed) {
  for (;;) {
    FUZZ_CHECK(buf.size() <= ha::framing::kMaxPendingBytes, "%zu bytes buffered", buf.size());
    if (done(parser)) return Stop::done;
    if (buf.size() > 0) {
      boost::system::error_code ec;
      std::size_t n = parser.put(buf.data(), ec);
      buf.consume(n);
      consumed += n;
      if (ec && ec != bhttp::error::need_more) return Stop::failed;
      if (!ec) continue;
    }
    if (at == input.size()) return Stop::needMore;
    std::size_t room = buf.max_size() - buf.size();
    if (room == 0) return Stop::overflow;
    std::size_t n = std::min({step, room, input.size() - at});
    auto space = buf.prepare(n);
    std::copy_n(input.data() + at, n, static_cast<char*>(space.data()));
    buf.commit(n);
    at += n;
  }
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether the header block (up to its empty line) has a field of this name.
bool hasField(std::string_view header, std::string_view name) {
  for (std::size_t at = header.find("\r\n"); at != std::string_view::npos; at = header.find("\r\n", at + 2)) {
    auto line = header.substr(at + 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && equalsNoCase(line.substr(0, colon), name)) return true;
  }
  return false;
}

struct Framed {
  std::size_t end;  // offset just past the message
  std::string body;
};

// Chunked decoding written from the grammar, not from Beast: chunk-size, an
// extension up to the line end, data and CRLF; after the last chunk, trailer
// lines up to an empty one. nullopt where the input ends first or breaks it.
std::optional<Framed> decodeChunked(std::string_view in, std::size_t at) {
  Framed out;
  for (;;) {
    auto eol = in.find("\r\n", at);
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = 0, digits = 0;
    for (; at + digits < eol && std::isxdigit(static_cast<unsigned char>(in[at + digits])); ++digits) {
      if (size > (std::size_t{1} << 40)) return std::nullopt;
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(in[at + digits])));
      size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (digits == 0) return std::nullopt;
    at = eol + 2;
    if (size == 0) break;
    if (in.size() - at < size + 2 || in.substr(at + size, 2) != "\r\n") return std::nullopt;
    out.body.append(in.substr(at, size));
    at += size + 2;
  }
  if (in.substr(at, 2) == "\r\n") {
    out.end = at + 2;
    return out;
  }
  auto blank = in.find("\r\n\r\n", at);
  if (blank == std::string_view::npos) return std::nullopt;
  out.end = blank + 4;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t step = (data[0] & 0x7f) + 1;
  std::string input(fuzz::bytes(data + 1, size - 1));
  if (data[0] & 0x80) input.append(20000 + 20 * static_cast<std::size_t>(data[size - 1]), input.back());

  beast::flat_buffer buf(ha::framing::kMaxPendingBytes);
  std::size_t at = 0, consumed = 0;
  bhttp::request_parser<bhttp::empty_body> header;
  header.header_limit(ha::framing::kMaxHeaderBytes);
  header.body_limit(boost::none);
  header.eager(false);
  auto headerDone = [](const auto& p) { return p.is_header_done(); };
  if (feed(header, headerDone, input, at, step, buf, consumed) != Stop::done) return 0;

  // The header ends at the first empty line: nothing in it can hide another.
  std::size_t headerEnd = input.find("\r\n\r\n");
  FUZZ_CHECK(headerEnd != std::string::npos && headerEnd + 4 == consumed, "header of %zu bytes, first blank at %zu",
             consumed, headerEnd);
  std::string_view head(input.data(), headerEnd + 2);

  // The daemon's rule, as http.cpp applies it.
  const auto& req = header.get();
  std::vector<std::string_view> values;
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) values.emplace_back(it->value());
  auto coding = ha::framing::transferCoding(values, req.version());
  bool refused = coding == ha::framing::Coding::unframeable || coding == ha::framing::Coding::unsupported ||
                 (coding == ha::framing::Coding::chunked && !header.chunked());
  if (refused) return 0;
  FUZZ_CHECK(!hasField(head, "transfer-encoding") || header.chunked(), "Transfer-Encoding accepted, yet not chunked");

  std::optional<Framed> want;
  if (header.chunked()) {
    FUZZ_CHECK(!header.content_length(), "chunked beside Content-Length");
    want = decodeChunked(input, consumed);
  } else {
    std::size_t length = header.content_length().value_or(0);
    if (length > kMaxBody) return 0;
    if (input.size() - consumed >= length) want = Framed{consumed + static_cast<std::size_t>(length), input.substr(consumed, length)};
  }
  if (want && want->body.size() > kMaxBody) return 0;

  bhttp::request_parser<bhttp::string_body> body(std::move(header));
  Stop stop = feed(body, [](const auto& p) { return p.is_done(); }, input, at, step, buf, consumed);
  FUZZ_CHECK(body.get().body().size() <= input.size(), "body larger than the input");
  if (stop == Stop::done) {
    FUZZ_CHECK(want.has_value(), "parser found an end where the grammar finds none");
    FUZZ_CHECK(consumed == want->end, "message ends at %zu, the grammar says %zu", consumed, want->end);
    FUZZ_CHECK(body.get().body() == want->body, "bodies differ (%zu vs %zu bytes)", body.get().body().size(),
               want->body.size());
  } else if (stop == Stop::overflow) {
    // Body bytes never wait: only a chunk line or the trailer section can fill the buffer.
    FUZZ_CHECK(body.chunked(), "a Content-Length body filled the read buffer");
  }
  return 0;
}
