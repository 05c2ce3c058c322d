/*
 * Turns the messages between worker and monitor into frames and back: a length header, one type
 * byte, then the fields in a fixed order. Nothing in a frame names its fields, so encode() and the
 * matching decoder must change together. Writer builds the whole frame; on the receiving side
 * frameLength() judges the header, and decodeWorkerMessage() or decodeMonitorMessage() reads the
 * body through Reader, which checks each text against a limit before copying it. Outbox holds
 * finished frames within a bound on their number and one on their bytes.
 */
#include "ha/privmsg.h"

#include <type_traits>

#include "ha/local.h"

namespace ha::privmsg {

namespace {

// The numbers are the first byte of a body sent by the worker, so both processes must agree on
// them.
enum class WorkerType : std::uint8_t {
  HelperCall = 1,
  HelperCancel = 2,
  NonceCall = 3,
  AuditCall = 4,
  Failed = 5,
  HistoryCall = 6,
  ReloadDone = 7
};
// Numbered independently of WorkerType: 1 is a reply here and a helper call in the other
// direction, so a body must go to the decoder for its direction.
enum class MonitorType : std::uint8_t { Reply = 1, Stop = 2, Reload = 3 };

// Reserves the header's room first, so that the length can be filled in at the end without moving
// the body.
class Writer {
 public:
  Writer() { out_.resize(kFrameHeaderBytes); }
  template <class T>
  void put(T v) {
    using U = std::make_unsigned_t<T>;
    // Shifting the unsigned form sends the most significant byte first and works for negative
    // values too: a 32-bit 258 becomes 00 00 01 02, and a 64-bit -1 becomes eight ff bytes.
    auto u = static_cast<U>(v);
    for (int shift = 8 * (static_cast<int>(sizeof(U)) - 1); shift >= 0; shift -= 8)
      out_.push_back(static_cast<char>((u >> shift) & 0xff));
  }
  template <class Len>
  void text(std::string_view s) {
    put(static_cast<Len>(s.size()));
    out_.append(s);
  }
  // The header counts the body only.
  std::string frame() && {
    // For a body of 300 bytes the header ends in 01 2c. The buffer is moved out, which is why
    // frame() needs an rvalue: the Writer is spent afterwards.
    auto n = static_cast<std::uint32_t>(out_.size() - kFrameHeaderBytes);
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i)
      out_[i] = static_cast<char>((n >> (8 * (kFrameHeaderBytes - 1 - i))) & 0xff);
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Consumes a message from the front by shrinking a view, so the bytes it was given must outlive
// it. Each read checks the remaining size first, and a failed one leaves its target unchanged.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  template <class T>
  Status get(T& v) {
    using U = std::make_unsigned_t<T>;
    if (in_.size() < sizeof(U)) return fail("privmsg: truncated message");
    U u = 0;
    // Without the cast to unsigned char, a byte of 80 hex or more would be sign-extended where
    // char is signed and would overwrite the higher bytes.
    for (std::size_t i = 0; i < sizeof(U); ++i) u = static_cast<U>((u << 8) | static_cast<unsigned char>(in_[i]));
    in_.remove_prefix(sizeof(U));
    v = static_cast<T>(u);
    return {};
  }

  template <class Len>
  Status text(std::string& s, std::size_t limit, std::string_view what) {
    Len n = 0;
    if (auto st = get(n); !st) return st;
    // The limit comes before the check for missing bytes, so an overlong text is reported as such
    // even when its bytes are not there. Nothing is copied until both have passed.
    if (n > limit) return fail("privmsg: " + std::string(what) + " longer than " + std::to_string(limit) + " bytes");
    if (in_.size() < n) return fail("privmsg: truncated message");
    s.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return {};
  }

  // Every decoder ends with this check, so that a body longer than its fields is refused instead
  // of partly ignored.
  Status end() const {
    if (!in_.empty()) return fail("privmsg: trailing bytes after the message");
    return {};
  }

