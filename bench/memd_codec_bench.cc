// Encode and decode of a typical GET request/response pair.

#include <benchmark/benchmark.h>

#include <vector>

#include "hdcore/memd/codec.h"
#include "hdcore/memd/conn.h"

namespace hdcore::memd {
namespace {

constexpr uint64_t kFeatures =
    FeatureBit(FeatureCollections) | FeatureBit(FeatureAltRequests) | FeatureBit(FeatureDurations);

Packet GetRequest() {
  Packet p;
  p.Magic = CmdMagicReq;
  p.Command = CmdGet;
  p.Vbucket = 517;
  p.Opaque = 12345;
  p.CollectionID = 8;
  p.Key = "user::0000012345";
  return p;
}

Packet GetResponse() {
  Packet p;
  p.Magic = CmdMagicRes;
  p.Command = CmdGet;
  p.Opaque = 12345;
  p.Cas = 0x1614884ddaf80000;
  p.Datatype = 0x01;
  p.Extras = std::string("\x02\x00\x00\x00", 4);
  p.Value = R"({"name":"Ada","city":"London","visits":42,"tags":["a","b","c"]})";
  p.ServerDuration.emplace().ServerDuration = std::chrono::microseconds(250);
  return p;
}

// A stream that accepts writes and replays one fixed wire image forever.
class LoopStream : public base::Stream {
 public:
  explicit LoopStream(std::vector<uint8_t> wire) : wire_(std::move(wire)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    const size_t take = std::min(n, wire_.size() - pos_);
    std::memcpy(buf, wire_.data() + pos_, take);
    pos_ = (pos_ + take) % wire_.size();
    return take;
  }
  base::Result<size_t> Write(const void*, size_t n) override { return n; }

 private:
  std::vector<uint8_t> wire_;
  size_t pos_ = 0;
};

void BM_EncodeRequest(benchmark::State& state) {
  const Packet req = GetRequest();
  std::vector<uint8_t> out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(EncodePacket(req, kFeatures, &out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRequest);

void BM_EncodeResponse(benchmark::State& state) {
  const Packet res = GetResponse();
  std::vector<uint8_t> out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(EncodePacket(res, kFeatures, &out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeResponse);

std::vector<uint8_t> Wire(const Packet& p) {
  std::vector<uint8_t> out;
  if (EncodePacket(p, kFeatures, &out)) std::abort();
  return out;
}

// Decoding as the reader does it: a fresh shared body, a pooled record.
void DecodeLoop(benchmark::State& state, const Packet& p) {
  const std::vector<uint8_t> wire = Wire(p);
  const size_t body_len = wire.size() - kHeaderSize;
  for (auto _ : state) {
    auto buf = std::make_shared_for_overwrite<uint8_t[]>(body_len);
    std::memcpy(buf.get(), wire.data() + kHeaderSize, body_len);
    const uint8_t* data = buf.get();
    Bytes body(std::move(buf), data, body_len);
    PacketPtr packet = AcquirePacket();
    benchmark::DoNotOptimize(DecodePacket(wire.data(), body, kFeatures, packet.get()));
    benchmark::DoNotOptimize(packet->Value.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeRequest(benchmark::State& state) { DecodeLoop(state, GetRequest()); }
BENCHMARK(BM_DecodeRequest);

void BM_DecodeResponse(benchmark::State& state) { DecodeLoop(state, GetResponse()); }
BENCHMARK(BM_DecodeResponse);

// The whole Conn path over an in-memory stream.
void BM_ConnWriteRequest(benchmark::State& state) {
  LoopStream s({0});
  Conn c(&s);
  c.EnableFeature(FeatureCollections);
  c.EnableFeature(FeatureAltRequests);
  const Packet req = GetRequest();
  for (auto _ : state) benchmark::DoNotOptimize(c.WritePacket(req));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnWriteRequest);

void BM_ConnReadResponse(benchmark::State& state) {
  LoopStream s(Wire(GetResponse()));
  Conn c(&s);
  c.EnableFeature(FeatureCollections);
  for (auto _ : state) {
    auto r = c.ReadPacket();
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnReadResponse);

}  // namespace
}  // namespace hdcore::memd
