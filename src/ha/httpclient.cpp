/*
 * Sends one HTTP/1.1 request over a new TLS or Unix-socket connection and returns status and body
 * while the caller waits. The two public entry points turn the limits into a Budget, drive tlsRun
 * or unixRun through runBlocking, and put method and URL in front of an error. Both coroutines
 * connect and then share exchange(), which writes the request, reads past interim headers and
 * collects a bounded body. Expiry times live on the lowest stream layer and stay in force until
 * replaced, so a new phase must set its own before its first wait.
 */
#include "ha/httpclient.h"

#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "ha/address.h"
#include "ha/framing.h"

namespace ha::httpclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// With this token a failed operation yields its error code as a tuple element instead of throwing,
// which is why the awaits below unpack [ec, ...] and test ec themselves.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Read granularity of reply bodies; the total stays under kMaxReplyBytes.
constexpr std::size_t kReadChunk = 16384;
// runBlocking reports this when a coroutine ended in an exception and so left no Result behind.
constexpr std::string_view kBroken = "internal error in HTTP client";

using TcpStream = beast::tcp_stream;
using UnixStream = beast::basic_stream<asio::local::stream_protocol>;
using TlsStream = asio::ssl::stream<TcpStream>;

// The times one exchange may take: the overall limit and the caller's deadline
// bound every phase; each phase may add a shorter limit of its own.
struct Budget {
  Deadline caller;
  Deadline overall;

  // Without a limit of its own a phase ends with the overall limit; with one, at the earlier of
  // the two. With 3 s left overall and a 5 s header limit, the phase ends in 3 s. The own limit
  // counts from this call, so call it when the phase begins.
  Deadline phase(std::optional<Clock::duration> own) const {
    Deadline d = overall;
    if (own) {
      Deadline mine = deadlineAfter(*own);
      if (mine < d) d = mine;
    }
    return d;
  }
  // Words for a timed-out phase: whose limit ran out.
  std::string timeout(Deadline phaseEnd, std::string_view phaseWords) const {
    // phase() may hand back the very value held in `overall`, so equality shows which limit was
    // the binding one. The caller's deadline is tested first because it may coincide with the
    // overall end, and then the text must name the deadline.
    if (phaseEnd >= caller) return "deadline exceeded";
    if (phaseEnd >= overall) return "timeout exceeded while " + std::string(phaseWords);
    return "timeout " + std::string(phaseWords);
  }
};

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// TLS alerts from the far side read like "remote error: tls: unknown ca", the
// way an operator recognises them; other TLS errors keep OpenSSL's reason.
std::string tlsReasonText(unsigned long code) {
  // OpenSSL returns null for a code it has no reason text for.
  const char* reason = ERR_reason_error_string(code);
  std::string text = reason ? reason : "unknown TLS error";
  // "tlsv1 alert unknown ca" has "alert " at index 6, so the text from index 12 on, "unknown ca",
  // is kept. A reason with such a prefix but no "alert " falls through to the plain form.
  if (text.starts_with("tlsv") || text.starts_with("sslv")) {
    if (auto at = text.find("alert "); at != std::string::npos) return "remote error: tls: " + text.substr(at + 6);
  }
  return "tls: " + text;
}

std::string errorText(const error_code& ec) {
  // TLS codes are picked out by category first, since their values are packed OpenSSL codes and
  // mean nothing as errno numbers.
  if (ec.category() == asio::error::get_ssl_category()) return tlsReasonText(static_cast<unsigned long>(ec.value()));
  if (ec == asio::ssl::error::stream_truncated) return "tls: connection closed without close_notify";
  // A close between messages and one in the middle of a message get the same words: either way no
  // complete reply came.
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message)
    return "connection closed before a complete reply";
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return systemMessage(ec.value());
  return lowerFirst(ec.message());
}

// Moves the body out of `outgoing`, so a Request can be sent once. Its method and URL stay intact,
// because prefixed() reads them after the run.
http::request<http::string_body> buildRequest(Request& outgoing) {
  http::verb verb = http::string_to_verb(outgoing.method);
  http::request<http::string_body> req{verb, outgoing.target, 11};
  req.set(http::field::host, outgoing.host);
  if (!outgoing.contentType.empty()) req.set(http::field::content_type, outgoing.contentType);
  // A POST with an empty body still goes through prepare_payload, which gives it "Content-Length:
  // 0"; a GET without a body gets no length field.
  if (verb == http::verb::post || !outgoing.body.empty()) {
    req.body() = std::move(outgoing.body);
    req.prepare_payload();
  }
  return req;
}

using ReplyParser = http::response_parser<http::buffer_body>;

void prepareParser(std::optional<ReplyParser>& parser) {
  // A Beast parser takes a single message, so each interim reply needs a new one, and the limits
  // must be set again after every emplace().
  parser.emplace();
  parser->header_limit(framing::kMaxHeaderBytes);
  parser->body_limit(boost::none);  // the body loop bounds what is kept
}