 private:
  std::string_view in_;
};

// Lowercase letters and underscores only: "sync_failed" passes, while an empty name, a digit, a
// space or a line break does not.
bool isEventName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// Fixes the unit on the wire, whatever tick TimePoint has; decodeNonceCall converts back.
std::int64_t nanosSinceEpoch(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The common last step of the worker message decoders: the message is handed out only when nothing
// is left over.
template <class T>
Result<WorkerMessage> finish(Reader& r, T message) {
  if (auto st = r.end(); !st) return fail(st.error());
  return WorkerMessage(std::move(message));
}

Result<WorkerMessage> decodeHelperCall(Reader& r) {
  HelperCall m;
  std::uint8_t action = 0;
  std::uint32_t timeoutMs = 0;
  if (auto st = r.get(m.id); !st) return fail(st.error());
  if (auto st = r.get(action); !st) return fail(st.error());
  auto known = helperActionOf(action);
  if (!known) return fail("privmsg: unknown helper action " + std::to_string(action));
  m.action = *known;
  if (auto st = r.get(timeoutMs); !st) return fail(st.error());
  m.timeout = std::chrono::milliseconds(timeoutMs);
  // A timeout equal to kHelperDeadline still passes. The check precedes the input, so a refused
  // call does not copy it.
  if (m.timeout > kHelperDeadline) return fail("privmsg: helper deadline beyond the helper's own");
  if (auto st = r.text<std::uint32_t>(m.input, kMaxHelperInputBytes, "helper input"); !st) return fail(st.error());
  return finish(r, std::move(m));
}

Result<WorkerMessage> decodeNonceCall(Reader& r) {
  NonceCall m;
  std::int64_t nanos = 0;
  if (auto st = r.get(m.id); !st) return fail(st.error());
  if (auto st = r.get(nanos); !st) return fail(st.error());
  // Where TimePoint has a coarser tick than nanoseconds, the cast truncates the rest.
  m.at = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos)));
  if (auto st = r.text<std::uint16_t>(m.nonce, kMaxNonceBytes, "nonce"); !st) return fail(st.error());
  return finish(r, std::move(m));
}

// Strict on purpose of the format: 2 to 255 are errors and not another way to write true.
Status getFlag(Reader& r, bool& flag) {
  std::uint8_t v = 0;
  if (auto st = r.get(v); !st) return st;
  if (v > 1) return fail("privmsg: flag is neither 0 nor 1");
  flag = v == 1;
  return {};
}

Result<WorkerMessage> decodeReloadDone(Reader& r) {
  ReloadDone m;
  if (auto st = getFlag(r, m.ok); !st) return fail(st.error());
  if (auto st = r.text<std::uint32_t>(m.text, kMaxFailureBytes, "reload answer"); !st) return fail(st.error());
  return finish(r, std::move(m));
}

// Does not look for trailing bytes itself; decodeMonitorMessage does that for every kind of
// monitor message.
Result<MonitorMessage> decodeReload(Reader& r) {
  Reload m;
  if (auto st = r.text<std::uint32_t>(m.chainPem, kMaxMaterialBytes, "certificate chain"); !st) return fail(st.error());
  if (auto st = r.text<std::uint32_t>(m.keyPem, kMaxMaterialBytes, "key"); !st) return fail(st.error());
  if (auto st = r.text<std::uint32_t>(m.peerDer, kMaxMaterialBytes, "peer certificate"); !st) return fail(st.error());
  if (auto st = r.text<std::uint8_t>(m.syncRole, kMaxSyncRoleBytes, "sync role"); !st) return fail(st.error());
  return MonitorMessage(std::move(m));
}

Result<WorkerMessage> decodeAuditCall(Reader& r) {
  AuditCall m;
  if (auto st = r.get(m.id); !st) return fail(st.error());
  if (auto st = r.text<std::uint8_t>(m.event, kMaxEventBytes, "audit event"); !st) return fail(st.error());
  // Checked before the detail is read, so that a bad name ends the decoding early.
  if (!isEventName(m.event)) return fail("privmsg: audit event is not a name");
  if (auto st = r.text<std::uint32_t>(m.detail, kMaxAuditDetailBytes, "audit detail"); !st) return fail(st.error());
  return finish(r, std::move(m));
}

