/*
 * Checks the framed messages that the monitor and the worker exchange. encode puts a length header
 * before a body, frameLength judges that header against a limit, and decodeWorkerMessage or
 * decodeMonitorMessage parses the body alone. Field limits are enforced on decoding, so the tests
 * can build a bad body by encoding an oversized value or by patching bytes of a good one. The last
 * test covers Outbox, which queues frames under a limit of count and one of bytes.
 */
#include "ha/privmsg.h"

#include <gtest/gtest.h>

namespace {

using namespace ha::privmsg;
using namespace std::chrono_literals;

// The decoders take a body without its header. A frame shorter than the header makes substr throw.
std::string bodyOf(const std::string& frame) { return frame.substr(kFrameHeaderBytes); }

TEST(Privmsg, WorkerMessagesRoundTrip) {
  // The microseconds are not zero, so a decoder that dropped encoded digits would change the
  // second encoding.
  const ha::TimePoint at = ha::TimePoint(1740837909123456us);
  // Some values sit on their limits: 90000ms is the longest deadline accepted and 257 bytes the
  // longest nonce. The refusal test below goes one past each.
  const WorkerMessage cases[] = {
      HelperCall{7, ha::HelperAction::Apply, 90000ms, R"({"base_digest":"","config":{}})"},
      HelperCall{8, ha::HelperAction::State, 0ms, "{}"},
      HelperCancel{9},
      NonceCall{10, at, std::string(257, 'n')},
      AuditCall{11, "error", "invalid_request: unexpected product"},
      WorkerFailed{"accept: too many open files"},
      HistoryCall{12, HistoryOp::Begin, 0, R"({"seq":0})"},
      HistoryCall{13, HistoryOp::Finish, 42, "applied"},
      HistoryCall{14, HistoryOp::LoadWindow, 0, ""},
      HistoryCall{15, HistoryOp::SaveWindow, 0, R"({"pending":null,"last_revert":null})"},
      HistoryCall{16, HistoryOp::Newest, 0, ""},
      ReloadDone{true, ""},
      ReloadDone{false, "cannot load node certificate: tls: private key does not match public key"},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.index());
    std::string frame = encode(m);
    // Only the header is handed over, as a reader has it before it knows how much body to expect.
    auto length = frameLength(std::string_view(frame).substr(0, kFrameHeaderBytes), kMaxWorkerFrameBytes);
    ASSERT_TRUE(length) << length.error().text();
    // The length counts the body and leaves out the header itself.
    EXPECT_EQ(*length, frame.size() - kFrameHeaderBytes);
    auto back = decodeWorkerMessage(bodyOf(frame));
    ASSERT_TRUE(back) << back.error().text();
    // Comparing the two encodings covers the encoded fields without needing equality on the
    // message types.
    EXPECT_EQ(encode(*back), frame);
  }
}

TEST(Privmsg, MonitorMessagesRoundTrip) {
  // The 70000 byte reply has a length that does not fit in 16 bits, and the first Reload carries a
  // chain of exactly the greatest size allowed.
  for (const MonitorMessage& m : {MonitorMessage(Reply{3, true, std::string(70000, 'x')}),
                                  MonitorMessage(Reply{4, false, "replayed request nonce"}),
                                  MonitorMessage(StopWorker{}),
                                  MonitorMessage(Reload{std::string(kMaxMaterialBytes, 'c'), "key", "der", "secondary"}),
                                  MonitorMessage(Reload{})}) {
    std::string frame = encode(m);
    auto back = decodeMonitorMessage(bodyOf(frame));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(encode(*back), frame);
  }
}

