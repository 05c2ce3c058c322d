/*
 * Runs ha::validateRequest on a valid request changed in one respect, mostly, and compares the
 * refusal's exact text. The clock is a fixed instant passed in, so the window cases do not depend
 * on when the test runs. The digest is computed over the configuration, which ties those two
 * fields together: changing either one alone must be refused.
 */
#include "ha/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "support/support.h"

namespace {

using namespace std::chrono_literals;

// The result is dereferenced unchecked, so the text must be one that parseTime accepts.
ha::TimePoint at(std::string_view text) { return *ha::parseTime(text); }

// newRequest supplies the schema version and product, which stay as they are. The other fields
// checked are filled in here.
ha::Request validRequest() {
  ha::Request r = ha::newRequest();
  r.nodeID = "node-b";
  r.sentAt = "2025-03-01T14:05:09Z";
  r.nonce = "0123456789abcdef0123";
  r.config.samba = ha::json::Object{{"realm", ha::json::Value("EXAMPLE")}};
  // Must follow the last change to config, or the request would be refused for a digest mismatch.
  r.digest = *ha::digest(r.config);
  return r;
}

// The order of checks shows where two things are wrong at once: schema 0 with an empty product
// must report the schema.
TEST(ValidateRequest, ChecksInOrderWithTheirMessages) {
  // The same instant as sentAt in validRequest. The window is inclusive, so 14:00:09 and 14:10:09
  // pass, while 14:10:09.5 is already outside.
  const ha::TimePoint now = at("2025-03-01T14:05:09Z");
  struct Case {
    const char* name;
    // Edits the request after its digest was taken, so a change to config leaves the old digest
    // behind.
    std::function<void(ha::Request&)> change;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"valid", [](ha::Request&) {}, nullptr},
      {"schema 2", [](ha::Request& r) { r.schemaVersion = 2; }, "unsupported schema version"},
      {"schema checked first", [](ha::Request& r) { r.schemaVersion = 0; r.product = ""; }, "unsupported schema version"},
      {"product case", [](ha::Request& r) { r.product = "Talvo-ha"; }, "unexpected product"},
      {"node id blank", [](ha::Request& r) { r.nodeID = " \t\xC2\xA0 "; }, "invalid node identity"},
      {"node id 128 bytes", [](ha::Request& r) { r.nodeID = std::string(128, 'n'); }, nullptr},
      {"node id 129 bytes", [](ha::Request& r) { r.nodeID = std::string(129, 'n'); }, "invalid node identity"},
      {"node id length before trimming", [](ha::Request& r) { r.nodeID = " " + std::string(128, 'n'); }, "invalid node identity"},
      {"digest blank", [](ha::Request& r) { r.digest = "  "; }, "missing configuration digest"},
      {"sent_at missing", [](ha::Request& r) { r.sentAt = ""; }, "invalid sent_at"},
      {"sent_at without zone", [](ha::Request& r) { r.sentAt = "2025-03-01T14:05:09"; }, "invalid sent_at"},
      {"5 min ahead", [](ha::Request& r) { r.sentAt = "2025-03-01T14:10:09Z"; }, nullptr},
      {"5 min behind", [](ha::Request& r) { r.sentAt = "2025-03-01T14:00:09Z"; }, nullptr},
      {"5 min 1 s ahead", [](ha::Request& r) { r.sentAt = "2025-03-01T14:10:10Z"; }, "sent_at outside the accepted clock window"},
      {"5 min 1 s behind", [](ha::Request& r) { r.sentAt = "2025-03-01T14:00:08Z"; }, "sent_at outside the accepted clock window"},
      {"fraction past the window", [](ha::Request& r) { r.sentAt = "2025-03-01T14:10:09.5Z"; }, "sent_at outside the accepted clock window"},
      {"numeric offset is the same instant", [](ha::Request& r) { r.sentAt = "2025-03-01T16:05:09+02:00"; }, nullptr},
      {"digest upper case", [](ha::Request& r) {
         // Skips the seven characters of the prefix and raises only the hash, so the mismatch
         // comes from letter case in the hash alone.
         r.digest = "sha256:" + [](std::string h) { for (auto& c : h) c = static_cast<char>(std::toupper(c)); return h; }(r.digest.substr(7));
       }, "configuration digest mismatch"},
      {"digest with a blank", [](ha::Request& r) { r.digest += " "; }, "configuration digest mismatch"},
      {"config changed", [](ha::Request& r) { r.config.squidauth = ha::json::Object{}; }, "configuration digest mismatch"},
      {"version, nonce and base digest not examined", [](ha::Request& r) { r.version = ""; r.nonce = ""; r.baseDigest = "x"; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so changes do not add up.
    ha::Request r = validRequest();
    c.change(r);
    auto ok = ha::validateRequest(r, now);
    if (c.message == nullptr) {
      EXPECT_TRUE(ok) << ok.error().text();
    } else {
      // Stops here on an accepted request, as there would be no error to read below.
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().text(), c.message);
    }
  }
}

}  // namespace
