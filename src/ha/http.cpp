#include "ha/http.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "ha/address.h"
#include "ha/framing.h"
#include "ha/fs.h"
#include "ha/tls.h"

namespace ha::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 4096;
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

std::string readErrorText(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return std::string(kReadTimeout);
  // The read buffer is full only while a line waits for its end.
  if (ec == bhttp::error::buffer_overflow) return "http: " + std::string(framing::kChunkLineTooLong);
  if (ec == asio::error::eof || ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream)
    return "unexpected EOF";
  return ec.message();
}

// A request the client finished sending but that cannot be parsed; not a
// closed connection or a time-out, which get no answer.
bool malformedRequest(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// What the serving task and the shutdown share about one connection.
struct ConnState {
  asio::cancellation_signal cancel;
  std::function<void()> close;  // set while the connection's task runs
  bool idle = false;            // waiting for the next request of a kept-alive connection
  bool closing = false;         // no further request after the current one
  bool held = false;            // the current request is not cut at the end of the grace
  // The watch on a client that may leave while its handler waits: a wait
  // whose generation is no longer current belongs to an answered request.
  std::uint64_t watchGeneration = 0;
  bool clientLeft = false;
};

// Reading of one request's body, shared between the loop and the handler.
struct BodyState {
  std::optional<bhttp::request_parser<bhttp::empty_body>> header;
  Clock::time_point deadline;
  bool consumed = false;  // the stream is positioned after the body
  bool fatal = false;     // the stream is in an unknown place: close after answering
};

// A body read that runs out of time is cancelled, not closed like the stream's
// own time limit would do: the client is still told why its request failed.
template <class Stream, class Parser>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSomeBy(Stream& stream, beast::flat_buffer& buf,
                                                                              Parser& parser, Clock::time_point deadline) {
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_never();
  asio::steady_timer timer(stream.get_executor(), deadline);
  bool expired = false;
  timer.async_wait([&lowest, &expired](const boost::system::error_code& ec) {
    if (ec) return;
    expired = true;
    boost::system::error_code ignored;
    lowest.socket().cancel(ignored);
  });
  auto [ec, n] = co_await bhttp::async_read_some(stream, buf, parser, use);
  timer.cancel();
  if (expired) ec = beast::error::timeout;
  co_return std::tuple{ec, n};
}

template <class Stream>
asio::awaitable<Result<std::string>> readBodyOf(Stream& stream, beast::flat_buffer& buf, BodyState& st,
                                                std::size_t limit) {
  if (st.consumed || !st.header) co_return fail("http: body already read");
  bhttp::request_parser<bhttp::string_body> parser(std::move(*st.header));
  st.header.reset();
  st.fatal = true;
  if (auto len = parser.content_length(); len && *len > limit) co_return fail(std::string(kBodyTooLarge));

  const auto& req = parser.get();
  if (req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue") && !parser.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::get_lowest_layer(stream).expires_at(st.deadline);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), use);
    if (ec) co_return fail(readErrorText(ec));
  }
  while (!parser.is_done()) {
    // Checked here too: a client that trickles just fast enough completes
    // every single read in time, yet must still stop at the deadline.
    if (Clock::now() >= st.deadline) co_return fail(std::string(kReadTimeout));
    auto [ec, n] = co_await readSomeBy(stream, buf, parser, st.deadline);
    if (ec) co_return fail(readErrorText(ec));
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
  std::string_view body = out.bodyText();
  std::array<char, 24> digits;
  auto number = [&digits](std::size_t n) {
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
    return std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
  };
  wire.clear();
  wire += "HTTP/";
  wire += static_cast<char>('0' + version / 10);
  wire += '.';
  wire += static_cast<char>('0' + version % 10);
  wire += ' ';
  wire += number(out.status);
  wire += ' ';
  wire += bhttp::obsolete_reason(static_cast<bhttp::status>(out.status));
  wire += "\r\nContent-Type: ";
  wire += out.contentType;
  wire += "\r\n";
  if (out.noStore) wire += "Cache-Control: no-store\r\n";
  if (out.contentType.starts_with("text/plain")) wire += "X-Content-Type-Options: nosniff\r\n";
  if (version >= 11 && !keepAlive) wire += "Connection: close\r\n";
  if (version < 11 && keepAlive) wire += "Connection: keep-alive\r\n";
  wire += "Content-Length: ";
  wire += number(body.size());
  wire += "\r\n\r\n";
  if (!head) wire += body;
}

template <class Stream>
asio::awaitable<boost::system::error_code> writeAnswer(Stream& stream, std::string& wire, Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return beast::error::timeout;
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(wire), use);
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
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  lowest.socket().shutdown(asio::socket_base::shutdown_send, ec);
  auto end = Clock::now() + kDrainTime;
  std::array<char, kReadChunk> sink;
  std::size_t n = 0;
  for (std::size_t drained = 0; drained < kDrainBytes && Clock::now() < end; drained += n) {
    lowest.expires_at(std::min(end, Clock::now() + kDrainPause));
    std::tie(ec, n) = co_await lowest.async_read_some(asio::buffer(sink), use);
    if (ec) co_return;
  }
}

// The answer to a request that cannot be served at all; the connection closes
// after it, since nothing says where the next request would begin.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, bhttp::status status, Clock::duration limit) {
  std::string line = std::to_string(static_cast<unsigned>(status)) + " " + std::string(bhttp::obsolete_reason(status));
  std::string text = "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + line;
  beast::get_lowest_layer(stream).expires_after(limit);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), use);
  if (!ec) co_await drainUnread(stream);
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
  socket.async_wait(Socket::wait_read, [&socket, conn = std::move(conn), generation](const boost::system::error_code& ec) mutable {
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
    auto body = co_await readBodyOf(stream_, buf_, body_, limit);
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
    boost::system::error_code ignored;
    socket().cancel(ignored);
  }

  bool bodyDone() const { return bodyless_ || body_.consumed; }

 private:
  auto& socket() { return beast::get_lowest_layer(stream_).socket(); }

  void startWatch() {
    if (watching_) return;
    watching_ = true;
    awaitDeparture(socket(), conn_);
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
                                    const Limits& limits) {
  ConnState& conn = *connection;
  beast::flat_buffer buf(framing::kMaxPendingBytes);
  std::string wire;
  for (bool first = true;; first = false) {
    if (!first) {
      if (conn.closing) co_return;
      if (buf.size() == 0) {
        conn.idle = true;
        beast::get_lowest_layer(stream).expires_after(limits.idle);
        auto [ec, n] = co_await stream.async_read_some(buf.prepare(kReadChunk), use);
        conn.idle = false;
        if (ec || conn.closing) co_return;
        buf.commit(n);
      }
    }
    auto start = Clock::now();
    BodyState body;
    body.deadline = start + limits.request;
    body.header.emplace();
    body.header->header_limit(framing::kMaxHeaderBytes);
    body.header->body_limit(boost::none);  // the handler sets the limit that applies to it
    beast::get_lowest_layer(stream).expires_at(std::min(start + limits.header, body.deadline));
    auto [ec, n] = co_await bhttp::async_read_header(stream, buf, *body.header, use);
    if (ec) {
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
    auto wec = co_await writeAnswer(stream, wire, writeDeadline);
    if (!wec && (!bodyDone || body.fatal)) co_await drainUnread(stream);
    if (wec || !again) co_return;
  }
}

struct TlsTraits {
  using Acceptor = tcp::acceptor;
  using Stream = beast::ssl_stream<beast::tcp_stream>;
  std::shared_ptr<asio::ssl::context> tls;

  Stream makeStream(tcp::socket socket) const {
    // An answer goes out as more than one TLS record; without this the later
    // ones wait for the client's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    return Stream(beast::tcp_stream(std::move(socket)), *tls);
  }
  static std::string remote(Stream& s) {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(s).socket().remote_endpoint(ec);
    if (ec) return "unknown";
    return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }
  asio::awaitable<bool> handshake(Stream& s, const Limits& limits) const {
    beast::get_lowest_layer(s).expires_after(limits.header);
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, use);
    if (ec) {
      // A refused peer gets no HTTP answer; the operator sees why here.
      std::string why = tls::handshakeFailure(s.native_handle(), ec.message()).text();
      std::fprintf(stderr, "http: TLS handshake error from %s: %s\n", remote(s).c_str(), why.c_str());
      co_return false;
    }
    co_return true;
  }
};

struct UnixTraits {
  using Acceptor = unix_proto::acceptor;
  using Stream = beast::basic_stream<unix_proto>;

  Stream makeStream(unix_proto::socket socket) const { return Stream(std::move(socket)); }
  asio::awaitable<bool> handshake(Stream&, const Limits&) const { co_return true; }
};

bool temporaryAcceptError(const boost::system::error_code& ec) {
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
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& [id, conn] : conns_) {
      conn->closing = true;
      if (conn->idle && conn->close) conn->close();
    }
    grace_.expires_at(deadline);
    grace_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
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
      auto conn = std::make_shared<ConnState>();
      std::uint64_t id = nextID_++;
      conns_.emplace(id, conn);
      asio::co_spawn(acceptor_.get_executor(), connection(self, std::move(socket), conn, id),
                     asio::bind_cancellation_slot(conn->cancel.slot(), [conn](std::exception_ptr) {}));
    }
  }

  asio::awaitable<void> connection(std::shared_ptr<ServerImpl> self, typename Traits::Acceptor::protocol_type::socket socket,
                                   std::shared_ptr<ConnState> conn, std::uint64_t id) {
    Stream stream = traits_.makeStream(std::move(socket));
    conn->close = [&stream] {
      boost::system::error_code ec;
      beast::get_lowest_layer(stream).socket().close(ec);
    };
    // Runs before `stream` goes: the registry never holds a dangling closer.
    struct Unregister {
      ServerImpl* server;
      ConnState* conn;
      std::uint64_t id;
      ~Unregister() {
        conn->close = nullptr;
        server->conns_.erase(id);
        server->finishIfDrained();
      }
    } unregister{self.get(), conn.get(), id};

    if (co_await traits_.handshake(stream, limits_)) co_await serveRequests(stream, conn, handler_, limits_);
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(asio::socket_base::shutdown_both, ec);
  }

  typename Traits::Acceptor acceptor_;
  Traits traits_;
  Handler handler_;
  Limits limits_;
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

std::shared_ptr<Server> tlsServer(tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls, Handler handler,
                                  Limits limits) {
  return std::make_shared<ServerImpl<TlsTraits>>(std::move(acceptor), TlsTraits{std::move(tls)}, std::move(handler),
                                                 limits);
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
