#include "ha/tls.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>
#include <vector>

#include "ha/address.h"
#include "ha/cert/coverage.h"
#include "ha/cert/rotation.h"
#include "ha/fs.h"
#include "ha/ossl.h"

namespace ha::tls {

void CtxDeleter::operator()(ssl_ctx_st* ctx) const noexcept { SSL_CTX_free(ctx); }
void SslDeleter::operator()(ssl_st* ssl) const noexcept { SSL_free(ssl); }

void skipCleanupAtExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

Context shareContext(const Context& ctx) {
  SSL_CTX_up_ref(ctx.get());
  return Context(ctx.get());
}

struct KeyPair {
  std::vector<ossl::X509Ptr> chain;
  ossl::PKeyPtr key;
};

void KeyPairDeleter::operator()(KeyPair* pair) const noexcept { delete pair; }

namespace {

// The pinned DER and how many presented certificates the side accepts. Owned
// by the SSL_CTX (ex_data) so that it lives exactly as long as the context.
struct Pin {
  std::string der;
  bool exactlyOne = false;
};

void freePin(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Pin*>(ptr); }

int pinIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePin);
  return index;
}

// What the pin refused, kept on the connection (ex_data of the SSL) until the
// handshake's failure is reported.
void freeMismatch(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<PinMismatch*>(ptr); }

int mismatchIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeMismatch);
  return index;
}

std::string derOf(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

bool presentsPinned(X509_STORE_CTX* store, const std::string& presentedDer, const Pin& pin) {
  if (pin.exactlyOne) {
    // The untrusted stack is what the server sent, leaf included.
    STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
    if (presented == nullptr || sk_X509_num(presented) != 1) return false;
  }
  return presentedDer == pin.der;
}

void rememberMismatch(X509_STORE_CTX* store, const std::string& presentedDer, const Pin& pin) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return;
  auto mismatch = std::make_unique<PinMismatch>(fingerprintDER(presentedDer), fingerprintDER(pin.der));
  void* previous = SSL_get_ex_data(ssl, mismatchIndex());
  if (SSL_set_ex_data(ssl, mismatchIndex(), mismatch.get()) != 1) return;
  mismatch.release();  // the connection owns it now: freeMismatch
  delete static_cast<PinMismatch*>(previous);
}

// Replaces the library's chain verification. The pin comes first: any other
// certificate is refused as not the enrolled one, even where the standard
// verification would refuse it too (a stranger's self-signed certificate), so
// that the operator learns the peer changed rather than that some certificate
// is untrusted. The enrolled certificate then still goes through the standard
// verification (expiry, purpose, names). The pin runs on every handshake
// because resumption is off on both sides.
int verifyPinned(X509_STORE_CTX* store, void* arg) {
  const Pin& pin = *static_cast<const Pin*>(arg);
  X509* first = X509_STORE_CTX_get0_cert(store);
  const std::string presentedDer = first != nullptr ? derOf(first) : std::string();
  if (!presentsPinned(store, presentedDer, pin)) {
    rememberMismatch(store, presentedDer, pin);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return X509_verify_cert(store);
}


Result<std::vector<ossl::X509Ptr>> parseChain(std::string_view pem) {
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<ossl::X509Ptr> chain;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) chain.emplace_back(cert);
  ERR_clear_error();  // the loop ends on "no start line"
  if (chain.empty()) return fail("tls: failed to find any PEM data in certificate input");
  return chain;
}

// The form cert-init writes the node's key in (SEC 1). Read as that form
// alone, the key skips the general reader's trial of every key type and
// structure, which was most of its load time; any other key, or one that
// does not read so, takes the general road.
constexpr std::string_view kSec1Label = "-----BEGIN EC PRIVATE KEY-----";

ossl::PKeyPtr readSec1Key(std::string_view pem) {
  EVP_PKEY* key = nullptr;
  ossl::DecoderCtxPtr decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t left = pem.size();
  if (!decoder || OSSL_DECODER_from_data(decoder.get(), &data, &left) != 1 || key == nullptr) {
    ERR_clear_error();
    EVP_PKEY_free(key);
    return {};
  }
  return ossl::PKeyPtr(key);
}

Result<ossl::PKeyPtr> parseKey(std::string_view pem) {
  if (pem.find(kSec1Label) != std::string_view::npos)
    if (auto key = readSec1Key(pem)) return key;
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return fail("tls: failed to find any PEM data in key input");
  }
  return key;
}

Result<KeyPairPtr> parseKeyPair(std::string_view chainPem, std::string_view keyPem) {
  auto chain = parseChain(chainPem);
  if (!chain) return fail(chain.error());
  auto key = parseKey(keyPem);
  if (!key) return fail(key.error());
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return fail("tls: private key does not match public key");
  }
  return KeyPairPtr(new KeyPair{std::move(*chain), std::move(*key)});
}

