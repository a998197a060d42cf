#include "mcproto/mc_response.h"

#include <fmt/format.h>

namespace mcproto {
namespace {

void PutBE16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}
void PutBE32(std::string* out, uint32_t v) {
  PutBE16(out, static_cast<uint16_t>(v >> 16));
  PutBE16(out, static_cast<uint16_t>(v));
}
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) { return uint32_t{BE16(p)} << 16 | BE16(p + 2); }

}  // namespace

std::string MCResponse::HeaderBytes() const {
  std::string out;
  out.reserve(24 + Extras.size() + Key.size());
  out.push_back(static_cast<char>(0x81));
  out.push_back(static_cast<char>(Opcode));
  PutBE16(&out, static_cast<uint16_t>(Key.size()));
  out.push_back(static_cast<char>(Extras.size()));
  out.push_back(static_cast<char>(DataType));
  PutBE16(&out, Status);
  PutBE32(&out, static_cast<uint32_t>(Body.size() + Key.size() + Extras.size()));
  PutBE32(&out, Opaque);
  PutBE32(&out, static_cast<uint32_t>(Cas >> 32));
  PutBE32(&out, static_cast<uint32_t>(Cas));
  out += Extras;
  out += Key;
  return out;
}

std::string MCResponse::Bytes() const { return HeaderBytes() + Body; }

MCResponse::IOResult MCResponse::Transmit(base::Stream& w) const {
  IOResult res;
  auto write = [&](const std::string& data) {
    auto n = w.Write(data.data(), data.size());
    if (!n.ok()) {
      res.err = n.error();
      return false;
    }
    res.bytes += *n;
    return true;
  };
  if (Body.size() < 128) {
    write(Bytes());
  } else if (write(HeaderBytes())) {
    write(Body);
  }
  return res;
}

MCResponse::IOResult MCResponse::Receive(base::Stream& r, std::vector<uint8_t>* header) {
  return ReceiveInternal(r, header, nullptr, nullptr, nullptr);
}

MCResponse::IOResult MCResponse::ReceiveWithBuf(base::Stream& r, std::vector<uint8_t>* header,
                                                std::vector<uint8_t> buf) {
  return ReceiveInternal(r, header, &buf, nullptr, nullptr);
}

MCResponse::IOResult MCResponse::ReceiveWithDatapool(base::Stream& r, std::vector<uint8_t>* header,
                                                     const BufferGetter& getter,
                                                     const BufferReleaser& releaser) {
  return ReceiveInternal(r, header, nullptr, &getter, &releaser);
}

MCResponse::IOResult MCResponse::ReceiveInternal(base::Stream& r, std::vector<uint8_t>* header,
                                                 std::vector<uint8_t>* given,
                                                 const BufferGetter* getter,
                                                 const BufferReleaser* releaser) {
  std::vector<uint8_t> fresh_header;
  if (header == nullptr || header->size() < 24) {
    fresh_header.resize(24);
    header = &fresh_header;
  }
  uint8_t* h = header->data();
  IOResult res;
  if (auto err = base::ReadFull(r, h, 24)) {
    res.err = err;
    return res;
  }
  res.bytes = 24;
  size_t frames_len = 0, key_len = 0;
  switch (h[0]) {
    case 0x18:
      frames_len = h[2];
      key_len = h[3];
      break;
    case 0x80:
    case 0x81:
      key_len = BE16(h + 2);
      break;
    default:
      res.err = base::Errorf("bad magic: 0x{:02x}", h[0]);
      return res;
  }
  Opcode = h[1];
  const size_t extras_len = h[4];
  DataType = h[5];
  Status = BE16(h + 6);
  const uint32_t body_len = BE32(h + 8);
  Opaque = BE32(h + 12);
  Cas = uint64_t{BE32(h + 16)} << 32 | BE32(h + 20);

  std::vector<uint8_t> body;
  if (given != nullptr && given->capacity() >= body_len) {
    body = std::move(*given);
    body.resize(body_len);
  } else if (getter != nullptr) {
    auto got = (*getter)(body_len);
    if (got.ok() && got->size() >= body_len) {
      body = std::move(*got);
      body.resize(body_len);
      recycle_ = *releaser;
    } else {
      body.resize(body_len);
    }
  } else {
    body.resize(body_len);
  }
  if (body_len > 0) {
    if (auto err = base::ReadFull(r, body.data(), body_len)) {
      res.err = err == base::ErrEOF() ? base::ErrUnexpectedEOF() : err;
      return res;
    }
  }
  res.bytes += body_len;
  if (frames_len + extras_len + key_len > body_len) {
    res.err = base::Errorf(
        "Panic in Receive. Response {} \\n\n                        key len {} extra len {} "
        "bodylen {}",
        String(), key_len, extras_len, body_len);
    return res;
  }
  const char* p = reinterpret_cast<const char*>(body.data());
  FlexibleExtras.assign(p, frames_len);
  Extras.assign(p + frames_len, extras_len);
  Key.assign(p + frames_len + extras_len, key_len);
  Body.assign(p + frames_len + extras_len + key_len, body_len - frames_len - extras_len - key_len);
  if (recycle_) pooled_ = std::move(body);
  return res;
}

