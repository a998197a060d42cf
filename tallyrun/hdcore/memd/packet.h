#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hdcore/memd/bytes.h"
#include "hdcore/memd/codes.h"

namespace hdcore::memd {

using FrameType = uint8_t;

struct BarrierFrame {};
struct DurabilityLevelFrame {
  ::hdcore::memd::DurabilityLevel DurabilityLevel = 0;
};
struct DurabilityTimeoutFrame {
  std::chrono::nanoseconds DurabilityTimeout{0};
};
struct StreamIDFrame {
  uint16_t StreamID = 0;
};
struct OpenTracingFrame {
  Bytes TraceContext;
};
struct ServerDurationFrame {
  std::chrono::nanoseconds ServerDuration{0};
};
struct UserImpersonationFrame {
  Bytes User;
};
struct PreserveExpiryFrame {};
struct ReadUnitsFrame {
  uint16_t ReadUnits = 0;
};
struct WriteUnitsFrame {
  uint16_t WriteUnits = 0;
};
// A frame the decoder does not know; written back as it came.
struct UnsupportedFrame {
  FrameType Type = 0;
  Bytes Data;
};

// One packet of the KV protocol, request or response. Magic is 0x80, 0x81 or
// (decoded only) 0x82; the codec maps the frame-carrying magics.
struct Packet {
  CmdMagic Magic = 0;
  CmdCode Command = 0;
  uint8_t Datatype = 0;
  StatusCode Status = 0;
  uint16_t Vbucket = 0;
  uint32_t Opaque = 0;
  uint64_t Cas = 0;
  uint32_t CollectionID = 0;
  Bytes Key;
  Bytes Extras;
  Bytes Value;

  std::optional<BarrierFrame> Barrier;
  std::optional<DurabilityLevelFrame> DurabilityLevel;
  std::optional<DurabilityTimeoutFrame> DurabilityTimeout;
  std::optional<StreamIDFrame> StreamID;
  std::optional<OpenTracingFrame> OpenTracing;
  std::optional<ServerDurationFrame> ServerDuration;
  std::optional<UserImpersonationFrame> UserImpersonation;
  std::optional<PreserveExpiryFrame> PreserveExpiry;
  std::optional<ReadUnitsFrame> ReadUnits;
  std::optional<WriteUnitsFrame> WriteUnits;
  std::vector<UnsupportedFrame> UnsupportedFrames;

  // A readable dump for logs.
  std::string String() const;
};

struct PacketDeleter {
  void operator()(Packet* p) const;
};
// A pooled packet record; destroying the pointer returns it to the pool.
using PacketPtr = std::unique_ptr<Packet, PacketDeleter>;

// A cleared record from the process-wide packet pool.
PacketPtr AcquirePacket();
// Clears the record and returns it to the pool. Same as resetting the pointer.
void ReleasePacket(PacketPtr packet);

// The upper-case hex dump used by String(): offset, 16 bytes, characters.
std::string HexDump(std::string_view data);

}  // namespace hdcore::memd
