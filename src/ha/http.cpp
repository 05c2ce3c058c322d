#include "ha/http.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "ha/address.h"
#include "ha/framing.h"
#include "ha/fs.h"
#include "ha/readpacing.h"
#include "ha/tls.h"

namespace ha::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;
using boost::system::error_code;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 4096;
// The most one read asks for; the buffer's own bound usually comes first.
constexpr std::size_t kMaxReadBytes = 64 * 1024;
constexpr std::string_view kReadTimeout = "i/o timeout";
// After an answer that closes the connection with the request not all read,
// what the client still sends is dropped for this long and this much at most,
// and only while it keeps arriving.
constexpr Clock::duration kDrainTime = std::chrono::seconds(1);
constexpr Clock::duration kDrainPause = std::chrono::milliseconds(200);
constexpr std::size_t kDrainBytes = 256 * 1024;
// A connection keeps the buffer its answers are put together in up to this
// size, so that small answers need no allocation of their own.
constexpr std::size_t kKeptAnswerBytes = 16 * 1024;
// Likewise the buffer requests are read into, while the connection idles.
constexpr std::size_t kKeptReadBytes = 1024;
// What a connection reads from its socket when it becomes readable: a small
// request whole; anything longer is read on directly into where it goes.
constexpr std::size_t kReadAheadBytes = 512;

std::string readErrorText(const error_code& ec) {
  if (ec == beast::error::timeout) return std::string(kReadTimeout);
  // The read buffer is full only while a line waits for its end.
  if (ec == bhttp::error::buffer_overflow) return "http: " + std::string(framing::kChunkLineTooLong);
  if (ec == asio::error::eof || ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream)
    return "unexpected EOF";
  return ec.message();
}

// A request the client finished sending but that cannot be parsed; not a
// closed connection or a time-out, which get no answer.
bool malformedRequest(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

struct IoResult {
  error_code ec;
  std::size_t bytes = 0;
};

// What the serving task and the shutdown share about one connection, and the
// one deadline of the phase it is in (waiting for a request, reading its
// header, its body, writing the answer). The phase only moves the deadline;
// the timer is armed when a wait would outlast where it stands, and moved on
// when it fires early, so that a kept-alive request that never waits within a
// phase arms nothing.
class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  explicit ConnState(const asio::any_io_executor& ex) : timer_(ex) {}

  asio::cancellation_signal cancel;
  std::function<void()> close;      // set while the connection's task runs
  std::function<void()> interrupt;  // ends the socket's waits; set while the socket exists
  bool idle = false;                // waiting for the next request of a kept-alive connection
  bool closing = false;             // no further request after the current one
  bool held = false;                // the current request is not cut at the end of the grace
  // The watch on a client that may leave while its handler waits: a wait
  // whose generation is no longer current belongs to an answered request.
  std::uint64_t watchGeneration = 0;
  bool clientLeft = false;

  void limitTo(Clock::time_point deadline) { deadline_ = deadline; }
  bool expired() const { return Clock::now() >= deadline_; }

  // False when the phase's time is already up.
  bool beginWait() {
    if (Clock::now() >= deadline_) return false;
    waiting_ = true;
    if (armedAt_ > deadline_) arm(deadline_);
    return true;
  }

  // The wait's outcome, a time-out when the deadline is what ended it.
  error_code endWait(error_code ec) {
    waiting_ = false;
    if (ec == asio::error::operation_aborted && Clock::now() >= deadline_) return beast::error::timeout;
    return ec;
  }

  void stopTimer() {
    armedAt_ = Clock::time_point::max();
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point at) {
    armedAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->onTimer();
    });
  }

  void onTimer() {
    armedAt_ = Clock::time_point::max();
    if (!waiting_) return;
    if (Clock::now() < deadline_) {
      arm(deadline_);
    } else if (interrupt) {
      interrupt();
    }
  }

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedAt_ = Clock::time_point::max();
  bool waiting_ = false;
};