// A reply whose body cannot be delimited, or is coded in a way nothing here
// decodes, is not a reply: its bytes would be taken for something they are not.
Result<void> checkFraming(const ReplyParser& parser) {
  const auto& res = parser.get();
  std::vector<std::string_view> values;
  auto [first, last] = res.equal_range(http::field::transfer_encoding);
  // The codings may be spread over several header fields, so they are gathered in order and judged
  // together.
  for (auto it = first; it != last; ++it) values.emplace_back(it->value());
  auto coding = framing::transferCoding(values, res.version());
  // "chunked" passes only if the parser reached the same verdict, as it is the parser that will
  // cut the body into pieces.
  if (coding == framing::Coding::none || (coding == framing::Coding::chunked && parser.chunked()))
    return Result<void>{};
  std::string quoted;
  for (auto v : values) quoted += (quoted.empty() ? "" : ", ") + std::string(v);
  quoted = "\"" + quoted + "\"";
  if (coding == framing::Coding::unsupported) return fail("reply has unsupported transfer coding " + quoted);
  return fail("reply cannot be framed: transfer coding " + quoted);
}

// Reads header after header until the final one: interim (1xx) replies only
// announce that the real one follows.
template <class Stream>
asio::awaitable<Result<void>> readFinalHeader(Stream& stream, beast::flat_buffer& buffer,
                                              std::optional<ReplyParser>& parser, const Budget& budget,
                                              Deadline headerEnd) {
  for (;;) {
    prepareParser(parser);
    // Bytes read beyond a header stay in `buffer` for the next read. `headerEnd` is not renewed
    // per round, so a run of interim replies shares one time limit.
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, kTuple); ec) {
      Error lost(ec == beast::error::timeout ? budget.timeout(headerEnd, "awaiting response headers") : errorText(ec));
      // The request was written in full by now, so this failure carries AnswerLost. The refusals
      // below go without it, because there an answer did arrive.
      co_return fail(std::move(lost.attach(AnswerLost{})));
    }
    unsigned status = parser->get().result_int();
    // 204 / 100 is 2 and ends the loop; 100 / 100 is 1 and goes round again.
    if (status / 100 != 1) co_return checkFraming(*parser);
    // We never ask to switch protocols; what follows would not be HTTP.
    if (status == 101) co_return fail("unexpected reply HTTP 101");
  }
}

// Writes the request, then reads the header within the header limit and at
// most kMaxReplyBytes of the body; a failure while reading the body ends the
// read and keeps what arrived, unless the body's framing breaks its bounds.
template <class Stream, class Lowest>
asio::awaitable<Result<Reply>> exchange(Stream& stream, Lowest& lowest, Request& outgoing, const Limits& limits,
                                        const Budget& budget) {
  auto req = buildRequest(outgoing);
  Deadline writeEnd = budget.phase(std::nullopt);
  // The expiry is set on `lowest` because the TLS layer has no timer of its own; for a Unix socket
  // `lowest` and `stream` are the same object.
  lowest.expires_at(writeEnd);
  if (auto [ec, n] = co_await http::async_write(stream, req, kTuple); ec) {
    co_return fail(ec == beast::error::timeout ? budget.timeout(writeEnd, "writing the request") : errorText(ec));
  }

  // The cap limits how much unparsed input may pile up; a read that needs more room fails with
  // buffer_overflow.
  beast::flat_buffer buffer(framing::kMaxPendingBytes);
  std::optional<ReplyParser> parser;
  Deadline headerEnd = budget.phase(limits.header);
  lowest.expires_at(headerEnd);
  if (auto header = co_await readFinalHeader(stream, buffer, parser, budget, headerEnd); !header)
    co_return fail(header.error());

  Reply reply;
  reply.status = parser->get().result_int();
  lowest.expires_at(budget.phase(std::nullopt));
  std::array<char, kReadChunk> chunk;
  while (!parser->is_done() && reply.body.size() < kMaxReplyBytes) {
    // Reads may come up short, so the room left under kMaxReplyBytes can be less than a chunk on
    // the last round; asking for more would overshoot the cap.
    std::size_t want = std::min(chunk.size(), kMaxReplyBytes - reply.body.size());
    parser->get().body().data = chunk.data();
    parser->get().body().size = want;
    auto [ec, n] = co_await http::async_read(stream, buffer, *parser, kTuple);
    // The parser lowers body().size to the space it left unused: 16384 offered with 384 left means
    // 16000 bytes arrived. The append comes before the error tests so that bytes delivered along
    // with an error are kept.
    reply.body.append(chunk.data(), want - parser->get().body().size);
    if (ec == http::error::buffer_overflow) co_return fail(std::string(framing::kChunkLineTooLong));
    // need_buffer says that the chunk is full, not that reading failed. Other errors end the body
    // here and the reply is still returned with its status.
    if (ec && ec != http::error::need_buffer) break;
  }
  co_return reply;
}

template <class Stream>
asio::awaitable<Result<void>> connect(Stream& stream, const typename Stream::endpoint_type& ep,
                                      std::string_view what, const Limits& limits, const Budget& budget) {
  Deadline end = budget.phase(limits.connect);
  stream.expires_at(end);
  auto [ec] = co_await stream.async_connect(ep, kTuple);
  if (ec) co_return fail(std::string(what) + ": " + (ec == beast::error::timeout ? budget.timeout(end, "connecting") : errorText(ec)));
  co_return Result<void>{};
}