Result<WorkerMessage> decodeHistoryCall(Reader& r) {
  HistoryCall m;
  std::uint8_t op = 0;
  if (auto st = r.get(m.id); !st) return fail(st.error());
  if (auto st = r.get(op); !st) return fail(st.error());
  // The range test holds only while the operations are numbered without gaps from Begin to Newest;
  // a new one has to fit between these bounds or move them.
  if (op < static_cast<std::uint8_t>(HistoryOp::Begin) || op > static_cast<std::uint8_t>(HistoryOp::Newest))
    return fail("privmsg: unknown history operation " + std::to_string(op));
  m.op = static_cast<HistoryOp>(op);
  if (auto st = r.get(m.seq); !st) return fail(st.error());
  // The limit depends on the operation, which is why the operation is read before the text. The
  // sequence number is on the wire for every operation.
  const std::size_t limit = m.op == HistoryOp::Finish ? kMaxHistoryStatusBytes : kMaxHistoryTextBytes;
  if (auto st = r.text<std::uint32_t>(m.text, limit, "history text"); !st) return fail(st.error());
  return finish(r, std::move(m));
}

}  // namespace

std::string encode(const WorkerMessage& message) {
  Writer w;
  std::visit(
      [&w](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, HelperCall>) {
          w.put(static_cast<std::uint8_t>(WorkerType::HelperCall));
          w.put(m.id);
          w.put(static_cast<std::uint8_t>(m.action));
          w.put(static_cast<std::uint32_t>(m.timeout.count()));
          w.text<std::uint32_t>(m.input);
        } else if constexpr (std::is_same_v<M, HelperCancel>) {
          w.put(static_cast<std::uint8_t>(WorkerType::HelperCancel));
          w.put(m.id);
        } else if constexpr (std::is_same_v<M, NonceCall>) {
          w.put(static_cast<std::uint8_t>(WorkerType::NonceCall));
          w.put(m.id);
          w.put(nanosSinceEpoch(m.at));
          w.text<std::uint16_t>(m.nonce);
        } else if constexpr (std::is_same_v<M, AuditCall>) {
          w.put(static_cast<std::uint8_t>(WorkerType::AuditCall));
          w.put(m.id);
          w.text<std::uint8_t>(m.event);
          w.text<std::uint32_t>(m.detail);
        } else if constexpr (std::is_same_v<M, HistoryCall>) {
          w.put(static_cast<std::uint8_t>(WorkerType::HistoryCall));
          w.put(m.id);
          w.put(static_cast<std::uint8_t>(m.op));
          w.put(m.seq);
          w.text<std::uint32_t>(m.text);
        } else if constexpr (std::is_same_v<M, ReloadDone>) {
          w.put(static_cast<std::uint8_t>(WorkerType::ReloadDone));
          w.put(static_cast<std::uint8_t>(m.ok ? 1 : 0));
          w.text<std::uint32_t>(m.text);
        } else {
          // WorkerFailed arrives here by exclusion, so a new message type needs its own branch
          // above, or it would be sent as a failure.
          w.put(static_cast<std::uint8_t>(WorkerType::Failed));
          w.text<std::uint32_t>(m.text);
        }
      },
      message);
  return std::move(w).frame();
}

std::string encode(const MonitorMessage& message) {
  Writer w;
  if (const auto* reply = std::get_if<Reply>(&message)) {
    w.put(static_cast<std::uint8_t>(MonitorType::Reply));
    w.put(reply->id);
    w.put(static_cast<std::uint8_t>(reply->ok ? 1 : 0));
    w.text<std::uint32_t>(reply->text);
  } else if (const auto* reload = std::get_if<Reload>(&message)) {
    w.put(static_cast<std::uint8_t>(MonitorType::Reload));
    w.text<std::uint32_t>(reload->chainPem);
    w.text<std::uint32_t>(reload->keyPem);
    w.text<std::uint32_t>(reload->peerDer);
    w.text<std::uint8_t>(reload->syncRole);
  } else {
    // StopWorker is what remains. It has no fields, so its body is the type byte alone.
    w.put(static_cast<std::uint8_t>(MonitorType::Stop));
  }
  return std::move(w).frame();
}

