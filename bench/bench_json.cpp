// Throughput of the digest over a shared configuration of realistic shape:
// the daemon computes it for every state query and every apply request.
#include <benchmark/benchmark.h>

#include <string>

#include "ha/json.h"
#include "ha/types.h"

namespace {

constexpr std::size_t kDocumentBytes = 256 * 1024;

// About kDocumentBytes of section content: nested objects and arrays, texts
// with escapes and non-ASCII, integral and fractional numbers. Byte for byte
// the document of the shared json-parse harness (its gen.py), whose size
// counts characters: each entry's two-byte "é"s count once.
std::string sharedConfigText() {
  std::string samba = "{";
  std::string squid = "{";
  constexpr std::size_t kExtraBytesPerEntry = 2;
  for (int i = 0; samba.size() + squid.size() - kExtraBytesPerEntry * static_cast<std::size_t>(i) < kDocumentBytes; ++i) {
    std::string n = std::to_string(i);
    std::string& s = i % 3 == 0 ? squid : samba;
    if (s.size() > 1) s += ',';
    s += "\"share_" + n + "\":{\"path\":\"/srv/share " + n + "\\\\data\",\"comment\":\"R\\u00e9pertoire <" + n +
         "> & \\\"quoted\\\"\\n\",\"size_gb\":" + std::to_string(i * 1.25) + ",\"ratio\":0.000" + n +
         "1,\"big\":1e" + std::to_string(i % 40) + ",\"users\":[\"alice\",\"bob\",{\"uid\":" + n +
         ",\"groups\":[1,2,3,[true,false,null]]}],\"enabled\":true,\"note\":\"\xC3\xA9t\xC3\xA9\"}";
  }
  return "{\"samba\":" + samba + "},\"squidauth\":" + squid + "}}";
}

ha::SharedConfig decode(const std::string& text) {
  auto req = ha::decodeRequest("{\"config\":" + text + "}");
  return req ? req->config : ha::SharedConfig{};
}

void BM_Digest(benchmark::State& state) {
  const ha::SharedConfig cfg = decode(sharedConfigText());
  const std::size_t bytes = ha::canonicalJSON(cfg)->size();
  for (auto _ : state) {
    auto d = ha::digest(cfg);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Digest);

// What a receiver does with an apply body: decode it, then digest what it decoded.
void BM_DecodeAndDigest(benchmark::State& state) {
  const std::string body = "{\"config\":" + sharedConfigText() + "}";
  for (auto _ : state) {
    auto req = ha::decodeRequest(body);
    auto d = ha::digest(req->config);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeAndDigest);

void BM_Parse(benchmark::State& state) {
  const std::string text = sharedConfigText();
  for (auto _ : state) {
    auto v = ha::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_EncodeResponse(benchmark::State& state) {
  ha::Response r = ha::stateAnswer();
  r.config = decode(sharedConfigText());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = ha::encodeResponse(r);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeResponse);

}  // namespace