// A connection's socket, read and written without blocking. When it becomes
// readable the event loop reads a little ahead; when that fills the buffer,
// the socket may hold more and is read directly into where the bytes go,
// until it runs dry.
template <class Socket>
class SocketTransport final : public tls::Transport {
 public:
  SocketTransport(Socket socket, ConnState& conn) : socket_(std::move(socket)), conn_(conn) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    conn_.interrupt = [this] {
      error_code ec;
      socket_.cancel(ec);
    };
  }
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;
  ~SocketTransport() { conn_.interrupt = nullptr; }

  Socket& socket() { return socket_; }
  ConnState& conn() { return conn_; }
  bool buffered() const { return begin_ < end_; }
  // Whether a read can go on without waiting for the socket.
  bool readable() const { return begin_ < end_ || moreOnSocket_ || ended_; }
  bool ended() const { return ended_ && begin_ == end_; }
  int failure() const { return failure_; }
  error_code failureCode() const { return error_code(failure_, boost::system::system_category()); }

  std::ptrdiff_t readSome(char* out, std::size_t size) override {
    if (begin_ < end_) {
      std::size_t n = std::min(size, end_ - begin_);
      std::memcpy(out, ahead_.data() + begin_, n);
      begin_ += n;
      return static_cast<std::ptrdiff_t>(n);
    }
    if (ended_) return 0;
    if (!moreOnSocket_) return kWouldBlock;
    ssize_t n = ::recv(socket_.native_handle(), out, size, 0);
    if (n > 0) {
      moreOnSocket_ = static_cast<std::size_t>(n) == size;
      return n;
    }
    moreOnSocket_ = false;
    if (n == 0) {
      ended_ = true;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kWouldBlock;
    failure_ = errno;
    return kFailed;
  }

  std::ptrdiff_t writeSome(const char* in, std::size_t size) override {
    ssize_t n = ::send(socket_.native_handle(), in, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kWouldBlock;
    failure_ = errno;
    return kFailed;
  }

  // Waits until the socket is readable and reads ahead what it holds; the
  // end of the stream is kept (ended) as well as reported.
  asio::awaitable<error_code> fill() {
    auto [ec, n] = co_await receive(asio::buffer(ahead_));
    co_return settleFill(ec, n);
  }

  // fill() for the next request of a kept-alive connection, letting the
  // loop's other ready work run first when `pacing` says so.
  asio::awaitable<error_code> fillInTurn(ReadPacing& pacing) {
    if (!pacing.waitTurn()) co_return co_await fill();
    if (!conn_.beginWait()) co_return beast::error::timeout;
    auto [ec, n] = co_await asio::async_initiate<decltype(use), void(error_code, std::size_t)>(
        [this, &pacing](auto handler) {
          asio::post(socket_.get_executor(), [this, &pacing, handler = std::move(handler)]() mutable {
            readAfterTurn(pacing, std::move(handler));
          });
        },
        use);
    co_return settleFill(conn_.endWait(ec), n);
  }

  // One read of the raw socket within the phase's deadline.
  asio::awaitable<IoResult> receive(asio::mutable_buffer into) {
    if (!conn_.beginWait()) co_return IoResult{beast::error::timeout, 0};
    auto [ec, n] = co_await socket_.async_read_some(into, use);
    co_return IoResult{conn_.endWait(ec), n};
  }

  asio::awaitable<error_code> writable() {
    if (!conn_.beginWait()) co_return beast::error::timeout;
    auto [ec] = co_await socket_.async_wait(Socket::wait_write, use);
    co_return conn_.endWait(ec);
  }

 private:
  error_code settleFill(error_code ec, std::size_t n) {
    begin_ = 0;
    end_ = n;
    moreOnSocket_ = n == ahead_.size();
    if (ec == asio::error::eof) ended_ = true;
    return ec;
  }

  // The read once the turn is over. A close or a deadline that came while
  // the turn was waited for found no wait on the socket to end.
  template <class Handler>
  void readAfterTurn(ReadPacing& pacing, Handler handler) {
    if (!socket_.is_open() || conn_.expired()) return std::move(handler)(asio::error::operation_aborted, 0);
    ssize_t n = ::recv(socket_.native_handle(), ahead_.data(), ahead_.size(), 0);
    if (n > 0) {
      pacing.paid();
      return std::move(handler)(error_code{}, static_cast<std::size_t>(n));
    }
    if (n == 0) return std::move(handler)(asio::error::eof, 0);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return std::move(handler)(error_code(errno, boost::system::system_category()), 0);
    pacing.wasted();
    socket_.async_read_some(asio::buffer(ahead_), std::move(handler));
  }

  Socket socket_;
  ConnState& conn_;
  std::array<char, kReadAheadBytes> ahead_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool moreOnSocket_ = false;
  bool ended_ = false;
  int failure_ = 0;
};

// The Unix socket's stream: plain bytes.
template <class Socket>
class PlainStream {
 public:
  PlainStream(Socket socket, ConnState& conn) : transport_(std::move(socket), conn) {}

  Socket& socket() { return transport_.socket(); }
  SocketTransport<Socket>& transport() { return transport_; }
  bool inputPending() const { return transport_.buffered(); }

  asio::awaitable<error_code> awaitInput(ReadPacing& pacing) {
    if (!transport_.readable())
      if (auto ec = co_await transport_.fillInTurn(pacing); ec && ec != asio::error::eof) co_return ec;
    while (!transport_.readable())
      if (auto ec = co_await transport_.fill(); ec && ec != asio::error::eof) co_return ec;
    co_return error_code{};
  }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer into) {
    for (;;) {
      auto n = transport_.readSome(static_cast<char*>(into.data()), into.size());
      if (n > 0) co_return IoResult{{}, static_cast<std::size_t>(n)};
      if (n == 0) co_return IoResult{asio::error::eof, 0};
      if (n == tls::Transport::kFailed) co_return IoResult{transport_.failureCode(), 0};
      if (auto ec = co_await transport_.fill(); ec && ec != asio::error::eof) co_return IoResult{ec, 0};
    }
  }

  asio::awaitable<error_code> writeAll(asio::const_buffer from) {
    const char* at = static_cast<const char*>(from.data());
    std::size_t left = from.size();
    while (left > 0) {
      auto n = transport_.writeSome(at, left);
      if (n == tls::Transport::kFailed) co_return transport_.failureCode();
      if (n == tls::Transport::kWouldBlock) {
        if (auto ec = co_await transport_.writable()) co_return ec;
        continue;
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    co_return error_code{};
  }

 private:
  SocketTransport<Socket> transport_;
};

// The peer listener's stream: TLS straight on the socket.
class TlsStream {
 public:
  TlsStream(tcp::socket socket, ConnState& conn, ssl_ctx_st* context)
      : transport_(std::move(socket), conn), context_(context) {}

  tcp::socket& socket() { return transport_.socket(); }
  SocketTransport<tcp::socket>& transport() { return transport_; }
  const ssl_st* native() const { return session_ ? session_->native() : nullptr; }
  bool inputPending() const { return transport_.buffered() || (session_ && session_->pending()); }

  asio::awaitable<error_code> handshake() {
    auto session = tls::Session::over(context_, transport_);
    if (!session) co_return make_error_code(boost::system::errc::not_enough_memory);
    session_.emplace(std::move(*session));
    for (;;) {
      auto step = session_->handshake();
      if (step.state == tls::Session::State::done) co_return error_code{};
      if (auto ec = co_await follow(step)) co_return ec;
    }
  }

  asio::awaitable<error_code> awaitInput(ReadPacing& pacing) {
    if (!session_->pending() && !transport_.readable())
      if (auto ec = co_await transport_.fillInTurn(pacing); ec && ec != asio::error::eof) co_return ec;
    while (!session_->pending() && !transport_.readable())
      if (auto ec = co_await transport_.fill(); ec && ec != asio::error::eof) co_return ec;
    co_return error_code{};
  }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer into) {
    for (;;) {
      auto step = session_->read(static_cast<char*>(into.data()), into.size());
      if (step.state == tls::Session::State::done) co_return IoResult{{}, step.bytes};
      if (auto ec = co_await follow(step)) co_return IoResult{ec, 0};
    }
  }

  asio::awaitable<error_code> writeAll(asio::const_buffer from) {
    const char* at = static_cast<const char*>(from.data());
    std::size_t left = from.size();
    while (left > 0) {
      auto step = session_->write(at, left);
      if (step.state == tls::Session::State::done) {
        at += step.bytes;
        left -= step.bytes;
      } else if (auto ec = co_await follow(step)) {
        co_return ec;
      }
    }
    co_return error_code{};
  }

 private:
  // Waits for what an unfinished step needs, or turns its failure into the
  // codes (and texts) the transport has always reported.
  asio::awaitable<error_code> follow(const tls::Session::Outcome& step) {
    switch (step.state) {
      case tls::Session::State::wantRead:
        // The end of the stream is the session's to judge on its next step.
        if (auto ec = co_await transport_.fill(); ec && ec != asio::error::eof) co_return ec;
        co_return error_code{};
      case tls::Session::State::wantWrite:
        co_return co_await transport_.writable();
      case tls::Session::State::closed:
        co_return asio::error::eof;
      case tls::Session::State::failed:
        co_return failure(step);
      case tls::Session::State::done:
        break;
    }
    co_return error_code{};
  }

  error_code failure(const tls::Session::Outcome& step) const {
    // The stream ending without the peer's close_notify is a truncation.
    if (transport_.ended()) return session_->peerClosed() ? error_code(asio::error::eof) : error_code(asio::ssl::error::stream_truncated);
    if (transport_.failure() != 0) return transport_.failureCode();
    if (step.sslError != 0) return error_code(static_cast<int>(step.sslError), asio::error::get_ssl_category());
    return asio::ssl::error::unspecified_system_error;
  }

  SocketTransport<tcp::socket> transport_;
  ssl_ctx_st* context_;
  std::optional<tls::Session> session_;
};

// What Beast's read_some does: parse what is buffered; when the parser needs
// more, read once and parse again. The end of the stream completes a message
// that can end there and is otherwise an error.
template <class Stream, class Parser>
asio::awaitable<error_code> readParsed(Stream& stream, beast::flat_buffer& buf, Parser& parser) {
  for (bool parse = buf.size() > 0;; parse = true) {
    if (parse) {
      error_code ec;
      buf.consume(parser.put(buf.data(), ec));
      if (ec != bhttp::error::need_more) co_return ec;
    }
    std::size_t size = beast::read_size(buf, kMaxReadBytes);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    auto [ec, n] = co_await stream.readSome(buf.prepare(size));
    buf.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

template <class Stream, class Parser>
asio::awaitable<error_code> readHeader(Stream& stream, beast::flat_buffer& buf, Parser& parser) {
  while (!parser.is_header_done())
    if (auto ec = co_await readParsed(stream, buf, parser)) co_return ec;
  co_return error_code{};
}

// Reading of one request's body, shared between the loop and the handler.
struct BodyState {
  std::optional<bhttp::request_parser<bhttp::empty_body>> header;
  Clock::time_point deadline;
  bool consumed = false;  // the stream is positioned after the body
  bool fatal = false;     // the stream is in an unknown place: close after answering
};

template <class Stream>
asio::awaitable<Result<std::string>> readBodyOf(Stream& stream, ConnState& conn, beast::flat_buffer& buf,
                                                BodyState& st, std::size_t limit) {
  if (st.consumed || !st.header) co_return fail("http: body already read");
  bhttp::request_parser<bhttp::string_body> parser(std::move(*st.header));
  st.header.reset();
  st.fatal = true;
  if (auto len = parser.content_length(); len && *len > limit) co_return fail(std::string(kBodyTooLarge));

  // A body read that runs out of time is not cut off unanswered like a
  // header: the client is still told why its request failed.
  conn.limitTo(st.deadline);
  const auto& req = parser.get();
  if (req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue") && !parser.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto ec = co_await stream.writeAll(asio::buffer(kContinue.data(), kContinue.size())))
      co_return fail(readErrorText(ec));
  }
  while (!parser.is_done()) {
    // Checked here too: a client that trickles just fast enough completes
    // every single read in time, yet must still stop at the deadline.
    if (Clock::now() >= st.deadline) co_return fail(std::string(kReadTimeout));
    if (auto ec = co_await readParsed(stream, buf, parser)) co_return fail(readErrorText(ec));
    if (parser.get().body().size() > limit) co_return fail(std::string(kBodyTooLarge));
  }
  st.consumed = true;
  st.fatal = false;
  co_return std::move(parser.release().body());
}

// The whole answer in one piece, so that it goes out in as few writes (and
// TLS records) as its size allows; the same bytes a Beast response with these
// fields set in this order would give.
void serialiseAnswer(std::string& wire, const Outgoing& out, unsigned version, bool head, bool keepAlive) {
  using namespace std::string_view_literals;
  std::string_view body = out.bodyText();
  std::array<char, 24> digits;
  auto number = [&digits](std::size_t n) {
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
    return std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
  };
  const char statusLine[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                             static_cast<char>('0' + version % 10), ' '};
  wire.clear();
  wire.append(statusLine, sizeof statusLine);
  wire += number(out.status);
  wire += ' ';
  wire += bhttp::obsolete_reason(static_cast<bhttp::status>(out.status));
  wire += "\r\nContent-Type: "sv;
  wire += out.contentType;
  wire += "\r\n"sv;
  if (out.noStore) wire += "Cache-Control: no-store\r\n"sv;
  if (out.contentType.starts_with("text/plain"sv)) wire += "X-Content-Type-Options: nosniff\r\n"sv;
  if (version >= 11 && !keepAlive) wire += "Connection: close\r\n"sv;
  if (version < 11 && keepAlive) wire += "Connection: keep-alive\r\n"sv;
  wire += "Content-Length: "sv;
  wire += number(body.size());
  wire += "\r\n\r\n"sv;
  if (!head) wire += body;
}

template <class Stream>
asio::awaitable<error_code> writeAnswer(Stream& stream, ConnState& conn, std::string& wire,
                                        Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return beast::error::timeout;
  conn.limitTo(deadline);
  auto ec = co_await stream.writeAll(asio::buffer(wire));
  // A large answer's buffer is not kept for the connection's next requests.
  if (wire.capacity() > kKeptAnswerBytes) std::string().swap(wire);
  co_return ec;
}

// Closing with unread bytes makes the system reset the connection, and a
// reset can discard the answer before the client has read it. So once the
// answer is out, the write side closes first, and the rest of the request
// (beneath any TLS: none of it will be looked at) is drained for a bounded
// time and amount before the caller closes.
template <class Stream>
asio::awaitable<void> drainUnread(Stream& stream) {
  auto& transport = stream.transport();
  error_code ec;
  transport.socket().shutdown(asio::socket_base::shutdown_send, ec);
  auto end = Clock::now() + kDrainTime;
  std::array<char, kReadChunk> sink;
  for (std::size_t drained = 0; drained < kDrainBytes && Clock::now() < end;) {
    transport.conn().limitTo(std::min(end, Clock::now() + kDrainPause));
    auto [rec, n] = co_await transport.receive(asio::buffer(sink));
    if (rec) co_return;
    drained += n;
  }
}

// The answer to a request that cannot be served at all; the connection closes
// after it, since nothing says where the next request would begin.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, bhttp::status status, Clock::duration limit) {
  std::string line = std::to_string(static_cast<unsigned>(status)) + " " + std::string(bhttp::obsolete_reason(status));
  std::string text = "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + line;
  stream.transport().conn().limitTo(Clock::now() + limit);
  if (!co_await stream.writeAll(asio::buffer(text))) co_await drainUnread(stream);
}

// Transfer-Encoding decides where the body ends; a request whose end cannot
// be found must never be followed by another read from the same stream.
std::optional<bhttp::status> framingRefusal(const bhttp::request_parser<bhttp::empty_body>& parser) {
  const auto& req = parser.get();
  std::vector<std::string_view> values;
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) values.emplace_back(it->value());
  switch (framing::transferCoding(values, req.version())) {
    case framing::Coding::none:
      return std::nullopt;
    case framing::Coding::chunked:
      // Beast must have read the same word; if it did not, it frames differently.
      if (parser.chunked()) return std::nullopt;
      return bhttp::status::bad_request;
    case framing::Coding::unframeable:
      return bhttp::status::bad_request;
    case framing::Coding::unsupported:
      return bhttp::status::not_implemented;
  }
  return bhttp::status::bad_request;
}

// Notices a client that goes away (end of stream, reset) while its handler
// waits, and cancels the handler, and any helper it runs, through the
// connection's signal. Bytes that arrive instead (a pipelined request) end
// the watch without being read: the next request starts with them.
template <class Socket>
void awaitDeparture(Socket& socket, std::shared_ptr<ConnState> conn) {
  std::uint64_t generation = conn->watchGeneration;
  socket.async_wait(Socket::wait_read, [&socket, conn = std::move(conn), generation](const error_code& ec) mutable {
    if (ec || conn->watchGeneration != generation) return;
    char c;
    ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      awaitDeparture(socket, std::move(conn));
      return;
    }
    conn->clientLeft = true;
    conn->cancel.emit(asio::cancellation_type::terminal);
  });
}