// Keeps bytes_ equal to the total size of the queued frames. A refused frame leaves the queue as
// it was.
Status Outbox::push(std::string frame) {
  if (frames_.size() >= maxFrames_)
    return fail("privmsg: more than " + std::to_string(maxFrames_) + " replies unread by the worker");
  // Because bytes_ never exceeds maxBytes_, the subtraction cannot wrap, whereas a sum could. With
  // a bound of 100 and 70 bytes queued, a frame of 30 fits and one of 31 is refused.
  if (frame.size() > maxBytes_ - bytes_)
    return fail("privmsg: more than " + std::to_string(maxBytes_) + " bytes of replies unread by the worker");
  bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  return {};
}

// The queue must not be empty. The size is taken off while the front frame still exists.
void Outbox::pop() {
  bytes_ -= frames_.front().size();
  frames_.pop_front();
}

void Outbox::clear() {
  frames_.clear();
  bytes_ = 0;
}

// Judges the length before the body is taken in. A body of exactly `limit` bytes is allowed; one
// of zero is not, since even the shortest message has its type byte.
Result<std::size_t> frameLength(std::string_view header, std::size_t limit) {
  Reader r(header);
  std::uint32_t n = 0;
  if (auto st = r.get(n); !st) return fail(st.error());
  if (n > limit) return fail("privmsg: message of " + std::to_string(n) + " bytes is over the limit of " + std::to_string(limit));
  if (n == 0) return fail("privmsg: empty message");
  return std::size_t{n};
}

Result<WorkerMessage> decodeWorkerMessage(std::string_view body) {
  Reader r(body);
  std::uint8_t type = 0;
  if (auto st = r.get(type); !st) return fail(st.error());
  // Any byte may be cast, because WorkerType has a fixed underlying type; one without an
  // enumerator matches no case and falls through to the error at the end.
  switch (static_cast<WorkerType>(type)) {
    case WorkerType::HelperCall: return decodeHelperCall(r);
    case WorkerType::HelperCancel: {
      HelperCancel m;
      if (auto st = r.get(m.id); !st) return fail(st.error());
      return finish(r, m);
    }
    case WorkerType::NonceCall: return decodeNonceCall(r);
    case WorkerType::AuditCall: return decodeAuditCall(r);
    case WorkerType::HistoryCall: return decodeHistoryCall(r);
    case WorkerType::ReloadDone: return decodeReloadDone(r);
    case WorkerType::Failed: {
      WorkerFailed m;
      if (auto st = r.text<std::uint32_t>(m.text, kMaxFailureBytes, "failure text"); !st) return fail(st.error());
      return finish(r, std::move(m));
    }
  }
  return fail("privmsg: unknown message type " + std::to_string(type));
}

Result<MonitorMessage> decodeMonitorMessage(std::string_view body) {
  Reader r(body);
  std::uint8_t type = 0;
  if (auto st = r.get(type); !st) return fail(st.error());
  MonitorMessage out;
  if (type == static_cast<std::uint8_t>(MonitorType::Reply)) {
    Reply m;
    if (auto st = r.get(m.id); !st) return fail(st.error());
    if (auto st = getFlag(r, m.ok); !st) return fail(st.error());
    if (auto st = r.text<std::uint32_t>(m.text, kMaxReplyBytes, "reply"); !st) return fail(st.error());
    out = std::move(m);
  } else if (type == static_cast<std::uint8_t>(MonitorType::Stop)) {
    out = StopWorker{};
  } else if (type == static_cast<std::uint8_t>(MonitorType::Reload)) {
    auto reload = decodeReload(r);
    if (!reload) return fail(reload.error());
    out = std::move(*reload);
  } else {
    return fail("privmsg: unknown message type " + std::to_string(type));
  }
  // One check for all three kinds, made before the message is returned: a stop message with even
  // one extra byte is refused.
  if (auto st = r.end(); !st) return fail(st.error());
  return out;
}

}  // namespace ha::privmsg
