#include "hdcore/memd/codec.h"

#include <array>
#include <cstring>

#include "hdcore/memd/wire.h"

namespace hdcore::memd {
namespace {

constexpr std::array<bool, 0xd3> MakeCollectionTable() {
  std::array<bool, 0xd3> t{};
  for (CmdCode c : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0e, 0x0f, 0x1c, 0x1d, 0x83,
                    0x94, 0x95, 0xa0, 0xa2, 0xa8, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb,
                    0xcc, 0xcd, 0xce, 0xcf, 0xd0, 0xd1, 0xd2, 0x57, 0x59, 0x58}) {
    t[c] = true;
  }
  return t;
}
constexpr std::array<bool, 0xd3> kCollectionCommands = MakeCollectionTable();

// Encoded size of a frame with a variable payload.
size_t VarFrameSize(size_t payload) { return 1 + (payload >= 15 ? 1 : 0) + payload; }

base::Error CheckFramePayload(size_t n) {
  if (n > 255) return base::Errorf("frame payload of {} bytes exceeds 255 bytes", n);
  return base::Error();
}

void PutFrame(std::vector<uint8_t>* out, FrameType type, const uint8_t* data, size_t n) {
  if (n < 15) {
    out->push_back(static_cast<uint8_t>(type << 4 | n));
  } else {
    out->push_back(static_cast<uint8_t>(type << 4 | 15));
    out->push_back(static_cast<uint8_t>(n - 15));
  }
  out->insert(out->end(), data, data + n);
}

}  // namespace

bool IsCollectionCommand(CmdCode code) {
  return code < kCollectionCommands.size() && kCollectionCommands[code];
}

