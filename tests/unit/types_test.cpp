#include "ha/types.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <string>

namespace {

using ha::SharedConfig;
using ha::json::Array;
using ha::json::Object;
using ha::json::Value;

// A configuration as the peer's decoder would give it from `text`.
SharedConfig configFrom(std::string_view text) {
  auto req = ha::decodeRequest(std::string("{\"config\":") + std::string(text) + "}");
  EXPECT_TRUE(req) << text << ": " << (req ? "" : req.error().text());
  return req ? req->config : SharedConfig{};
}

// ---------------------------------------------------------------------------
// Canonical text and digest

TEST(Digest, KnownValues) {
  // Expected digests were computed from the literal texts with sha256sum.
  struct Case {
    const char* config;
    const char* canonical;
    const char* digest;
  };
  const Case cases[] = {
      {R"({"samba":null,"squidauth":null})", R"({"samba":null,"squidauth":null})",
       "sha256:75297a94aa3824118082a8ecfbb9af8ce22af041f7dd8ed32403d983cf7d07c7"},
      {R"({})", R"({"samba":null,"squidauth":null})",
       "sha256:75297a94aa3824118082a8ecfbb9af8ce22af041f7dd8ed32403d983cf7d07c7"},
      {R"({"samba":{},"squidauth":{}})", R"({"samba":{},"squidauth":{}})",
       "sha256:6093980b84f25c6c7e38cf774c7796bdfa077ecde599163815bb8455a8458f5c"},
      {R"({"samba":{"b": 1.0, "a": "x<y"}})", R"({"samba":{"a":"x<y","b":1},"squidauth":null})",
       "sha256:aa8fc748cb4ecca0e0043b068d57252492866d7c7737bc2e108ecd6b1b803687"},
      {R"({"squidauth":{"aa":"tab\t","a":"\u2028","B":{"k":[{"b":null,"a":true}]}},
           "samba":{"n":[1e0,0.000001,0.0000001,1e21,12345678901234567890,-0.0]}})",
       R"({"samba":{"n":[1,0.000001,1e-7,1e+21,12345678901234567000,-0]},"squidauth":{"B":{"k":[{"a":true,"b":null}]},"a":"\u2028","aa":"tab\t"}})",
       "sha256:74090eef7560f51f593f5032a945ffdc1d92fcadf4e01df3fe8db474395b4db5"},
  };
  for (const Case& c : cases) {
    SharedConfig cfg = configFrom(c.config);
    EXPECT_EQ(*ha::canonicalJSON(cfg), c.canonical) << c.config;
    EXPECT_EQ(*ha::digest(cfg), c.digest) << c.config;
  }
}

TEST(Digest, EqualExactlyWhenTheValuesAreEqual) {
  const std::string base = *ha::digest(configFrom(R"({"samba":{"a":1,"b":[{"y":2,"x":1}]},"squidauth":{}})"));
  // Member order, white space, number spelling and repeated members do not matter...
  for (const char* same : {
           R"({"squidauth":{},"samba":{"b":[{"x":1,"y":2}],"a":1}})",
           R"({ "samba" : { "a" : 1.0 , "b" : [ { "x" : 10e-1 , "y" : 2e0 } ] } , "squidauth" : { } })",
           R"({"samba":{"a":5,"b":[{"y":2,"x":1}],"a":1},"squidauth":{}})",
           R"({"samba":{"a":1,"b":[{"y":2,"x":1}]},"squidauth":{},"samba":{"a":1,"b":[{"x":1,"y":2}]}})",
       }) {
    EXPECT_EQ(*ha::digest(configFrom(same)), base) << same;
  }
  // ...while any difference in value does, absent versus empty sections included.
  for (const char* other : {
           R"({"samba":{"a":1,"b":[{"x":2,"y":1}]},"squidauth":{}})",
           R"({"samba":{"a":1,"b":[{"y":2,"x":1}]},"squidauth":null})",
           R"({"samba":{"a":"1","b":[{"y":2,"x":1}]},"squidauth":{}})",
           R"({"samba":{"a":1,"b":[{"y":2,"x":1},null]},"squidauth":{}})",
           R"({"samba":{"A":1,"b":[{"y":2,"x":1}]},"squidauth":{}})",
       }) {
    EXPECT_NE(*ha::digest(configFrom(other)), base) << other;
  }
}

