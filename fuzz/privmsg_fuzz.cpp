// What the root monitor decodes is whatever a worker taken over chooses to
// send. Any bytes must decode or be refused without a crash, never allocate
// past the frame bounds, and what decodes must come out of the encoder the
// same way twice (nothing is read that the encoder would not write).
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
  return 0;
}
