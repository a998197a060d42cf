#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/stream.h"
#include "hdcore/memd/codec.h"
#include "hdcore/memd/wire.h"
#include "hdcore/memd_client.h"

namespace hdcore {

// An in-memory connection: replies are scripted, writes recorded.
class PipeConn : public MemdConn {
 public:
  struct Shared {
    base::Channel<memd::Packet> to_client{64};
    std::mutex mu;  // guards written
    std::vector<memd::Packet> written;
    std::atomic<int> writes{0};      // socket writes: a batch is one
    std::atomic<int> try_writes{0};  // of them, writes that must not wait
    std::atomic<bool> closed{false};
    std::atomic<bool> fail_close{false};  // Close reports a failure
    std::atomic<bool> must_wait{false};   // no write without waiting, as on TLS
  };
  explicit PipeConn(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  base::Error Close() override {
    s_->closed = true;
    s_->to_client.Close();
    return s_->fail_close ? base::New("close failed") : base::Error();
  }
  void EnableFeature(memd::HelloFeature f) override { features_ |= memd::FeatureBit(f); }
  bool IsFeatureEnabled(memd::HelloFeature f) const override {
    return (features_ & memd::FeatureBit(f)) != 0;
  }
  uint64_t FeatureMask() const override { return features_; }
  std::string LocalAddr() const override { return "127.0.0.1:5000"; }
  std::string RemoteAddr() const override { return "127.0.0.1:11210"; }
  base::Result<memd::Conn::ReadResult> ReadPacket() override {
    auto p = s_->to_client.Recv();
    if (!p) return base::ErrEOF();
    memd::PacketPtr out = memd::AcquirePacket();
    *out = *p;
    return memd::Conn::ReadResult{std::move(out), 24 + p->Value.size()};
  }
  void Release() override {}
  base::Error WritePacket(const memd::Packet& p) override {
    if (s_->closed) return base::New("closed");
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->writes++;
    s_->written.push_back(p);
    return base::Error();
  }
  // Records what a server would read: the batch decoded packet by packet.
  base::Error WriteBatch(const memd::WriteBatch& batch) override {
    if (s_->closed) return base::New("closed");
    const std::string wire = batch.Flatten();
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->writes++;
    for (size_t at = 0; at < wire.size();) {
      const auto* head = reinterpret_cast<const uint8_t*>(wire.data() + at);
      const uint32_t body_len = memd::LoadBE32(head + 8);
      memd::Packet p;
      const memd::Bytes body = memd::Bytes::Copy(head + memd::kHeaderSize, body_len);
      if (auto err = memd::DecodePacket(head, body, features_, &p)) return err;
      s_->written.push_back(std::move(p));
      at += memd::kHeaderSize + body_len;
    }
    return base::Error();
  }
  // A pipe never fills up, so a write that must not wait is a plain one,
  // unless the test makes every write wait.
  bool WritesWithoutWaiting() const override { return !s_->must_wait; }
  base::Error TryWriteBatch(const memd::WriteBatch& batch) override {
    s_->try_writes++;
    return WriteBatch(batch);
  }

 private:
  std::shared_ptr<Shared> s_;
  std::atomic<uint64_t> features_{0};
};

inline std::shared_ptr<MemdClient> PipeClient(const std::shared_ptr<PipeConn::Shared>& s,
                                              int dcp_queue = 0,
                                              PostCompleteErrorHandler handler = {}) {
  MemdClientProps p;
  p.PostErrHandler = std::move(handler);
  p.ClientID = "pipe";
  p.Conn = std::make_unique<PipeConn>(s);
  p.DcpQueueSize = dcp_queue;
  return MemdClient::New(std::move(p));
}

inline memd::Packet Reply(uint32_t opaque, memd::CmdCode cmd, uint16_t status = 0) {
  memd::Packet p;
  p.Magic = memd::CmdMagicRes;
  p.Command = cmd;
  p.Opaque = opaque;
  p.Status = status;
  return p;
}

}  // namespace hdcore