TEST(Digest, ValuesBuiltInMemoryDigestAsTheirRoundTripWould) {
  // Invalid UTF-8 and integers held by code reach the digest as the peer would read them back.
  SharedConfig inMemory;
  inMemory.samba = Object{{"t", std::string("a\xFFz")}, {"big", std::int64_t{1234567890123456789}}};
  SharedConfig roundTripped = configFrom(*ha::json::encode(ha::toValue(inMemory)));
  EXPECT_EQ(*ha::canonicalJSON(inMemory), "{\"samba\":{\"big\":1234567890123456800,\"t\":\"a\xEF\xBF\xBDz\"},\"squidauth\":null}");
  EXPECT_EQ(*ha::digest(inMemory), *ha::digest(roundTripped));

  // Names that read back as U+FFFD collide (the later in byte order wins) or
  // move: "\xFF" becomes EF BF BD and so sorts before U+FFFE (EF BF BE).
  SharedConfig names;
  names.samba = Object{{"\x80", 1}, {"\x81", 2}};
  names.squidauth = Object{{"\xFF", "lone"}, {"\xEF\xBF\xBE", "nonchar"}};
  EXPECT_EQ(*ha::canonicalJSON(names),
            "{\"samba\":{\"\xEF\xBF\xBD\":2},\"squidauth\":{\"\xEF\xBF\xBD\":\"lone\",\"\xEF\xBF\xBE\":\"nonchar\"}}");
  EXPECT_EQ(*ha::digest(names), *ha::digest(configFrom(*ha::json::encode(ha::toValue(names)))));
}

TEST(Digest, UnencodableNumbersFail) {
  SharedConfig cfg;
  cfg.squidauth = Object{{"x", std::nan("")}};
  EXPECT_FALSE(ha::canonicalJSON(cfg));
  auto d = ha::digest(cfg);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "json: unsupported value: NaN");
}

// ---------------------------------------------------------------------------
// Apply request

ha::Request sampleRequest() {
  ha::Request r = ha::newRequest();
  r.nodeID = "node-a";
  r.sentAt = "2025-03-01T14:05:09Z";
  r.nonce = "0123456789abcdef";
  r.baseDigest = "";
  r.digest = "sha256:x";
  r.config.samba = Object{{"realm", "EX<&>"}, {"n", 1.5}};
  return r;
}

TEST(RequestRecord, WrittenCompactInWireOrderWithEveryMember) {
  const char* expected =
      R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"node-a","sent_at":"2025-03-01T14:05:09Z",)"
      R"("nonce":"0123456789abcdef","base_digest":"","digest":"sha256:x",)"
      R"("config":{"samba":{"n":1.5,"realm":"EX\u003c\u0026\u003e"},"squidauth":null}})";
  EXPECT_EQ(*ha::encodeRequest(sampleRequest()), expected);
  EXPECT_EQ(*ha::json::encode(ha::toValue(sampleRequest())), expected);
}

TEST(RequestRecord, DecodesWhatWasEncoded) {
  ha::Request sent = sampleRequest();
  auto got = ha::decodeRequest(*ha::encodeRequest(sent));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ha::toValue(*got), ha::toValue(sent));
}

TEST(RequestRecord, DecodingIsStrictOutsideTheSections) {
  struct Case {
    const char* body;
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"schema_version":1,"extra":true})", R"(json: unknown field "extra")"},
      {R"({"config":{"samba":{},"other":{}}})", R"(json: unknown field "other")"},
      {R"({"config":{"samba":{"anything":{"goes":[1]}},"squidauth":{"x":null}}})", ""},
      {R"({"Schema_Version":1,"NODE_ID":"n","Config":{"SAMBA":{}}})", ""},
      {R"({"nonce":"a"} trailing text is not examined)", ""},
      {R"(null)", ""},
      {R"({"config":null})", ""},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"([])", "json: cannot decode array into a value of type apply request"},
      {R"({"config":{"samba":[]}})", R"(json: cannot decode array into field "samba" of type object)"},
      {R"({"config":"x"})", R"(json: cannot decode string into field "config" of type shared configuration)"},
      {R"({"schema_version":"1"})", R"(json: cannot decode string into field "schema_version" of type integer)"},
      {R"({"schema_version":1.0})", R"(json: cannot decode number 1.0 into field "schema_version" of type integer)"},
      {R"({"nonce":"abc)", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto got = ha::decodeRequest(c.body);
    if (*c.error == '\0') {
      EXPECT_TRUE(got) << c.body << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().text(), c.error) << c.body;
    }
  }
}

