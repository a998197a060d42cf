#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/stream.h"
#include "mcproto/mcproto.h"

namespace mcproto {

// A response of the memcached binary protocol. Written with magic 0x81 and
// no frame section; read from 0x80, 0x81 or 0x18 headers.
class MCResponse {
 public:
  using BufferGetter = std::function<base::Result<std::vector<uint8_t>>(size_t size)>;
  using BufferReleaser = std::function<void(std::vector<uint8_t>)>;

  struct IOResult {
    size_t bytes = 0;
    base::Error err;
  };

  CommandCode Opcode = 0;
  ::mcproto::Status Status = 0;
  uint32_t Opaque = 0;
  uint64_t Cas = 0;
  std::string Extras;
  std::string FlexibleExtras;  // the undecoded frame section of a 0x18 reply
  std::string Key;
  std::string Body;
  bool Fatal = false;
  uint8_t DataType = 0;

  // 24 + extras + key + body (frames not counted).
  size_t Size() const { return 24 + Extras.size() + Key.size() + Body.size(); }
  std::string HeaderBytes() const;
  std::string Bytes() const;
  IOResult Transmit(base::Stream& w) const;

  IOResult Receive(base::Stream& r, std::vector<uint8_t>* header);
  IOResult ReceiveWithBuf(base::Stream& r, std::vector<uint8_t>* header, std::vector<uint8_t> buf);
  IOResult ReceiveWithDatapool(base::Stream& r, std::vector<uint8_t>* header,
                               const BufferGetter& getter, const BufferReleaser& releaser);

  // (read units, write units) from the frame section.
  std::pair<uint16_t, uint16_t> ComputeUnits() const;
  // Returns a pooled body buffer to its pool, once.
  void Recycle();

  std::string String() const;
  std::string Error() const;

 private:
  IOResult ReceiveInternal(base::Stream& r, std::vector<uint8_t>* header, std::vector<uint8_t>* buf,
                           const BufferGetter* getter, const BufferReleaser* releaser);

  std::vector<uint8_t> pooled_;  // the body buffer while it belongs to a pool
  std::function<void(std::vector<uint8_t>)> recycle_;
  std::once_flag recycle_once_;
};

// One big-endian unsigned 64-bit value.
base::Result<uint64_t> TapParseUint64(base::Stream& r);
// A 16-bit count, then that many 16-bit vbucket ids.
base::Result<std::vector<uint16_t>> TapParseVBList(base::Stream& r);

}  // namespace mcproto