// One request as its handler sees the connection.
template <class Stream>
class RequestExchange final : public Exchange {
 public:
  RequestExchange(Stream& stream, beast::flat_buffer& buf, BodyState& body, const std::shared_ptr<ConnState>& conn)
      : stream_(stream), buf_(buf), body_(body), conn_(conn), bodyless_(body.header->is_done()) {}
  RequestExchange(const RequestExchange&) = delete;
  RequestExchange& operator=(const RequestExchange&) = delete;
  ~RequestExchange() { stopWatch(); }

  asio::awaitable<Result<std::string>> readBody(std::size_t limit) override {
    auto body = co_await readBodyOf(stream_, *conn_, buf_, body_, limit);
    // Until the body is in, its bytes would look like a pipelined request.
    if (body && watchWanted_) startWatch();
    co_return body;
  }

  void cancelIfClientLeaves() override {
    watchWanted_ = true;
    if (bodyless_ || body_.consumed) startWatch();
  }

  void holdPastGrace() override { conn_->held = true; }

  void stopWatch() {
    if (!watching_) return;
    watching_ = false;
    ++conn_->watchGeneration;
    error_code ignored;
    stream_.socket().cancel(ignored);
  }

  bool bodyDone() const { return bodyless_ || body_.consumed; }

 private:
  void startWatch() {
    // A request that is already read ahead is not a departure either.
    if (watching_ || buf_.size() > 0 || stream_.inputPending()) return;
    watching_ = true;
    awaitDeparture(stream_.socket(), conn_);
  }

