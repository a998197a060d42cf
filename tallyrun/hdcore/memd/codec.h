#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "hdcore/memd/bytes.h"
#include "hdcore/memd/codes.h"
#include "hdcore/memd/packet.h"

// Packet layout: a 24-byte header, then the body (all integers big-endian).
//
//   0  magic     0x80 request, 0x81 response, 0x08/0x18 the same with frames,
//                0x82 server-initiated request
//   1  opcode
//   2  key length (2 bytes); with 0x08/0x18: byte 2 frame-section length,
//                byte 3 key length
//   4  extras length
//   5  datatype
//   6  vbucket (requests) or status (responses)
//   8  body length = frames + extras + key + value
//  12  opaque
//  16  CAS
//
// Body: frames, extras, key (LEB128 collection id first when collections are
// on for the command), value. A frame is one byte of type (high nibble) and
// payload length (low nibble); 15 in either nibble means "the next byte plus
// 15".
namespace hdcore::memd {

inline constexpr size_t kHeaderSize = 24;
// The largest body a reader accepts: the server's 20 MiB value limit plus
// room for key, extras and frames. A larger length is a broken or hostile
// peer and must not make us allocate it.
inline constexpr uint32_t kMaxBodyLength = 21 * 1024 * 1024;

// The bit of a HELLO feature in a feature mask; 0 for codes of 64 and above.
constexpr uint64_t FeatureBit(HelloFeature f) { return f < 64 ? uint64_t{1} << f : 0; }

// True for opcodes whose key carries the collection-id prefix.
bool IsCollectionCommand(CmdCode code);

// Appends the wire form of `packet` to `out`. On failure `out` may hold a
// partial header; nothing of it should be sent.
base::Error EncodePacket(const Packet& packet, uint64_t features, std::vector<uint8_t>* out);
// The same without the value: header, frames, extras and key. The value's
// bytes follow on the wire.
base::Error EncodePacketHead(const Packet& packet, uint64_t features, std::vector<uint8_t>* out);

// True for the magics a header may carry on the wire.
bool IsWireMagic(uint8_t magic);
// The failure of a header whose magic is none of those, made afresh.
base::Error UnknownMagicError();

// Decodes the packet whose header is `header` (24 bytes) and whose body is
// `body`. Key, extras, value and frame payloads become views into `body`.
base::Error DecodePacket(const uint8_t* header, const Bytes& body, uint64_t features, Packet* out);

}  // namespace hdcore::memd
