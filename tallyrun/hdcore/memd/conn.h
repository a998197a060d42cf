#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stream.h"
#include "hdcore/memd/codec.h"
#include "hdcore/memd/packet.h"

namespace hdcore::memd {

// A body length above kMaxBodyLength. The stream is out of step after it:
// the connection must be closed.
const base::Error& ErrPacketTooLarge();
// A header whose magic is none of the protocol's: the peer speaks another
// protocol or sends garbage. A body within the length limit is read past, but
// such a peer is out of step anyway: the connection must be closed. The
// error's text is the codec's "cannot decode status/vbucket for unknown
// packet magic"; ReadFaultDiagnosis says what the peer sent.
const base::Error& ErrNotKvReply();

// For a ReadPacket failure of a foreign header, what the peer sent ("not a
// KV protocol reply (bad magic 0x48, the port answered HTTP)"); empty for
// any other error.
std::string ReadFaultDiagnosis(const base::Error& err);
// For a ReadPacket failure of a body over the limit, the opaque its header
// carried.
std::optional<uint32_t> OversizedReplyOpaque(const base::Error& err);

// Packets gathered for one socket write. Headers, frames, extras and keys
// are encoded into one buffer; values are referenced (their buffers are
// shared until Clear), never copied.
class WriteBatch {
 public:
  // Encodes `packet` with `opaque` in place of its own. On failure the batch
  // is as it was.
  base::Error Add(const Packet& packet, uint32_t opaque, uint64_t features);
  size_t packets() const { return pieces_.size(); }
  size_t bytes() const { return bytes_; }
  bool empty() const { return pieces_.empty(); }
  // Keeps the buffers' capacity.
  void Clear();
  // The wire bytes in one piece.
  std::string Flatten() const;

 private:
  friend class Conn;
  struct Piece {
    size_t head_end;  // in heads_
    Bytes value;
  };
  std::vector<uint8_t> heads_;
  std::vector<Piece> pieces_;
  size_t bytes_ = 0;
};

// The packet codec of one connection. One task reads; writers may run beside
// the reader, each packet or batch goes out in one stream write (serialise
// writers where the stream needs it).
class Conn {
 public:
  // `stream` must outlive the codec.
  explicit Conn(base::Stream* stream) : stream_(stream) {}

  // Records a granted HELLO feature; codes of 64 and above are ignored.
  void EnableFeature(HelloFeature feature);
  bool IsFeatureEnabled(HelloFeature feature) const;
  uint64_t features() const { return features_.load(std::memory_order_acquire); }

  base::Error WritePacket(const Packet& packet);
  base::Error WriteBatch(const memd::WriteBatch& batch);
  // The batch without waiting for the peer, as base::Stream::TryWriteV
  // takes it: what the socket does not take now goes out before any later
  // write. ErrWouldWait() where the stream cannot do that.
  base::Error TryWriteBatch(const memd::WriteBatch& batch);

  struct ReadResult {
    PacketPtr packet;
    size_t bytes = 0;  // 24 + body length
  };
  // Blocks until one whole packet has been read.
  base::Result<ReadResult> ReadPacket();

 private:
  base::Error SendBatch(const memd::WriteBatch& batch, bool wait);

  base::Stream* const stream_;
  uint8_t header_buf_[kHeaderSize];  // used by the single reader only
  std::atomic<uint64_t> features_{0};
};

}  // namespace hdcore::memd