base::Error EncodePacketHead(const Packet& p, uint64_t features, std::vector<uint8_t>* out) {
  // Wire key prefix and extras.
  uint8_t prefix[5];
  size_t prefix_len = 0;
  uint8_t cid_extras[4];
  const uint8_t* extras = p.Extras.data();
  size_t extras_len = p.Extras.size();
  if (features & FeatureBit(FeatureCollections)) {
    if (p.Command == CmdObserve) {
      return base::New("the observe operation is not supported with collections enabled");
    }
    if (IsCollectionCommand(p.Command)) {
      prefix_len = EncodeULEB128_32(p.CollectionID, prefix);
    } else if (p.Command == CmdGetRandom) {
      StoreBE32(cid_extras, p.CollectionID);
      extras = cid_extras;
      extras_len = sizeof(cid_extras);
    } else if (p.CollectionID != 0) {
      return base::New("cannot encode collection id with a non-collection command");
    }
  } else if (p.CollectionID != 0) {
    return base::New("cannot encode collection id without the feature enabled");
  }
  const size_t key_len = prefix_len + p.Key.size();

  size_t frames_len = 0;
  if (p.Barrier) frames_len += 1;
  if (p.DurabilityLevel) frames_len += p.DurabilityTimeout ? 4 : 2;
  if (p.StreamID) frames_len += 3;
  if (p.OpenTracing) frames_len += VarFrameSize(p.OpenTracing->TraceContext.size());
  if (p.ServerDuration) frames_len += 3;
  if (p.UserImpersonation) frames_len += VarFrameSize(p.UserImpersonation->User.size());
  if (p.PreserveExpiry) frames_len += 1;
  for (const auto& f : p.UnsupportedFrames) frames_len += VarFrameSize(f.Data.size());

  CmdMagic wire_magic = p.Magic;
  if (frames_len > 0) {
    if (p.Magic == CmdMagicReq) {
      if (!(features & FeatureBit(FeatureAltRequests))) {
        return base::New("cannot use frames in req packets without enabling the feature");
      }
      wire_magic = CmdMagicReqExt;
    } else if (p.Magic == CmdMagicRes) {
      wire_magic = CmdMagicResExt;
    } else {
      return base::New("cannot use frames with an unsupported magic");
    }
    if (frames_len > 255) {
      return base::Errorf("frame section of {} bytes exceeds 255 bytes", frames_len);
    }
    if (key_len > 255) {
      return base::Errorf("key of {} bytes exceeds 255 bytes in a packet with frames", key_len);
    }
  } else if (key_len > 0xffff) {
    return base::Errorf("key of {} bytes exceeds 65535 bytes", key_len);
  }
  if (extras_len > 255) return base::Errorf("extras of {} bytes exceed 255 bytes", extras_len);
  const uint64_t body_len = frames_len + extras_len + key_len + p.Value.size();
  if (body_len > 0xffffffffu) return base::Errorf("body of {} bytes is too long", body_len);

  const size_t start = out->size();
  out->resize(start + kHeaderSize);
  uint8_t* h = out->data() + start;
  h[0] = wire_magic;
  h[1] = p.Command;
  if (frames_len > 0) {
    h[2] = static_cast<uint8_t>(frames_len);
    h[3] = static_cast<uint8_t>(key_len);
  } else {
    StoreBE16(h + 2, static_cast<uint16_t>(key_len));
  }
  h[4] = static_cast<uint8_t>(extras_len);
  h[5] = p.Datatype;
  if (p.Magic == CmdMagicReq) {
    if (p.Status != 0) return base::New("cannot specify status in a request packet");
    StoreBE16(h + 6, p.Vbucket);
  } else if (p.Magic == CmdMagicRes) {
    if (p.Vbucket != 0) return base::New("cannot specify vbucket in a response packet");
    StoreBE16(h + 6, p.Status);
  } else {
    return base::New("cannot encode status/vbucket for unknown packet magic");
  }
  StoreBE32(h + 8, static_cast<uint32_t>(body_len));
  StoreBE32(h + 12, p.Opaque);
  StoreBE64(h + 16, p.Cas);

  const bool request = p.Magic == CmdMagicReq;
  if (p.Barrier) {
    if (!request) return base::New("cannot use barrier frame in non-request packets");
    out->push_back(0x00);
  }
  if (p.DurabilityLevel || p.DurabilityTimeout) {
    if (!request) return base::New("cannot use durability level frame in non-request packets");
    if (!(features & FeatureBit(FeatureSyncReplication))) {
      return base::New("cannot use sync replication frames without enabling the feature");
    }
    if (!p.DurabilityLevel) {
      return base::New("cannot encode durability timeout frame without durability level frame");
    }
    if (p.DurabilityTimeout) {
      int64_t ms = p.DurabilityTimeout->DurabilityTimeout.count() / 1000000;
      if (ms < 0) ms = 0;
      if (ms > 0xffff) ms = 0xffff;
      uint8_t payload[3] = {p.DurabilityLevel->DurabilityLevel};
      StoreBE16(payload + 1, static_cast<uint16_t>(ms));
      PutFrame(out, 1, payload, 3);
    } else {
      PutFrame(out, 1, &p.DurabilityLevel->DurabilityLevel, 1);
    }
  }
  if (p.StreamID) {
    if (!request) return base::New("cannot use stream id frame in non-request packets");
    uint8_t payload[2];
    StoreBE16(payload, p.StreamID->StreamID);
    PutFrame(out, 2, payload, 2);
  }
  if (p.OpenTracing) {
    if (!request) return base::New("cannot use open tracing frame in non-request packets");
    if (!(features & FeatureBit(FeatureOpenTracing))) {
      return base::New("cannot use open tracing frames without enabling the feature");
    }
    const Bytes& ctx = p.OpenTracing->TraceContext;
    if (auto err = CheckFramePayload(ctx.size())) return err;
    PutFrame(out, 3, ctx.data(), ctx.size());
  }
  if (p.ServerDuration) {
    if (p.Magic != CmdMagicRes) {
      return base::New("cannot use server duration frame in non-response packets");
    }
    if (!(features & FeatureBit(FeatureDurations))) {
      return base::New("cannot use server duration frames without enabling the feature");
    }
    uint8_t payload[2];
    StoreBE16(payload, EncodeSrvDura16(p.ServerDuration->ServerDuration));
    PutFrame(out, 0, payload, 2);
  }
  if (p.UserImpersonation) {
    if (!request) return base::New("cannot use user impersonation frame in non-request packets");
    const Bytes& user = p.UserImpersonation->User;
    if (auto err = CheckFramePayload(user.size())) return err;
    PutFrame(out, 4, user.data(), user.size());
  }
  if (p.PreserveExpiry) {
    if (!request) return base::New("cannot use preserve expiry frame in non-request packets");
    if (!(features & FeatureBit(FeaturePreserveExpiry))) {
      return base::New("cannot use preserve expiry frames without enabling the feature");
    }
    out->push_back(0x50);
  }
  for (const auto& f : p.UnsupportedFrames) {
    if (f.Type > 14) return base::Errorf("cannot encode frame type {} above 14", f.Type);
    if (auto err = CheckFramePayload(f.Data.size())) return err;
    PutFrame(out, f.Type, f.Data.data(), f.Data.size());
  }

  out->insert(out->end(), extras, extras + extras_len);
  out->insert(out->end(), prefix, prefix + prefix_len);
  out->insert(out->end(), p.Key.data(), p.Key.data() + p.Key.size());
  return base::Error();
}

base::Error EncodePacket(const Packet& p, uint64_t features, std::vector<uint8_t>* out) {
  if (auto err = EncodePacketHead(p, features, out)) return err;
  out->insert(out->end(), p.Value.data(), p.Value.data() + p.Value.size());
  return base::Error();
}