// Numeric hosts need no lookup; names go through the resolver, bounded like a connect.
asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve(const std::string& host, const std::string& port,
                                                         const Limits& limits, const Budget& budget) {
  auto ex = co_await asio::this_coro::executor;
  auto number = portNumber(port);
  if (!number) co_return fail("invalid port \"" + port + "\"");
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return asio::ip::tcp::endpoint(addr, *number);

  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex);
  Deadline end = budget.phase(limits.connect);
  timer.expires_at(end);
  // Cancelling the resolver makes the lookup finish with an abort error; this flag lets that be
  // reported as a time-out instead.
  bool timedOut = false;
  timer.async_wait([&](error_code e) {
    if (!e) {
      timedOut = true;
      resolver.cancel();
    }
  });
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  timer.cancel();
  if (timedOut) co_return fail("lookup " + host + ": " + budget.timeout(end, "resolving"));
  if (rec) co_return fail("lookup " + host + ": " + lowerFirst(rec.message()));
  if (results.empty()) co_return fail("lookup " + host + ": no such host");
  co_return results.begin()->endpoint();
}

asio::awaitable<Result<Reply>> tlsRun(asio::ssl::context& sslctx, std::string serverName, const std::string& host,
                                      const std::string& port, Request& outgoing, const Limits& limits,
                                      const Budget& budget) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = co_await resolve(host, port, limits, budget);
  if (!ep) co_return fail(ep.error());
  TlsStream stream(ex, sslctx);
  // Must come before the handshake, which sends the server name and checks the certificate.
  if (auto st = tls::prepareClientConnection(stream.native_handle(), serverName); !st) co_return fail(st.error());
  auto& lowest = beast::get_lowest_layer(stream);
  if (auto c = co_await connect(lowest, *ep, "connect " + joinHostPort(host, port), limits, budget); !c)
    co_return fail(c.error());
  // TLS puts the request head and body in separate records; without this the
  // second waits for the peer's delayed acknowledgement.
  error_code ignoredOption;
  lowest.socket().set_option(asio::ip::tcp::no_delay(true), ignoredOption);

  Deadline end = budget.phase(std::nullopt);
  lowest.expires_at(end);
  if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple); ec) {
    if (ec == beast::error::timeout) co_return fail(budget.timeout(end, "performing the TLS handshake"));
    // The TLS handle goes along with the plain error text so that a refused certificate can be put
    // into words.
    co_return fail(tls::handshakeFailure(stream.native_handle(), errorText(ec)));
  }
  auto reply = co_await exchange(stream, lowest, outgoing, limits, budget);
  error_code ignored;
  // The connection served its one exchange, so the socket is closed directly, without a TLS
  // shutdown round trip.
  lowest.socket().close(ignored);
  co_return reply;
}

asio::awaitable<Result<Reply>> unixRun(const std::string& socketPath, Request& outgoing, const Limits& limits,
                                       const Budget& budget) {
  auto ex = co_await asio::this_coro::executor;
  UnixStream stream(ex);
  if (auto c = co_await connect(stream, asio::local::stream_protocol::endpoint(socketPath),
                                "connect unix " + socketPath, limits, budget);
      !c)
    co_return fail(c.error());
  auto reply = co_await exchange(stream, stream, outgoing, limits, budget);
  error_code ignored;
  stream.socket().close(ignored);
  co_return reply;
}

Result<Reply> prefixed(std::string_view method, const std::string& url, Result<Reply> r) {
  if (r) return r;
  return fail(Error::wrap(std::string(method) + " " + url + ": ", std::move(r.error())));
}

}  // namespace

// An absent list and an empty one both give an empty text; the separator goes between items, so
// one item comes out unchanged.
std::string joined(const std::optional<std::vector<std::string>>& items, std::string_view separator) {
  std::string out;
  if (!items) return out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += separator;
    out += (*items)[i];
  }
  return out;
}

Result<Reply> tlsExchange(tls::Context ctx, std::string serverName, const std::string& host, const std::string& port,
                          Request req, const Limits& limits, Deadline deadline) {
  // asio's context takes ownership of the handle and frees it.
  asio::ssl::context sslctx(ctx.release());
  // `overall` already takes the caller's deadline into account, which is why phase() compares
  // against `overall` alone.
  Budget budget{deadline, boundedBy(deadline, limits.overall)};
  // The coroutine holds references to `req` and `budget`; they stay valid because runBlocking
  // returns only after its event loop has run out of work.
  return prefixed(req.method, req.url,
                  runBlocking(tlsRun(sslctx, std::move(serverName), host, port, req, limits, budget), kBroken));
}

Result<Reply> unixExchange(const std::string& socketPath, Request req, const Limits& limits, Deadline deadline) {
  Budget budget{deadline, boundedBy(deadline, limits.overall)};
  return prefixed(req.method, req.url, runBlocking(unixRun(socketPath, req, limits, budget), kBroken));
}

}  // namespace ha::httpclient