  Stream& stream_;
  beast::flat_buffer& buf_;
  BodyState& body_;
  const std::shared_ptr<ConnState>& conn_;
  bool bodyless_;
  bool watchWanted_ = false;
  bool watching_ = false;
};

// The request loop of one connection (after any handshake).
template <class Stream>
asio::awaitable<void> serveRequests(Stream& stream, const std::shared_ptr<ConnState>& connection, const Handler& handler,
                                    const Limits& limits, ReadPacing& pacing) {
  ConnState& conn = *connection;
  beast::flat_buffer buf(framing::kMaxPendingBytes);
  std::string wire;
  for (bool first = true;; first = false) {
    if (!first) {
      if (conn.closing) co_return;
      if (buf.size() == 0) {
        // An idle connection keeps no more than a small read buffer.
        if (buf.capacity() > kKeptReadBytes) buf.shrink_to_fit();
        conn.idle = true;
        conn.limitTo(Clock::now() + limits.idle);
        auto ec = co_await stream.awaitInput(pacing);
        conn.idle = false;
        if (ec || conn.closing) co_return;
      }
    }
    auto start = Clock::now();
    BodyState body;
    body.deadline = start + limits.request;
    body.header.emplace();
    body.header->header_limit(framing::kMaxHeaderBytes);
    body.header->body_limit(boost::none);  // the handler sets the limit that applies to it
    conn.limitTo(std::min(start + limits.header, body.deadline));
    if (auto ec = co_await readHeader(stream, buf, *body.header)) {
      if (ec == bhttp::error::header_limit)
        co_await refuse(stream, bhttp::status::request_header_fields_too_large, limits.header);
      else if (malformedRequest(ec))
        co_await refuse(stream, bhttp::status::bad_request, limits.header);
      co_return;
    }
    if (auto refusal = framingRefusal(*body.header)) {
      co_await refuse(stream, *refusal, limits.header);
      co_return;
    }
    auto writeDeadline = Clock::now() + limits.write;
    const auto& req = body.header->get();
    std::string method(req.method_string());
    std::string target(req.target());
    unsigned version = req.version();
    bool keepAlive = req.keep_alive();

    conn.held = false;
    RequestExchange<Stream> exchange(stream, buf, body, connection);
    Incoming in{method, target, exchange};
    Outgoing out = co_await handler(in);
    exchange.stopWatch();
    // Its handler was cancelled and has unwound: there is no one to answer.
    if (conn.clientLeft) co_return;

    bool bodyDone = exchange.bodyDone();
    bool again = keepAlive && bodyDone && !body.fatal && !conn.closing;
    serialiseAnswer(wire, out, version, method == "HEAD", again);
    auto wec = co_await writeAnswer(stream, conn, wire, writeDeadline);
    if (!wec && (!bodyDone || body.fatal)) co_await drainUnread(stream);
    if (wec || !again) co_return;
  }
}

