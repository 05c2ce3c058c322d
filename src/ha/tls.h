// OpenSSL contexts for both directions of the pinned mutual-TLS link.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ha/cert/certificate.h"
#include "ha/error.h"

struct ssl_ctx_st;
struct ssl_st;

namespace ha::tls {

struct CtxDeleter {
  void operator()(ssl_ctx_st* ctx) const noexcept;
};
using Context = std::unique_ptr<ssl_ctx_st, CtxDeleter>;
// Another owner of the same context, for a command that makes several
// connections with one context.
Context shareContext(const Context& ctx);

// The node's certificate chain and key, checked to belong together; one
// pair serves every context built from it.
struct KeyPair;
struct KeyPairDeleter {
  void operator()(KeyPair* pair) const noexcept;
};
using KeyPairPtr = std::unique_ptr<KeyPair, KeyPairDeleter>;

// Reads the pair as readSettledIdentity reads the directory of `certFile`:
// never the new certificate beside the old key, nor files that an undo takes
// back; a caller reports a bad pair with it before it looks at the peer
// certificate. Errors unwrapped, as below.
Result<KeyPairPtr> loadKeyPair(const std::string& certFile, const std::string& keyFile);
// The same for a caller that reads the files inside readSettledIdentity itself.
Result<KeyPairPtr> readKeyPair(const std::string& certFile, const std::string& keyFile);

// A command's process ends once its work is done: OpenSSL's tidy-up at exit
// would only free, table by table, memory that the exit returns anyway (about
// a twentieth of a sync's time). Call before any other use of OpenSSL.
void skipCleanupAtExit();

inline constexpr std::string_view kPinRefused = "peer certificate is not the enrolled certificate";

// Daemon side: TLS 1.2 minimum, node certificate and key, client certificate
// required and verified against a store holding only `peer` (client purpose),
// then the first presented certificate must be byte for byte peer.der.
// Key-pair load failures come back unwrapped; the caller adds its prefix.
Result<Context> serverContext(const std::string& certFile, const std::string& keyFile, const Certificate& peer);
Result<Context> serverContext(const KeyPair& pair, const Certificate& peer);

// What the daemon's TLS listener is built from, as read from the files: the
// node's certificate chain and key as PEM text, the enrolled peer certificate
// as DER. The monitor of a separated daemon reads it and hands it to the
// worker, which cannot open the files.
struct ServerMaterial {
  std::string chainPem;
  std::string keyPem;
  std::string peerDer;
};

// Which node certificate and which peer certificate a context was built from.
struct LoadedFingerprints {
  std::string node;
  std::string peer;
};

struct ServerContext {
  Context ctx;
  LoadedFingerprints fingerprints;
};

// Reads the three files and checks that they build a server context.
// "cannot load node certificate: %w" / "cannot load enrolled peer certificate: %w".
Result<ServerMaterial> readServerMaterial(const std::string& certFile, const std::string& keyFile,
                                          const std::string& peerCertFile);
// The server context of serverContext(files) from material already read; errors wrapped as above.
Result<ServerContext> serverContext(const ServerMaterial& material);

// Client side: node certificate as client certificate, `peer` the only trust
// anchor (server purpose), exactly one presented certificate equal to peer.der.
Result<Context> clientContext(const std::string& certFile, const std::string& keyFile, const Certificate& peer);
Result<Context> clientContext(const KeyPair& pair, const Certificate& peer);

// Per-connection client set-up: SNI (none for IP literals) and host verification
// by the shared coverage rule of checkCoverage.
Status prepareClientConnection(ssl_st* ssl, std::string_view serverName);

// Attached to the error of a handshake that the pin refused (Error::fact), so
// that a front end can say which certificate answered and which one is
// enrolled: fingerprints in the system's "sha256:" form.
struct PinMismatch {
  std::string presented;
  std::string enrolled;
};

// The byte stream beneath a TLS session. Neither call ever blocks: each
// moves what it can now, or says that it would block.
class Transport {
 public:
  static constexpr std::ptrdiff_t kWouldBlock = -1;
  static constexpr std::ptrdiff_t kFailed = -2;  // the transport keeps why
  // Bytes moved, 0 at the end of a read stream, or one of the two above.
  virtual std::ptrdiff_t readSome(char* out, std::size_t size) = 0;
  virtual std::ptrdiff_t writeSome(const char* in, std::size_t size) = 0;

 protected:
  ~Transport() = default;
};

struct SslDeleter {
  void operator()(ssl_st* ssl) const noexcept;
};

// The server side of one TLS connection, reading and writing its transport
// directly (no buffer pair in between). Its record buffers exist only while
// a record is on its way in or out, so an idle connection holds none.
class Session {
 public:
  enum class State { done, wantRead, wantWrite, closed, failed };
  struct Outcome {
    State state;
    std::size_t bytes = 0;       // done: moved
    unsigned long sslError = 0;  // failed: OpenSSL's first queued error, 0 when it has none
  };

  // The transport must outlive the session.
  static Result<Session> over(ssl_ctx_st* ctx, Transport& transport);

  Outcome handshake();
  Outcome read(char* out, std::size_t size);
  Outcome write(const char* in, std::size_t size);
  // Received bytes not yet handed out: a record, or part of one.
  bool pending() const;
  // The peer's close_notify has been received.
  bool peerClosed() const;
  const ssl_st* native() const { return ssl_.get(); }

 private:
  explicit Session(ssl_st* ssl) : ssl_(ssl) {}
  template <class Op>
  Outcome perform(Op op);

  std::unique_ptr<ssl_st, SslDeleter> ssl_;
};

// Why a handshake on `ssl` failed, for logs and request errors: kPinRefused
// (with a PinMismatch) when the peer presented anything but the enrolled
// certificate, the verification error when standard verification refused the
// enrolled one (expired, names another host), else `fallback` (the
// transport's own text).
Error handshakeFailure(const ssl_st* ssl, std::string_view fallback);

// Whether the client of a failed handshake got as far as a TLS message: a
// port probe that connects and closes did not.
bool spokeTls(const ssl_st* ssl);

// The fingerprint of the first certificate the client of a failed handshake
// presented; empty when it presented none (or never got that far).
std::string presentedFingerprint(const ssl_st* ssl);

}  // namespace ha::tls
