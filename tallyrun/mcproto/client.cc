#include "mcproto/client.h"

#include <fmt/format.h>

namespace mcproto::client {

const base::Error ErrUnsuccessfulHello = base::New("Unsuccessful HELLO exchange");
const base::Error ErrInvalidHello = base::New("Invalid HELLO response");
const base::Error ErrPreserveExpiryNotSupported = base::New("PreserveExpiry is not supported");
const base::Error ErrDurabilityNotSupported = base::New("Durability is not supported");
const base::Error ErrInvalidOperation = base::New("Invalid Operation");
const base::Error ErrInvalidVersion = base::New("Invalid version for parsing");
const base::Error ErrValueTooShort = base::New("Value length is too short");
const base::Error ErrNoMaxTTL = base::New("This event has no max TTL");

std::string TapOpcodeName(TapOpcode op) {
  static const char* const kNames[] = {"BeginBackfill", "EndBackfill",        "Mutation",
                                       "Deletion",      "TapCheckpointStart", "TapCheckpointEnd",
                                       "EndStream"};
  if (op < std::size(kNames)) return kNames[op];
  return fmt::format("0x{:02x}", op);
}

}  // namespace mcproto::client