Status useKeyPair(SSL_CTX* ctx, const KeyPair& pair) {
  if (SSL_CTX_use_certificate(ctx, pair.chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return fail(ossl::lastError("tls: cannot use the node key pair"));
  for (std::size_t i = 1; i < pair.chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, pair.chain[i].get()) != 1)
      return fail(ossl::lastError("tls: cannot use the node certificate chain"));
  return {};
}

// The parts both directions share: protocol floor, key pair, the lone trust
// anchor, the pin and no session resumption (a resumed session skips the pin).
Result<Context> pinnedContext(const SSL_METHOD* method, const KeyPair& pair, const Certificate& peer, int purpose,
                              bool exactlyOne) {
  Context ctx(SSL_CTX_new(method));
  if (!ctx) return fail(ossl::lastError("tls: cannot create context"));
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) return fail(ossl::lastError("tls: cannot set version"));
  if (auto ok = useKeyPair(c, pair); !ok) return fail(ok.error());

  ossl::X509StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), peer.x509.get()) != 1)
    return fail(ossl::lastError("tls: cannot build the trust store"));
  SSL_CTX_set_cert_store(c, store.release());
  if (SSL_CTX_set_purpose(c, purpose) != 1) return fail(ossl::lastError("tls: cannot set purpose"));

  auto* pin = new Pin{peer.der, exactlyOne};
  if (SSL_CTX_set_ex_data(c, pinIndex(), pin) != 1) {
    delete pin;
    return fail(ossl::lastError("tls: cannot attach the pin"));
  }
  SSL_CTX_set_cert_verify_callback(c, verifyPinned, pin);

  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  return ctx;
}

// A BIO that hands OpenSSL's reads and writes to a Transport.
int transportRead(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  auto n = static_cast<Transport*>(BIO_get_data(bio))->readSome(out, static_cast<std::size_t>(size));
  if (n == Transport::kWouldBlock) BIO_set_retry_read(bio);
  return n < 0 ? -1 : static_cast<int>(n);
}

int transportWrite(BIO* bio, const char* in, int size) {
  BIO_clear_retry_flags(bio);
  auto n = static_cast<Transport*>(BIO_get_data(bio))->writeSome(in, static_cast<std::size_t>(size));
  if (n == Transport::kWouldBlock) BIO_set_retry_write(bio);
  return n < 0 ? -1 : static_cast<int>(n);
}

long transportCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int transportCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once and never changed: every connection's BIO shares it.
const BIO_METHOD* transportMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "transport");
    if (m != nullptr) {
      BIO_meth_set_read(m, transportRead);
      BIO_meth_set_write(m, transportWrite);
      BIO_meth_set_ctrl(m, transportCtrl);
      BIO_meth_set_create(m, transportCreate);
    }
    return m;
  }();
  return method;
}

}  // namespace

Result<KeyPairPtr> readKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto chain = readFile(certFile);
  if (!chain) return fail(chain.error());
  auto key = readFile(keyFile);
  if (!key) return fail(key.error());
  return parseKeyPair(*chain, *key);
}

Result<KeyPairPtr> loadKeyPair(const std::string& certFile, const std::string& keyFile) {
  std::optional<Result<KeyPairPtr>> pair;
  auto settled = readSettledIdentity(dirName(certFile), [&] {
    pair = readKeyPair(certFile, keyFile);
    return Status{};
  });
  if (!settled) return fail(settled.error());
  return std::move(*pair);
}


Result<Session> Session::over(ssl_ctx_st* ctx, Transport& transport) {
  const BIO_METHOD* method = transportMethod();
  if (method == nullptr) return fail(ossl::lastError("tls: cannot create the transport"));
  Session session(SSL_new(ctx));
  if (!session.ssl_) return fail(ossl::lastError("tls: cannot create a connection"));
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return fail(ossl::lastError("tls: cannot create the transport"));
  BIO_set_data(bio, &transport);
  SSL* ssl = session.ssl_.get();
  SSL_set_bio(ssl, bio, bio);
  // Read-ahead takes what the transport has in one call; released buffers
  // keep an idle connection down to its session; partial writes let a long
  // answer go out record by record as the socket takes it.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(ssl);
  return session;
}

template <class Op>
Session::Outcome Session::perform(Op op) {
  // SSL_get_error reads the queue, so it must start empty; clearing an empty
  // queue still walks all its slots, which costs more than the look.
  if (ERR_peek_error() != 0) ERR_clear_error();
  std::size_t bytes = 0;
  int result = op(ssl_.get(), bytes);
  if (result == 1) return {State::done, bytes, 0};
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return {State::wantRead};
    case SSL_ERROR_WANT_WRITE:
      return {State::wantWrite};
    case SSL_ERROR_ZERO_RETURN:
      return {State::closed};
    default:
      return {State::failed, 0, ERR_get_error()};
  }
}

Session::Outcome Session::handshake() {
  return perform([](SSL* ssl, std::size_t&) { return SSL_do_handshake(ssl); });
}

Session::Outcome Session::read(char* out, std::size_t size) {
  return perform([out, size](SSL* ssl, std::size_t& n) { return SSL_read_ex(ssl, out, size, &n); });
}

