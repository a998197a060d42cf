#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// Forward compatibility: metadata written by a newer client may demand, per
// protocol stage, a protocol version or extension that a reader must
// support before it acts on that metadata.
namespace hdcore {

// One requirement; empty members were absent.
struct TransactionForwardCompatibilityEntry {
  std::string ProtocolVersion;    // "p": "major.minor"
  std::string ProtocolExtension;  // "e"
  std::string Behaviour;          // "b": "r" retry, anything else fail
  int64_t RetryInterval = 0;      // "ra", milliseconds
};

// Stage name -> requirements, in ascending stage order.
using TransactionForwardCompatibilityMap =
    std::map<std::string, std::vector<TransactionForwardCompatibilityEntry>>;

// The protocol extensions this client supports.
const std::vector<std::string>& SupportedForwardCompatExtensions();

// True when this client (protocol 2.0) meets the version; an empty text is
// not met; malformed text is "invalid protocol string: <text>".
base::Result<bool> checkForwardCompatProtocol(std::string_view version);

struct ForwardCompatDecision {
  bool compatible = true;
  bool shouldRetry = false;
  std::chrono::milliseconds retryInterval{0};
};

// Decides a stage against the map (none or empty: compatible).
base::Result<ForwardCompatDecision> checkForwardCompatability(
    const std::string& stage, const TransactionForwardCompatibilityMap* map);

}  // namespace hdcore
