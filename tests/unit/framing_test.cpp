/*
 * Feeds ha::framing::transferCoding the values of a message's Transfer-Encoding lines together
 * with the HTTP version and checks the outcome it picks. The result is chunked only when that is
 * the sole coding and the version is 1.1.
 */
#include "ha/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ha::framing::Coding;

TEST(Framing, TransferCodings) {
  struct Case {
    // Several lines count as one list in order: "gzip" then "chunked" is unsupported, just like
    // "gzip, chunked", while the reverse is unframeable because chunked no longer comes last. No
    // line at all means none, but an empty line is unframeable.
    std::vector<std::string_view> values;  // one per field line
    unsigned version;
    Coding want;
  } cases[] = {
      {{}, 11, Coding::none},
      {{}, 10, Coding::none},
      {{"chunked"}, 11, Coding::chunked},
      {{"Chunked"}, 11, Coding::chunked},
      {{" chunked\t"}, 11, Coding::chunked},
      {{", chunked ,"}, 11, Coding::chunked},  // empty list elements do not count
      {{"gzip"}, 11, Coding::unframeable},
      {{"identity"}, 11, Coding::unframeable},
      {{"x-unknown"}, 11, Coding::unframeable},
      {{"chunked, gzip"}, 11, Coding::unframeable},
      {{"chunked", "gzip"}, 11, Coding::unframeable},
      {{"chunked, chunked"}, 11, Coding::unframeable},
      {{"chunked;x=1"}, 11, Coding::unframeable},
      {{"chunkedx"}, 11, Coding::unframeable},
      {{""}, 11, Coding::unframeable},
      {{" , "}, 11, Coding::unframeable},
      {{"chunked"}, 10, Coding::unframeable},
      {{"gzip, chunked"}, 11, Coding::unsupported},
      {{"gzip", "chunked"}, 11, Coding::unsupported},
      {{"gzip;q=1", "CHUNKED"}, 11, Coding::unsupported},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto v : c.values) shown += "[" + std::string(v) + "]";
    SCOPED_TRACE(shown + " HTTP/" + std::to_string(c.version));
    EXPECT_EQ(ha::framing::transferCoding(c.values, c.version), c.want);
  }
}

}  // namespace
