#include "hdcore/memd/packet.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "base/text.h"

namespace hdcore::memd {
namespace {

// Released records are kept per thread first, then in a shared list, so that
// the common acquire/release pair on one thread takes no lock.
constexpr size_t kLocalPoolSize = 64;
constexpr size_t kSharedPoolSize = 1024;

struct SharedPool {
  std::mutex mu;  // guards free
  std::vector<Packet*> free;
};

SharedPool& Shared() {
  static SharedPool* pool = new SharedPool();  // never destroyed: threads may outlive statics
  return *pool;
}

struct LocalPool {
  std::vector<Packet*> free;
  ~LocalPool() {
    for (Packet* p : free) delete p;
  }
};

thread_local LocalPool local_pool;

}  // namespace

void PacketDeleter::operator()(Packet* p) const {
  *p = Packet();
  if (local_pool.free.size() < kLocalPoolSize) {
    local_pool.free.push_back(p);
    return;
  }
  SharedPool& shared = Shared();
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    if (shared.free.size() < kSharedPoolSize) {
      shared.free.push_back(p);
      return;
    }
  }
  delete p;
}

PacketPtr AcquirePacket() {
  if (!local_pool.free.empty()) {
    Packet* p = local_pool.free.back();
    local_pool.free.pop_back();
    return PacketPtr(p);
  }
  SharedPool& shared = Shared();
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    if (!shared.free.empty()) {
      Packet* p = shared.free.back();
      shared.free.pop_back();
      return PacketPtr(p);
    }
  }
  return PacketPtr(new Packet());
}

void ReleasePacket(PacketPtr packet) { packet.reset(); }

std::string HexDump(std::string_view data) {
  std::string out;
  if (data.empty()) return out;
  const size_t rows = (data.size() + 15) / 16;
  std::string chars;
  for (size_t i = 0; i < rows * 16; ++i) {
    if (i % 16 == 0) out += fmt::format("{:4d}", i);
    if (i % 8 == 0) out += ' ';
    if (i < data.size()) {
      const auto c = static_cast<uint8_t>(data[i]);
      out += fmt::format(" {:02X}", c);
      chars += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
    } else {
      out += "   ";
      chars += ' ';
    }
    if (i % 16 == 15) {
      out += "  ";
      out += chars;
      out += '\n';
      chars.clear();
    }
  }
  return out;
}

std::string Packet::String() const {
  std::string out = fmt::format(
      "memd.Packet{{Magic:0x{:02x}({}), Command:0x{:02x}({}), Datatype:0x{:02x}, "
      "Status:0x{:04x}({}), Vbucket:{}(0x{:04x}), Opaque:0x{:08x}, Cas: 0x{:08x}, "
      "CollectionID:{}(0x{:08x}), Barrier:{}\nKey:\n{}Value:\n{}Extras:\n{}",
      Magic, MagicName(Magic), Command, CmdName(Command), Datatype, Status, StatusText(Status),
      Vbucket, Vbucket, Opaque, Cas, CollectionID, CollectionID, Barrier.has_value(),
      HexDump(Key.view()), HexDump(Value.view()), HexDump(Extras.view()));
  if (DurabilityLevel) {
    out += fmt::format("\nDurability Level: 0x{:02x}", DurabilityLevel->DurabilityLevel);
    if (DurabilityTimeout) {
      out += "\nDurability Level Timeout: " +
             base::FormatDuration(DurabilityTimeout->DurabilityTimeout);
    }
  }
  if (StreamID) out += fmt::format("\nStreamID: 0x{:02x}", StreamID->StreamID);
  if (OpenTracing) out += "\nTrace Context:\n" + HexDump(OpenTracing->TraceContext.view());
  if (ServerDuration) {
    out += "\nServer Duration: " + base::FormatDuration(ServerDuration->ServerDuration);
  }
  if (UserImpersonation) out += "\nUser: " + UserImpersonation->User.str();
  if (PreserveExpiry) out += "\nPreserve Expiry: true";
  if (!UnsupportedFrames.empty()) {
    out += "\nUnsupported frames:";
    for (const auto& f : UnsupportedFrames) {
      out += fmt::format("\nFrame type: {:02x}, data: {}", f.Type, HexDump(f.Data.view()));
    }
  }
  out += "}";
  return out;
}

}  // namespace hdcore::memd
