#include "hdcore/memd/conn.h"

#include <sys/uio.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hdcore/memd/wire.h"

namespace hdcore::memd {
namespace {

// Write buffers are reused per thread; a buffer that grew past this is
// dropped rather than kept.
constexpr size_t kMaxPooledBuffer = 1 << 20;
thread_local std::vector<uint8_t> pooled_write_buffer;

class ScopedWriteBuffer {
 public:
  ScopedWriteBuffer() { buf_.swap(pooled_write_buffer); }
  ~ScopedWriteBuffer() {
    buf_.clear();
    if (buf_.capacity() <= kMaxPooledBuffer && buf_.capacity() > pooled_write_buffer.capacity()) {
      buf_.swap(pooled_write_buffer);
    }
  }
  std::vector<uint8_t>* get() { return &buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// A header whose magic is none of the protocol's. The text is the codec's
// own; what the peer sent (the magic, and where the bytes read as text, what
// they are) is kept for the connection's log.
class NotKvReplyError : public base::ErrorInfo {
 public:
  explicit NotKvReplyError(const uint8_t* header) : cause_(UnknownMagicError()) {
    const std::string_view head(reinterpret_cast<const char*>(header), kHeaderSize);
    seen_ = fmt::format("{} (bad magic {:#04x}", ErrNotKvReply().Message(), header[0]);
    if (head.starts_with("HTTP/")) {
      seen_ += ", the port answered HTTP";
    } else if (head.starts_with("<!DOCTYPE") || head.starts_with("<html")) {
      // An HTTP server's error page for a request it cannot parse.
      seen_ += ", the port answered HTML";
    } else if (std::all_of(head.begin(), head.end(), [](char c) {
                 return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\r' || c == '\n';
               })) {
      seen_ += ", the reply is text";
    }
    seen_ += ")";
  }
  std::string Message() const override { return cause_.Message(); }
  std::vector<base::Error> Causes() const override { return {cause_}; }
  bool Is(const base::Error& target) const override { return target == ErrNotKvReply(); }
  const std::string& seen() const { return seen_; }

 private:
  base::Error cause_;
  std::string seen_;
};

// A reply header whose body length is over the limit; the opaque names the
// request it answers.
class PacketTooLargeError : public base::ErrorInfo {
 public:
  PacketTooLargeError(uint32_t body_len, uint32_t opaque)
      : cause_(ErrPacketTooLarge()), body_len_(body_len), opaque_(opaque) {}
  std::string Message() const override {
    return fmt::format("body length {} exceeds the limit of {} bytes: {}", body_len_,
                       kMaxBodyLength, cause_.Message());
  }
  std::vector<base::Error> Causes() const override { return {cause_}; }
  uint32_t opaque() const { return opaque_; }

 private:
  base::Error cause_;
  uint32_t body_len_;
  uint32_t opaque_;
};

}  // namespace

const base::Error& ErrPacketTooLarge() {
  static const base::Error e = base::New("packet body too large");
  return e;
}

std::string ReadFaultDiagnosis(const base::Error& err) {
  const auto* foreign = base::As<NotKvReplyError>(err);
  return foreign ? foreign->seen() : std::string();
}

std::optional<uint32_t> OversizedReplyOpaque(const base::Error& err) {
  const auto* large = base::As<PacketTooLargeError>(err);
  if (!large) return std::nullopt;
  return large->opaque();
}

const base::Error& ErrNotKvReply() {
  static const base::Error e = base::New("not a KV protocol reply");
  return e;
}

void Conn::EnableFeature(HelloFeature feature) {
  const uint64_t bit = FeatureBit(feature);
  if (bit == 0) return;
  features_.fetch_or(bit, std::memory_order_acq_rel);
}

bool Conn::IsFeatureEnabled(HelloFeature feature) const {
  return (features() & FeatureBit(feature)) != 0;
}

base::Error Conn::WritePacket(const Packet& packet) {
  ScopedWriteBuffer buf;
  if (auto err = EncodePacket(packet, features(), buf.get())) return err;
  auto written = stream_->Write(buf.get()->data(), buf.get()->size());
  if (!written.ok()) return written.error();
  if (*written < buf.get()->size()) return base::ErrShortWrite();
  return base::Error();
}

base::Error WriteBatch::Add(const Packet& packet, uint32_t opaque, uint64_t features) {
  const size_t start = heads_.size();
  if (auto err = EncodePacketHead(packet, features, &heads_)) {
    heads_.resize(start);
    return err;
  }
  StoreBE32(heads_.data() + start + 12, opaque);
  pieces_.push_back(Piece{heads_.size(), packet.Value});
  bytes_ += heads_.size() - start + packet.Value.size();
  return base::Error();
}

void WriteBatch::Clear() {
  heads_.clear();
  pieces_.clear();
  bytes_ = 0;
}

std::string WriteBatch::Flatten() const {
  std::string out;
  out.reserve(bytes_);
  size_t from = 0;
  for (const Piece& piece : pieces_) {
    out.append(reinterpret_cast<const char*>(heads_.data()) + from, piece.head_end - from);
    out.append(piece.value.view());
    from = piece.head_end;
  }
  return out;
}

base::Error Conn::WriteBatch(const memd::WriteBatch& batch) { return SendBatch(batch, true); }

base::Error Conn::TryWriteBatch(const memd::WriteBatch& batch) { return SendBatch(batch, false); }

base::Error Conn::SendBatch(const memd::WriteBatch& batch, bool wait) {
  if (batch.empty()) return base::Error();
  // Heads run together until a value splits them.
  thread_local std::vector<iovec> iov;
  iov.clear();
  size_t from = 0;
  for (const auto& piece : batch.pieces_) {
    if (piece.value.empty()) continue;
    iov.push_back({const_cast<uint8_t*>(batch.heads_.data()) + from, piece.head_end - from});
    iov.push_back({const_cast<uint8_t*>(piece.value.data()), piece.value.size()});
    from = piece.head_end;
  }
  if (from < batch.heads_.size()) {
    iov.push_back({const_cast<uint8_t*>(batch.heads_.data()) + from, batch.heads_.size() - from});
  }
  const int count = static_cast<int>(iov.size());
  auto written = wait ? stream_->WriteV(iov.data(), count) : stream_->TryWriteV(iov.data(), count);
  if (!written.ok()) return written.error();
  if (*written < batch.bytes()) return base::ErrShortWrite();
  return base::Error();
}

base::Result<Conn::ReadResult> Conn::ReadPacket() {
  if (auto err = base::ReadFull(*stream_, header_buf_, kHeaderSize)) return err;
  const uint32_t body_len = LoadBE32(header_buf_ + 8);
  const bool kv_magic = IsWireMagic(header_buf_[0]);
  // Another protocol's bytes give no length worth reading: the magic says
  // more. Within the limit the body is still read, so the stream stays at
  // the next packet.
  if (!kv_magic && body_len > kMaxBodyLength) return base::Make<NotKvReplyError>(header_buf_);
  if (body_len > kMaxBodyLength) {
    return base::Make<PacketTooLargeError>(body_len, LoadBE32(header_buf_ + 12));
  }
  Bytes body;
  if (body_len > 0) {
    auto buf = std::make_shared_for_overwrite<uint8_t[]>(body_len);
    if (auto err = base::ReadFull(*stream_, buf.get(), body_len)) {
      return err == base::ErrEOF() ? base::ErrUnexpectedEOF() : err;
    }
    const uint8_t* data = buf.get();
    body = Bytes(std::move(buf), data, body_len);
  }
  if (!kv_magic) return base::Make<NotKvReplyError>(header_buf_);
  PacketPtr packet = AcquirePacket();
  if (auto err = DecodePacket(header_buf_, body, features(), packet.get())) return err;
  return ReadResult{std::move(packet), kHeaderSize + body_len};
}

}  // namespace hdcore::memd