struct TlsTraits {
  using Acceptor = tcp::acceptor;
  using Stream = TlsStream;
  TlsContextSource contexts;
  TlsRefusalHook onRefused;

  // Held by the connection for its whole life: a reload may replace the
  // source's context meanwhile.
  using Resources = std::shared_ptr<asio::ssl::context>;
  Resources resources() const { return contexts(); }

  Stream makeStream(tcp::socket socket, ConnState& conn, const Resources& tls) const {
    // An answer goes out as more than one TLS record; without this the later
    // ones wait for the client's delayed acknowledgement.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    return Stream(std::move(socket), conn, tls->native_handle());
  }
  static std::string remote(Stream& s) {
    error_code ec;
    auto ep = s.socket().remote_endpoint(ec);
    if (ec) return "unknown";
    return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }
  asio::awaitable<bool> handshake(Stream& s, ConnState& conn, const Limits& limits) const {
    conn.limitTo(Clock::now() + limits.header);
    if (auto ec = co_await s.handshake()) {
      // A refused peer gets no HTTP answer; the operator sees why here.
      Error why = tls::handshakeFailure(s.native(), ec.message());
      std::string client = remote(s);
      std::fprintf(stderr, "http: TLS handshake error from %s: %s\n", client.c_str(), why.text().c_str());
      if (onRefused && tls::spokeTls(s.native()))
        onRefused(TlsRefusal{std::move(client), std::move(why), tls::presentedFingerprint(s.native())});
      // The alert that says why must reach the client before the close: the
      // rest of its flight (and a request sent right behind it) is drained
      // first, or the close resets the connection and discards the alert.
      if (ec != beast::error::timeout && !s.transport().ended()) co_await drainUnread(s);
      co_return false;
    }
    co_return true;
  }
};