// Each case is a valid message with one thing wrong; the monitor refuses it
// with the text it then prints.
TEST(Privmsg, RefusesEveryFieldOutOfBounds) {
  // Builds a HelperCall body, then overwrites the action and deadline in place, so that values
  // such as action 4 can be sent although the enum may have no name for them.
  auto helper = [](std::uint8_t action, std::uint32_t ms, std::size_t inputBytes) {
    std::string b = bodyOf(encode(WorkerMessage(HelperCall{1, ha::HelperAction::State, 0ms, std::string(inputBytes, 'i')})));
    // The type takes byte 0 and the id bytes 1 to 4, which puts the action at byte 5.
    b[5] = static_cast<char>(action);
    // The deadline follows as four bytes, highest first: 90001 becomes 00 01 5f 91 in bytes 6 to
    // 9.
    for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<char>((ms >> (24 - 8 * i)) & 0xff);
    return b;
  };
  std::string nonceTooLong = bodyOf(encode(WorkerMessage(NonceCall{1, {}, std::string(258, 'n')})));
  // The capital letter is what makes this event no name; the lower case form passes in the round
  // trip.
  std::string badEvent = bodyOf(encode(WorkerMessage(AuditCall{1, "Error", "x"})));
  std::string eventTooLong = bodyOf(encode(WorkerMessage(AuditCall{1, std::string(33, 'e'), "x"})));
  std::string failureTooLong = bodyOf(encode(WorkerMessage(WorkerFailed{std::string(4097, 'f')})));
  std::string statusTooLong = bodyOf(encode(WorkerMessage(HistoryCall{1, HistoryOp::Finish, 1, std::string(257, 's')})));
  std::string unknownHistoryOp = bodyOf(encode(WorkerMessage(HistoryCall{1, HistoryOp::Begin, 0, "{}"})));
  // The operation sits where a helper call has its action, after the type and the id.
  unknownHistoryOp[5] = 6;
  std::string detailAtLimit = bodyOf(encode(WorkerMessage(AuditCall{1, "error", std::string(8192, 'd')})));
  std::string detailTooLong = bodyOf(encode(WorkerMessage(AuditCall{1, "error", std::string(8193, 'd')})));
  std::string truncated = helper(1, 0, 10);
  // The body still announces ten bytes of input but now holds nine.
  truncated.pop_back();
  struct Case {
    const char* name;
    // Bodies with zero bytes are given an explicit length, since a plain literal would end at the
    // first zero.
    std::string body;
    // nullptr means the body is accepted. Those cases pair with one that is a single step over the
    // same limit.
    const char* error;
  } cases[] = {
      {"empty", "", "privmsg: truncated message"},
      {"unknown type", std::string("\x09\0\0\0\1", 5), "privmsg: unknown message type 9"},
      {"monitor's type number 0", std::string(1, '\0'), "privmsg: unknown message type 0"},
      {"unknown action", helper(4, 0, 2), "privmsg: unknown helper action 4"},
      {"action 0", helper(0, 0, 2), "privmsg: unknown helper action 0"},
      {"deadline at the limit", helper(3, 90000, 2), nullptr},
      {"deadline past the limit", helper(3, 90001, 2), "privmsg: helper deadline beyond the helper's own"},
      {"input at the limit", helper(3, 0, kMaxHelperInputBytes), nullptr},
      {"input past the limit", helper(3, 0, kMaxHelperInputBytes + 1), "privmsg: helper input longer than 2097152 bytes"},
      {"input shorter than said", truncated, "privmsg: truncated message"},
      {"trailing byte", helper(1, 0, 2) + "x", "privmsg: trailing bytes after the message"},
      {"nonce past the limit", nonceTooLong, "privmsg: nonce longer than 257 bytes"},
      {"event not a name", badEvent, "privmsg: audit event is not a name"},
      {"event past the limit", eventTooLong, "privmsg: audit event longer than 32 bytes"},
      {"failure text past the limit", failureTooLong, "privmsg: failure text longer than 4096 bytes"},
      {"audit detail at the limit", detailAtLimit, nullptr},
      {"audit detail past the limit", detailTooLong, "privmsg: audit detail longer than 8192 bytes"},
      {"cancel without id", std::string("\x02\0\0", 3), "privmsg: truncated message"},
      {"history status past the limit", statusTooLong, "privmsg: history text longer than 256 bytes"},
      {"unknown history operation", unknownHistoryOp, "privmsg: unknown history operation 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decodeWorkerMessage(c.body);
    if (!c.error) {
      EXPECT_TRUE(m) << m.error().text();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), c.error);
    }
  }
}