namespace {

void DecodeRequestFrame(FrameType type, const Bytes& payload, Packet* p) {
  const uint8_t* d = payload.data();
  const size_t n = payload.size();
  switch (type) {
    case 0:
      if (n == 0) {
        p->Barrier.emplace();
        return;
      }
      break;
    case 1:
      if (n == 1 || n == 3) {
        p->DurabilityLevel.emplace().DurabilityLevel = d[0];
        if (n == 3) {
          p->DurabilityTimeout.emplace().DurabilityTimeout =
              std::chrono::milliseconds(LoadBE16(d + 1));
        }
        return;
      }
      break;
    case 2:
      if (n == 2) {
        p->StreamID.emplace().StreamID = LoadBE16(d);
        return;
      }
      break;
    case 3:
      p->OpenTracing.emplace().TraceContext = payload;
      return;
    case 4:
      p->UserImpersonation.emplace().User = payload;
      return;
    case 5:
      p->PreserveExpiry.emplace();
      return;
  }
  p->UnsupportedFrames.push_back(UnsupportedFrame{type, payload});
}

void DecodeResponseFrame(FrameType type, const Bytes& payload, Packet* p) {
  const uint8_t* d = payload.data();
  if (payload.size() == 2) {
    switch (type) {
      case 0:
        p->ServerDuration.emplace().ServerDuration = DecodeSrvDura16(LoadBE16(d));
        return;
      case 1:
        p->ReadUnits.emplace().ReadUnits = LoadBE16(d);
        return;
      case 2:
        p->WriteUnits.emplace().WriteUnits = LoadBE16(d);
        return;
    }
  }
  p->UnsupportedFrames.push_back(UnsupportedFrame{type, payload});
}

}  // namespace

bool IsWireMagic(uint8_t magic) {
  switch (magic) {
    case CmdMagicReq:
    case CmdMagicReqExt:
    case CmdMagicRes:
    case CmdMagicResExt:
    case CmdMagicServerReq:
      return true;
    default:
      return false;
  }
}

base::Error UnknownMagicError() {
  return base::New("cannot decode status/vbucket for unknown packet magic");
}

base::Error DecodePacket(const uint8_t* h, const Bytes& body, uint64_t features, Packet* p) {
  const CmdMagic wire_magic = h[0];
  switch (wire_magic) {
    case CmdMagicReq:
    case CmdMagicReqExt:
      p->Magic = CmdMagicReq;
      p->Vbucket = LoadBE16(h + 6);
      break;
    case CmdMagicRes:
    case CmdMagicResExt:
      p->Magic = CmdMagicRes;
      p->Status = LoadBE16(h + 6);
      break;
    case CmdMagicServerReq:
      p->Magic = CmdMagicServerReq;
      break;
    default:
      return UnknownMagicError();
  }
  p->Command = h[1];
  p->Datatype = h[5];
  p->Opaque = LoadBE32(h + 12);
  p->Cas = LoadBE64(h + 16);
  const size_t extras_len = h[4];
  const bool framed = wire_magic == CmdMagicReqExt || wire_magic == CmdMagicResExt;
  const size_t frames_len = framed ? h[2] : 0;
  const size_t key_len = framed ? h[3] : LoadBE16(h + 2);
  if (frames_len + extras_len + key_len > body.size()) {
    return base::Errorf("packet body of {} bytes is shorter than its frames, extras and key",
                        body.size());
  }
  const uint8_t* b = body.data();
  const bool request_frames = wire_magic == CmdMagicReqExt;
  size_t pos = 0;
  while (pos < frames_len) {
    FrameType type = b[pos] >> 4;
    size_t len = b[pos] & 0x0f;
    ++pos;
    if (type == 15) {
      if (pos >= frames_len) return base::New("frame type escape runs past the frame section");
      type = static_cast<FrameType>(b[pos++] + 15);
    }
    if (len == 15) {
      if (pos >= frames_len) return base::New("frame length escape runs past the frame section");
      len = b[pos++] + size_t{15};
    }
    if (len > frames_len - pos) return base::New("frame payload runs past the frame section");
    const Bytes payload = body.Sub(pos, len);
    pos += len;
    if (request_frames) {
      DecodeRequestFrame(type, payload, p);
    } else {
      DecodeResponseFrame(type, payload, p);
    }
  }
  p->Extras = body.Sub(frames_len, extras_len);
  p->Key = body.Sub(frames_len + extras_len, key_len);
  const size_t value_off = frames_len + extras_len + key_len;
  p->Value = body.Sub(value_off, body.size() - value_off);

  if (features & FeatureBit(FeatureCollections)) {
    if (p->Command == CmdObserve) {
      return base::New("the observe operation is not supported with collections enabled");
    }
    if (IsCollectionCommand(p->Command) && !p->Key.empty()) {
      auto cid = DecodeULEB128_32(p->Key.view());
      if (!cid.ok()) return cid.error();
      p->CollectionID = cid->value;
      p->Key = p->Key.Sub(cid->bytes, p->Key.size() - cid->bytes);
    }
  }
  return base::Error();
}

}  // namespace hdcore::memd