std::pair<uint16_t, uint16_t> MCResponse::ComputeUnits() const {
  uint16_t read_units = 0, write_units = 0;
  const auto* fe = reinterpret_cast<const uint8_t*>(FlexibleExtras.data());
  const size_t n = FlexibleExtras.size();
  size_t pos = 0;
  while (pos < n) {
    const uint8_t type = fe[pos] >> 4;
    size_t len = fe[pos] & 0x0f;
    size_t header = 1;
    if (type == 15) ++header;
    if (len == 15) {
      if (pos + header >= n) break;
      len = fe[pos + header] + size_t{15};
      ++header;
    }
    const size_t payload = pos + header;
    if (payload + len > n) break;
    if (len >= 2 && type == 1)
      read_units = static_cast<uint16_t>(fe[payload] << 8 | fe[payload + 1]);
    if (len >= 2 && type == 2)
      write_units = static_cast<uint16_t>(fe[payload] << 8 | fe[payload + 1]);
    // header + len is at least 1, so a zero-length frame still moves on.
    pos = payload + len;
  }
  return {read_units, write_units};
}

void MCResponse::Recycle() {
  std::call_once(recycle_once_, [this] {
    if (recycle_) recycle_(std::move(pooled_));
  });
}

std::string MCResponse::String() const {
  std::string frames;
  for (size_t i = 0; i < FlexibleExtras.size(); ++i) {
    frames += (i == 0 ? "" : " ") + std::to_string(static_cast<uint8_t>(FlexibleExtras[i]));
  }
  return fmt::format("{{MCResponse status={} keylen={}, extralen={}, bodylen={}, flexible=[{}]}}",
                     StatusName(Status), Key.size(), Extras.size(), Body.size(), frames);
}

std::string MCResponse::Error() const {
  return fmt::format("MCResponse status={}, opcode={}, opaque={}, msg: {}", StatusName(Status),
                     CommandName(Opcode), Opaque, Body);
}

base::Result<uint64_t> TapParseUint64(base::Stream& r) {
  uint8_t b[8];
  if (auto err = base::ReadFull(r, b, 8)) return err;
  return uint64_t{BE32(b)} << 32 | BE32(b + 4);
}

base::Result<std::vector<uint16_t>> TapParseVBList(base::Stream& r) {
  uint8_t b[2];
  if (auto err = base::ReadFull(r, b, 2)) return err;
  std::vector<uint16_t> out(BE16(b));
  for (auto& vb : out) {
    if (auto err = base::ReadFull(r, b, 2)) return err;
    vb = BE16(b);
  }
  return out;
}

}  // namespace mcproto