// The reload's material is bounded field by field in the worker too: it is
// the monitor's, but the worker decodes nothing unchecked.
TEST(Privmsg, ReloadMessagesOutOfBoundsAreRefused) {
  // One byte over the limit, placed in one field at a time, so the error must name that field.
  const std::string big(kMaxMaterialBytes + 1, 'x');
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"chain", bodyOf(encode(MonitorMessage(Reload{big, "", "", ""}))), "privmsg: certificate chain longer than 65536 bytes"},
      {"key", bodyOf(encode(MonitorMessage(Reload{"", big, "", ""}))), "privmsg: key longer than 65536 bytes"},
      {"peer", bodyOf(encode(MonitorMessage(Reload{"", "", big, ""}))), "privmsg: peer certificate longer than 65536 bytes"},
      {"role", bodyOf(encode(MonitorMessage(Reload{"", "", "", std::string(17, 'r')}))),
       "privmsg: sync role longer than 16 bytes"},
      {"trailing byte", bodyOf(encode(MonitorMessage(Reload{}))) + "x", "privmsg: trailing bytes after the message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decodeMonitorMessage(c.body);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.error);
  }
  std::string flag = bodyOf(encode(WorkerMessage(ReloadDone{true, ""})));
  // ReloadDone carries no id, so its flag comes straight after the type byte. Any value but 0 and
  // 1 is refused instead of being read as true.
  flag[1] = 2;
  EXPECT_EQ(decodeWorkerMessage(flag).error().text(), "privmsg: flag is neither 0 nor 1");
  EXPECT_EQ(decodeWorkerMessage(bodyOf(encode(WorkerMessage(ReloadDone{false, std::string(4097, 't')})))).error().text(),
            "privmsg: reload answer longer than 4096 bytes");
}

TEST(Privmsg, FrameLengthBounds) {
  // Writes a header by hand, highest byte first: 100 becomes 00 00 00 64.
  auto header = [](std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  };
  // The limit is inclusive: 100 passes and 101 does not.
  EXPECT_EQ(*frameLength(header(100), 100), 100u);
  EXPECT_EQ(frameLength(header(101), 100).error().text(), "privmsg: message of 101 bytes is over the limit of 100");
  EXPECT_EQ(frameLength(header(0), 100).error().text(), "privmsg: empty message");
  // Four 0xff bytes are negative where char is signed; the number in the error shows that they
  // were read as unsigned.
  EXPECT_EQ(frameLength(header(0xffffffff), kMaxWorkerFrameBytes).error().text(),
            "privmsg: message of 4294967295 bytes is over the limit of " + std::to_string(kMaxWorkerFrameBytes));
}

// What the monitor holds for a worker that does not read: each bound refuses
// the frame that would cross it and keeps what it held; taking frames off the
// front makes room again.
TEST(Privmsg, OutboxBoundsWhatWaitsForTheWorker) {
  // Room for three frames and ten bytes in all; the first two pushes use exactly the ten bytes.
  Outbox box(3, 10);
  EXPECT_TRUE(box.push("aaaa"));
  EXPECT_TRUE(box.push("bbbbbb"));
  // Two of three places are taken, so it is the byte limit alone that refuses this frame.
  auto overBytes = box.push("c");
  ASSERT_FALSE(overBytes);
  EXPECT_EQ(overBytes.error().text(), "privmsg: more than 10 bytes of replies unread by the worker");
  EXPECT_EQ(box.size(), 2u);
  EXPECT_EQ(box.bytes(), 10u);
  // Frees the four bytes of the oldest frame. Six remain, and the next push brings them to seven.
  box.pop();
  EXPECT_EQ(box.front(), "bbbbbb");
  EXPECT_TRUE(box.push("c"));
  // An empty frame costs no bytes but takes the third place, so the next push meets the count
  // limit with bytes to spare.
  EXPECT_TRUE(box.push(""));
  auto overCount = box.push("");
  ASSERT_FALSE(overCount);
  EXPECT_EQ(overCount.error().text(), "privmsg: more than 3 replies unread by the worker");
  EXPECT_EQ(box.bytes(), 7u);
  // The byte count must fall to zero with the frames, or the emptied box would go on refusing.
  box.clear();
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(box.bytes(), 0u);
}

}  // namespace