TEST(RequestRecord, MissingMembersStayEmptyAndRepeatedOnesTakeTheLastValue) {
  auto got = ha::decodeRequest(R"({"node_id":"a","NODE_ID":"b","config":{"samba":{"x":1}},"config":{"squidauth":{}}})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->schemaVersion, 0);
  EXPECT_EQ(got->product, "");
  EXPECT_EQ(got->nodeID, "b");
  EXPECT_FALSE(got->config.samba);
  EXPECT_EQ(got->config.squidauth, Object{});
}

// Every reader of a config member keeps the later one whole: nothing of an
// earlier member survives, and a later null leaves no sections at all.
TEST(SharedConfigMember, TheLaterOneWinsWholeInRequestsAndAnswers) {
  struct Case {
    const char* members;
    const char* config;  // the encoding of what is read
  };
  const Case cases[] = {
      {R"("config":{"samba":{"x":1}},"config":null)", R"({"samba":null,"squidauth":null})"},
      {R"("config":null,"config":{"samba":{"x":1}})", R"({"samba":{"x":1},"squidauth":null})"},
      {R"("config":{"samba":{"x":1},"squidauth":{}},"config":{"squidauth":{"y":2}})",
       R"({"samba":null,"squidauth":{"y":2}})"},
      {R"("config":{"samba":{"x":1}},"Config":{"samba":{"y":2}})", R"({"samba":{"y":2},"squidauth":null})"},
  };
  auto encoded = [](const SharedConfig& c) {
    std::string out;
    EXPECT_TRUE(ha::encodeSharedConfigTo(out, c));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const std::string body = std::string("{") + c.members + "}";
    auto req = ha::decodeRequest(body);
    ASSERT_TRUE(req) << req.error().text();
    EXPECT_EQ(encoded(req->config), c.config);
    auto answer = ha::decodeResponse(body);
    ASSERT_TRUE(answer) << answer.error().text();
    // An answer's config is optional: a later null makes it absent, not empty.
    if (std::string_view(c.members).ends_with("null")) {
      EXPECT_FALSE(answer->config);
    } else {
      ASSERT_TRUE(answer->config);
      EXPECT_EQ(encoded(*answer->config), c.config);
    }
  }
}

// ---------------------------------------------------------------------------
// Daemon answer

TEST(ResponseRecord, InitialRecords) {
  EXPECT_EQ(*ha::encodeResponse(ha::stateAnswer()),
            R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"","status":"ok","state":"","digest":""})");
  EXPECT_EQ(*ha::encodeResponse(ha::applyAnswer()),
            R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"","status":"","state":"","digest":""})");
  ha::Response err = ha::errorAnswer();
  err.nodeID = "b";
  err.errors = std::vector<std::string>{"invalid_request: bad <input>"};
  err.pending = std::vector<std::string>{};       // empty: left out
  err.diagnostics = Object{};                     // empty: left out
  EXPECT_EQ(*ha::encodeResponse(err),
            R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"b","status":"error","state":"failed","digest":"",)"
            R"("errors":["invalid_request: bad \u003cinput\u003e"]})");
}

ha::Response fullAnswer() {
  ha::Response r = ha::applyAnswer();
  r.nodeID = "n";
  r.status = "applied";
  r.state = "applied";
  r.digest = "sha256:d";
  r.baseDigest = "sha256:b";
  r.config = SharedConfig{Object{{"k", true}}, std::nullopt};
  r.pending = std::vector<std::string>{"p"};
  r.errors = std::vector<std::string>{"e1", "e2"};
  r.receivedAt = "t1";
  r.validatedAt = "t2";
  r.pendingAt = "t3";
  r.appliedAt = "t4";
  r.failedAt = "t5";
  r.lastSyncAt = "t6";
  r.diagnostics = Object{{"z", 1}, {"a", Array{}}};
  return r;
}

TEST(ResponseRecord, EveryMemberInDeclaredOrder) {
  const char* expected =
      R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"n","status":"applied","state":"applied",)"
      R"("digest":"sha256:d","base_digest":"sha256:b","config":{"samba":{"k":true},"squidauth":null},"pending":["p"],)"
      R"("errors":["e1","e2"],"received_at":"t1","validated_at":"t2","pending_at":"t3","applied_at":"t4","failed_at":"t5",)"
      R"("last_sync_at":"t6","diagnostics":{"a":[],"z":1}})";
  EXPECT_EQ(*ha::encodeResponse(fullAnswer()), expected);
  EXPECT_EQ(*ha::json::encode(ha::toValue(fullAnswer())), expected);
  EXPECT_EQ(*ha::json::encode(ha::toValue(ha::errorAnswer())), *ha::encodeResponse(ha::errorAnswer()));
}