struct UnixTraits {
  using Acceptor = unix_proto::acceptor;
  using Stream = PlainStream<unix_proto::socket>;

  struct Resources {};
  Resources resources() const { return {}; }
  Stream makeStream(unix_proto::socket socket, ConnState& conn, const Resources&) const {
    return Stream(std::move(socket), conn);
  }
  asio::awaitable<bool> handshake(Stream&, ConnState&, const Limits&) const { co_return true; }
};

bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == std::errc::too_many_files_open_in_system || ec == std::errc::interrupted ||
         ec == std::errc::protocol_error;
}

template <class Traits>
class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl<Traits>> {
 public:
  ServerImpl(typename Traits::Acceptor acceptor, Traits traits, Handler handler, Limits limits)
      : acceptor_(std::move(acceptor)),
        traits_(std::move(traits)),
        handler_(std::move(handler)),
        limits_(limits),
        grace_(acceptor_.get_executor()) {}

  void start(std::function<void(Error)> onError) override {
    onError_ = std::move(onError);
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(this->shared_from_this()), [](std::exception_ptr) {});
  }

  void shutdown(Clock::time_point deadline, std::function<void()> done) override {
    if (stopping_) return;
    stopping_ = true;
    done_ = std::move(done);
    error_code ec;
    acceptor_.close(ec);
    for (auto& [id, conn] : conns_) {
      conn->closing = true;
      if (conn->idle && conn->close) conn->close();
    }
    grace_.expires_at(deadline);
    grace_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (!ec) self->cancelAll();
    });
    finishIfDrained();
  }

 private:
  using Stream = typename Traits::Stream;

  void cancelAll() {
    // Copy: emitting may end a task, which erases itself from conns_.
    auto conns = conns_;
    for (auto& [id, conn] : conns) {
      if (conn->held) continue;
      conn->cancel.emit(asio::cancellation_type::terminal);
      if (conn->close) conn->close();
    }
  }

  void finishIfDrained() {
    if (!stopping_ || !conns_.empty() || !done_) return;
    grace_.cancel();
    auto done = std::move(done_);
    done_ = nullptr;
    asio::post(acceptor_.get_executor(), std::move(done));
  }

  asio::awaitable<void> acceptLoop(std::shared_ptr<ServerImpl> self) {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use);
      if (stopping_) co_return;
      if (ec) {
        if (temporaryAcceptError(ec)) {
          std::fprintf(stderr, "http: accept error: %s; retrying in %lldms\n", ec.message().c_str(),
                       static_cast<long long>(backoff.count()));
          asio::steady_timer wait(acceptor_.get_executor(), backoff);
          co_await wait.async_wait(use);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        if (onError_) onError_(Error("accept: " + ec.message(), ec));
        co_return;
      }
      backoff = std::chrono::milliseconds(5);
      setCloseOnExec(socket.native_handle());
      auto conn = std::make_shared<ConnState>(acceptor_.get_executor());
      std::uint64_t id = nextID_++;
      conns_.emplace(id, conn);
      asio::co_spawn(acceptor_.get_executor(), connection(self, std::move(socket), conn, id),
                     asio::bind_cancellation_slot(conn->cancel.slot(), [conn](std::exception_ptr) {}));
    }
  }

  asio::awaitable<void> connection(std::shared_ptr<ServerImpl> self, typename Traits::Acceptor::protocol_type::socket socket,
                                   std::shared_ptr<ConnState> conn, std::uint64_t id) {
    const auto resources = traits_.resources();
    Stream stream = traits_.makeStream(std::move(socket), *conn, resources);
    conn->close = [&stream] {
      error_code ec;
      stream.socket().close(ec);
    };
    // Runs before `stream` goes: the registry never holds a dangling closer.
    struct Unregister {
      ServerImpl* server;
      ConnState* conn;
      std::uint64_t id;
      ~Unregister() {
        conn->close = nullptr;
        conn->stopTimer();
        server->conns_.erase(id);
        server->finishIfDrained();
      }
    } unregister{self.get(), conn.get(), id};

    if (co_await traits_.handshake(stream, *conn, limits_)) co_await serveRequests(stream, conn, handler_, limits_, pacing_);
    error_code ec;
    stream.socket().shutdown(asio::socket_base::shutdown_both, ec);
  }

  typename Traits::Acceptor acceptor_;
  Traits traits_;
  Handler handler_;
  Limits limits_;
  ReadPacing pacing_;
  asio::steady_timer grace_;
  std::map<std::uint64_t, std::shared_ptr<ConnState>> conns_;
  std::uint64_t nextID_ = 0;
  bool stopping_ = false;
  std::function<void(Error)> onError_;
  std::function<void()> done_;
};