Session::Outcome Session::write(const char* in, std::size_t size) {
  return perform([in, size](SSL* ssl, std::size_t& n) { return SSL_write_ex(ssl, in, size, &n); });
}

bool Session::pending() const { return SSL_has_pending(ssl_.get()) == 1; }

bool Session::peerClosed() const { return (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0; }


Result<Context> serverContext(const KeyPair& pair, const Certificate& peer) {
  auto ctx = pinnedContext(TLS_server_method(), pair, peer, X509_PURPOSE_SSL_CLIENT, false);
  if (!ctx) return ctx;
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

Result<Context> clientContext(const KeyPair& pair, const Certificate& peer) {
  auto ctx = pinnedContext(TLS_client_method(), pair, peer, X509_PURPOSE_SSL_SERVER, true);
  if (!ctx) return ctx;
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Result<Context> serverContext(const std::string& certFile, const std::string& keyFile, const Certificate& peer) {
  auto pair = loadKeyPair(certFile, keyFile);
  if (!pair) return fail(pair.error());
  return serverContext(**pair, peer);
}

Result<Context> clientContext(const std::string& certFile, const std::string& keyFile, const Certificate& peer) {
  auto pair = loadKeyPair(certFile, keyFile);
  if (!pair) return fail(pair.error());
  return clientContext(**pair, peer);
}

Result<ServerMaterial> readServerMaterial(const std::string& certFile, const std::string& keyFile,
                                          const std::string& peerCertFile) {
  ServerMaterial m;
  std::optional<Error> failed;
  // Read as one settled pair: never the new certificate beside the old key.
  auto settled = readSettledIdentity(dirName(certFile), [&] {
    auto chain = readFile(certFile);
    auto key = chain ? readFile(keyFile) : Result<std::string>(fail(chain.error()));
    if (!key) failed = key.error();
    else {
      m.chainPem = std::move(*chain);
      m.keyPem = std::move(*key);
    }
    return Status{};
  });
  if (!settled) return fail(Error::wrap("cannot load node certificate: ", settled.error()));
  if (failed) return fail(Error::wrap("cannot load node certificate: ", *failed));
  // A bad key pair is named before the peer certificate is looked at.
  if (auto pair = parseKeyPair(m.chainPem, m.keyPem); !pair)
    return fail(Error::wrap("cannot load node certificate: ", pair.error()));
  auto peer = readCertificate(peerCertFile);
  if (!peer) return fail(Error::wrap("cannot load enrolled peer certificate: ", peer.error()));
  m.peerDer = std::move(peer->der);
  return m;
}

Result<ServerContext> serverContext(const ServerMaterial& m) {
  auto pair = parseKeyPair(m.chainPem, m.keyPem);
  if (!pair) return fail(Error::wrap("cannot load node certificate: ", pair.error()));
  std::string nodeFingerprint = fingerprintDER(derOf((*pair)->chain.front().get()));
  auto peer = certificateFromDER(m.peerDer);
  if (!peer) return fail(Error::wrap("cannot load enrolled peer certificate: ", peer.error()));
  auto ctx = serverContext(**pair, *peer);
  if (!ctx) return fail(Error::wrap("cannot load node certificate: ", ctx.error()));
  return ServerContext{std::move(*ctx), {std::move(nodeFingerprint), fingerprintDER(peer->der)}};
}

Status prepareClientConnection(ssl_st* ssl, std::string_view serverName) {
  if (!isIPLiteral(serverName)) {
    std::string name(serverName);
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return fail(ossl::lastError("tls: cannot set server name"));
  }
  return applyHostCheck(SSL_get0_param(ssl), serverName);
}

bool spokeTls(const ssl_st* ssl) { return ssl != nullptr && SSL_get_state(ssl) != TLS_ST_BEFORE; }

std::string presentedFingerprint(const ssl_st* ssl) {
  if (ssl == nullptr) return {};
  if (const auto* mismatch = static_cast<const PinMismatch*>(SSL_get_ex_data(ssl, mismatchIndex())))
    return mismatch->presented;
  long result = SSL_get_verify_result(ssl);
  // The pin passed, so what was presented is the enrolled certificate.
  if (result != X509_V_OK && result != X509_V_ERR_APPLICATION_VERIFICATION)
    if (const auto* pin = static_cast<const Pin*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pinIndex())))
      return fingerprintDER(pin->der);
  return {};
}

Error handshakeFailure(const ssl_st* ssl, std::string_view fallback) {
  long result = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (result == X509_V_ERR_APPLICATION_VERIFICATION) {
    Error refused{std::string(kPinRefused)};
    if (const auto* mismatch = static_cast<const PinMismatch*>(SSL_get_ex_data(ssl, mismatchIndex()))) {
      refused.attach(*mismatch);
    }
    return refused;
  }
  if (result != X509_V_OK) return Error(std::string("certificate verify failed: ") + X509_verify_cert_error_string(result));
  return Error(std::string(fallback));
}

}  // namespace ha::tls