TEST(ResponseRecord, DecodingIsLenientButReadsOneWholeValue) {
  auto got = ha::decodeResponse(*ha::encodeResponse(fullAnswer()));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ha::toValue(*got), ha::toValue(fullAnswer()));

  auto lenient = ha::decodeResponse(R"( {"Schema_Version":1,"unknown":[{}],"config":null,"errors":null,"DIGEST":"d"} )");
  ASSERT_TRUE(lenient) << lenient.error().text();
  EXPECT_EQ(lenient->schemaVersion, 1);
  EXPECT_EQ(lenient->digest, "d");
  EXPECT_FALSE(lenient->config);
  EXPECT_FALSE(lenient->errors);

  EXPECT_FALSE(ha::decodeResponse(R"({"digest":"d"} {})"));
  EXPECT_FALSE(ha::decodeResponse(R"({"errors":[1]})"));
  EXPECT_FALSE(ha::decodeResponse(""));
}

// ---------------------------------------------------------------------------
// Timestamps

using namespace std::chrono;

TEST(Timestamps, FormattedInUtcWithWholeSecondsRoundedDown) {
  struct Case {
    ha::TimePoint t;
    const char* text;
  };
  const sys_days day = 2025y / March / 1;
  const Case cases[] = {
      {ha::TimePoint(day + 14h + 5min + 9s), "2025-03-01T14:05:09Z"},
      {ha::TimePoint(day + 14h + 5min + 9s + 999ms), "2025-03-01T14:05:09Z"},
      {ha::TimePoint{}, "1970-01-01T00:00:00Z"},
      {ha::TimePoint{} - 1ms, "1969-12-31T23:59:59Z"},
      {ha::TimePoint{} - 1500ms, "1969-12-31T23:59:58Z"},
      {ha::TimePoint(sys_days(2024y / February / 29) + 23h + 59min + 59s), "2024-02-29T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(ha::formatTime(c.t), c.text);
}

TEST(Timestamps, ParsesRfc3339WithZonesAndFractions) {
  const ha::TimePoint base(sys_days(2025y / March / 1) + 14h + 5min + 9s);
  struct Case {
    const char* text;
    ha::TimePoint t;
  };
  const Case cases[] = {
      {"2025-03-01T14:05:09Z", base},
      {"2025-03-01T15:05:09+01:00", base},
      {"2025-03-01T09:35:09-04:30", base},
      {"2025-03-01T14:05:09-00:00", base},
      {"2025-03-02T13:05:09+23:00", base},
      {"2025-03-01T14:05:09.5Z", base + 500ms},
      {"2025-03-01T14:05:09.000000001Z", base + duration_cast<ha::TimePoint::duration>(1ns)},
      {"2025-03-01T14:05:09.123456789+00:00", base + duration_cast<ha::TimePoint::duration>(123456789ns)},
      {"2025-03-01T14:05:09.1234567899Z", base + duration_cast<ha::TimePoint::duration>(123456789ns)},
      {"1969-12-31T23:59:59.5Z", ha::TimePoint{} - 500ms},
      {"2024-02-29T00:00:00Z", ha::TimePoint(sys_days(2024y / February / 29))},
      {"2000-02-29T00:00:00Z", ha::TimePoint(sys_days(2000y / February / 29))},
  };
  for (const Case& c : cases) {
    auto t = ha::parseTime(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(*t, c.t) << c.text;
  }
  EXPECT_EQ(*ha::parseTime(ha::formatTime(base)), base);
}

TEST(Timestamps, RefusesWhatIsNotRfc3339) {
  for (const char* bad : {
           "", "2025-03-01", "2025-03-01T14:05Z", "2025-03-01 14:05:09Z", "2025-03-01t14:05:09Z",
           "2025-03-01T14:05:09z", "2025-03-01T14:05:09", "2025-03-01T14:05:09+0100", "2025-03-01T14:05:09+01",
           "2025-03-01T14:05:09.Z", "2025-3-01T14:05:09Z", "25-03-01T14:05:09Z",
           "2025-03-01T14:05:09Z ", " 2025-03-01T14:05:09Z", "2025-00-01T00:00:00Z", "2025-13-01T00:00:00Z",
           "2025-01-00T00:00:00Z", "2025-04-31T00:00:00Z", "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z",
           "2025-03-01T24:00:00Z", "2025-03-01T23:60:00Z", "2025-03-01T23:59:60Z", "2025-03-01T14:05:09+24:00",
           "2025-03-01T14:05:09+01:60", "+2025-03-01T14:05:09Z", "2025-03-01T14:05:09.5.5Z", "2025-03-01T14:05:-9Z",
       }) {
    EXPECT_FALSE(ha::parseTime(bad)) << bad;
  }
  auto t = ha::parseTime("2025-13-01T00:00:00Z");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), R"(parsing time "2025-13-01T00:00:00Z": month out of range)");
}

// RFC 3339 puts no bound on the digits of the fraction; a peer or a nonce
// file writing more than nanoseconds must still be read, to the same second.
// (Inputs a fuzzer once found mishandled.)
TEST(Timestamps, LongFractionsAreReadAndCutAtNanoseconds) {
  struct Case {
    const char* text;
    sys_seconds instant;
  };
  const sys_seconds base = sys_days{year{2025} / 3 / 1} + hours{14} + minutes{5} + seconds{9};
  const Case cases[] = {
      {"2025-03-01T16:05:09.1234567189+02:00", base},
      {"2025-03-01T14:05:09.99999999999999999999Z", base},
      {"2025-03-01T14:05:09.0000000001Z", base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ha::parseTime(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(floor<seconds>(*t), c.instant);
  }
  // The nanoseconds that fit are kept, the rest dropped without rounding up.
  auto t = ha::parseTime("2025-03-01T14:05:09.9999999999Z");
  ASSERT_TRUE(t.has_value());
  // The system clock counts nanoseconds with libstdc++, microseconds with libc++.
  EXPECT_EQ(t->time_since_epoch() - floor<seconds>(*t).time_since_epoch(),
            floor<ha::TimePoint::duration>(nanoseconds{999999999}));
}

// ---------------------------------------------------------------------------
// Small helpers

TEST(Fingerprint, NormalisesOperatorTypedForms) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string in;
    std::string out;  // or the error text
  };
  const Case cases[] = {
      {"sha256:" + hex, "sha256:" + hex},
      {hex, "sha256:" + hex},
      {"  SHA256:" + upper + " \r\n", "sha256:" + hex},
      {"\t" + upper + "\n", "sha256:" + hex},
      {"\xC2\xA0sha256:" + hex + "\xE3\x80\x80", "sha256:" + hex},  // no-break and ideographic spaces
      {"sha256: " + hex, "fingerprint must be 64 hex characters"},
      {"sha256:sha256:" + hex, "fingerprint must be 64 hex characters"},
      {"sha1:" + hex, "fingerprint must be 64 hex characters"},
      {"01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef",
       "fingerprint must be 64 hex characters"},
      {"", "fingerprint must be 64 hex characters"},
      {"sha256:", "fingerprint must be 64 hex characters"},
      {hex.substr(0, 63) + "g", "fingerprint is not hexadecimal"},
      {hex.substr(0, 32) + " " + hex.substr(33), "fingerprint is not hexadecimal"},
  };
  for (const Case& c : cases) {
    auto got = ha::normalizeFingerprint(c.in);
    EXPECT_EQ(got ? *got : got.error().text(), c.out) << c.in;
  }
}

TEST(Helpers, Sha256Hex) {
  EXPECT_EQ(ha::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ha::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Helpers, StringValueAndStateString) {
  Object state{{"state", "pending"}, {"n", 1}, {"empty", ""}};
  Object blank{{"state", ""}};
  Object wrongType{{"state", Array{}}};
  EXPECT_EQ(ha::stringValue(&state, "state"), "pending");
  EXPECT_EQ(ha::stringValue(&state, "n"), "");
  EXPECT_EQ(ha::stringValue(&state, "missing"), "");
  EXPECT_EQ(ha::stringValue(nullptr, "state"), "");
  EXPECT_EQ(ha::stateString(&state, "applied"), "pending");
  EXPECT_EQ(ha::stateString(&blank, "applied"), "applied");
  EXPECT_EQ(ha::stateString(&wrongType, "applied"), "applied");
  EXPECT_EQ(ha::stateString(nullptr, "applied"), "applied");
}

TEST(Helpers, MustJSONIndentsAndEndsWithALineFeed) {
  EXPECT_EQ(ha::mustJSON(Value(ha::json::Record{{"b", "<"}, {"a", Array{}}})), "{\n  \"b\": \"\\u003c\",\n  \"a\": []\n}\n");
  EXPECT_EQ(ha::mustJSON(Value(std::nan(""))), "\n");
}

}  // namespace
