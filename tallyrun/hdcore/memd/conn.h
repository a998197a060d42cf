#pragma once

#include <atomic>
#include <cstdint>

#include "base/result.h"
#include "base/stream.h"
#include "hdcore/memd/codec.h"
#include "hdcore/memd/packet.h"

namespace hdcore::memd {

// A body length above kMaxBodyLength. The stream is out of step after it:
// the connection must be closed.
const base::Error& ErrPacketTooLarge();

// The packet codec of one connection. One task reads; writers may run beside
// the reader, each packet goes out in one stream write (serialise writers
// where the stream needs it).
class Conn {
 public:
  // `stream` must outlive the codec.
  explicit Conn(base::Stream* stream) : stream_(stream) {}

  // Records a granted HELLO feature; codes of 64 and above are ignored.
  void EnableFeature(HelloFeature feature);
  bool IsFeatureEnabled(HelloFeature feature) const;
  uint64_t features() const { return features_.load(std::memory_order_acquire); }

  base::Error WritePacket(const Packet& packet);

  struct ReadResult {
    PacketPtr packet;
    size_t bytes = 0;  // 24 + body length
  };
  // Blocks until one whole packet has been read.
  base::Result<ReadResult> ReadPacket();

 private:
  base::Stream* const stream_;
  uint8_t header_buf_[kHeaderSize];  // used by the single reader only
  std::atomic<uint64_t> features_{0};
};

}  // namespace hdcore::memd