Error listenError(std::string_view network, std::string_view addr, std::string_view op,
                  const boost::system::error_code& ec) {
  std::string text = "listen " + std::string(network) + " " + std::string(addr) + ": " + std::string(op) + ": ";
  text += ec.category() == boost::system::system_category() ? systemMessage(ec.value()) : ec.message();
  return Error(std::move(text), std::error_code(ec.value(), std::system_category()));
}

}  // namespace

Outgoing plainText(unsigned status, std::string body) {
  return Outgoing{status, "text/plain; charset=utf-8", std::move(body), false, {}};
}

std::shared_ptr<Server> tlsServer(tcp::acceptor acceptor, TlsContextSource contexts, Handler handler,
                                  TlsRefusalHook onRefused, Limits limits) {
  return std::make_shared<ServerImpl<TlsTraits>>(std::move(acceptor), TlsTraits{std::move(contexts), std::move(onRefused)},
                                                 std::move(handler), limits);
}

std::shared_ptr<Server> unixServer(unix_proto::acceptor acceptor, Handler handler, Limits limits) {
  return std::make_shared<ServerImpl<UnixTraits>>(std::move(acceptor), UnixTraits{}, std::move(handler), limits);
}

Result<tcp::acceptor> listenTcp(asio::io_context& ioc, const std::string& host, std::int64_t port,
                                std::string_view addrText) {
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail(listenError("tcp", addrText, "lookup " + host, ec));
    endpoint = results.begin()->endpoint();
  }
  if (port < 0 || port > 65535) return fail("listen tcp " + std::string(addrText) + ": invalid port");
  tcp::acceptor acceptor(ioc);
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(listenError("tcp", addrText, "socket", ec));
  setCloseOnExec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return fail(listenError("tcp", addrText, "bind", ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return fail(listenError("tcp", addrText, "listen", ec));
  return acceptor;
}

Result<unix_proto::acceptor> listenUnix(asio::io_context& ioc, const std::string& path) {
  boost::system::error_code ec;
  unix_proto::acceptor acceptor(ioc);
  if (acceptor.open(unix_proto(), ec); ec) return fail(listenError("unix", path, "socket", ec));
  setCloseOnExec(acceptor.native_handle());
  mode_t old = ::umask(kSocketUmask);
  acceptor.bind(unix_proto::endpoint(path), ec);
  ::umask(old);
  if (ec) return fail(listenError("unix", path, "bind", ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return fail(listenError("unix", path, "listen", ec));
  return acceptor;
}

}  // namespace ha::http
