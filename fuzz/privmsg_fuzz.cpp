// What the root monitor decodes is whatever a worker taken over chooses to
// send. Any bytes must decode or be refused without a crash, never allocate
// past the frame bounds, and what decodes must come out of the encoder the
// same way twice (nothing is read that the encoder would not write). The
// same bytes read as a stream of frames drive the queue of replies the
// monitor holds for a worker that reads them when it likes.
#include <deque>

#include "fuzz_check.h"
#include "ha/local.h"
#include "ha/privmsg.h"

namespace {

using namespace ha::privmsg;

void checkWorkerBody(std::string_view body) {
  auto m = decodeWorkerMessage(body);
  if (!m) return;
  std::string frame = encode(*m);
  FUZZ_CHECK(frame.size() - kFrameHeaderBytes <= kMaxWorkerFrameBytes, "decoded message over the frame bound");
  auto length = frameLength(std::string_view(frame).substr(0, kFrameHeaderBytes), kMaxWorkerFrameBytes);
  FUZZ_CHECK(length && *length == frame.size() - kFrameHeaderBytes, "frame header does not count the body");
  auto again = decodeWorkerMessage(std::string_view(frame).substr(kFrameHeaderBytes));
  FUZZ_CHECK(again.has_value(), "re-encoded message refused: %s", again.error().text().c_str());
  FUZZ_CHECK(encode(*again) == frame, "encoding is not stable");
  if (auto* call = std::get_if<HelperCall>(&*m))
    FUZZ_CHECK(call->timeout <= ha::kHelperDeadline && call->input.size() <= kMaxHelperInputBytes,
               "helper call past its bounds");
}

// Small bounds, so that inputs reach them.
constexpr std::size_t kFuzzUnreadReplies = 8;
constexpr std::size_t kFuzzUnreadBytes = 4096;

// Each call that decodes is answered with a reply as long as what it carried;
// each cancel stands for the worker reading the oldest reply. The outbox takes
// a reply exactly when both bounds allow, keeps the order, counts the bytes.
void driveOutbox(std::string_view in) {
  Outbox box(kFuzzUnreadReplies, kFuzzUnreadBytes);
  std::deque<std::string> model;
  std::size_t bytes = 0;
  while (in.size() >= kFrameHeaderBytes) {
    auto length = frameLength(in.substr(0, kFrameHeaderBytes), kMaxWorkerFrameBytes);
    if (!length || *length > in.size() - kFrameHeaderBytes) break;
    auto m = decodeWorkerMessage(in.substr(kFrameHeaderBytes, *length));
    in.remove_prefix(kFrameHeaderBytes + *length);
    if (!m) continue;
    if (std::holds_alternative<HelperCancel>(*m)) {
      if (box.empty()) continue;
      FUZZ_CHECK(box.front() == model.front(), "replies out of order");
      bytes -= model.front().size();
      model.pop_front();
      box.pop();
    } else {
      Reply reply;
      std::visit(
          [&reply](const auto& call) {
            using M = std::decay_t<decltype(call)>;
            if constexpr (std::is_same_v<M, HelperCall>) reply = {call.id, true, call.input};
            else if constexpr (std::is_same_v<M, NonceCall>) reply = {call.id, true, call.nonce};
            else if constexpr (std::is_same_v<M, AuditCall>) reply = {call.id, true, call.detail};
            else if constexpr (std::is_same_v<M, WorkerFailed>) reply = {0, false, call.text};
          },
          *m);
      std::string frame = encode(MonitorMessage(reply));
      bool fits = model.size() < kFuzzUnreadReplies && bytes + frame.size() <= kFuzzUnreadBytes;
      auto pushed = box.push(frame);
      FUZZ_CHECK(pushed.has_value() == fits, "outbox took %zu bytes with %zu held in %zu replies: %s", frame.size(),
                 bytes, model.size(), pushed ? "taken" : pushed.error().text().c_str());
      if (fits) {
        bytes += frame.size();
        model.push_back(std::move(frame));
      }
    }
    FUZZ_CHECK(box.size() == model.size() && box.bytes() == bytes, "outbox miscounts what it holds");
    FUZZ_CHECK(box.size() <= kFuzzUnreadReplies && box.bytes() <= kFuzzUnreadBytes, "outbox past its bounds");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::bytes(data, size);
  // The input is a body; its first four bytes are also tried as a frame header.
  checkWorkerBody(in);
  if (in.size() >= kFrameHeaderBytes) {
    auto length = frameLength(in.substr(0, kFrameHeaderBytes), kMaxWorkerFrameBytes);
    if (length) FUZZ_CHECK(*length > 0 && *length <= kMaxWorkerFrameBytes, "frame length past its bound");
  }
  (void)decodeMonitorMessage(in);
  driveOutbox(in);
  return 0;
}
