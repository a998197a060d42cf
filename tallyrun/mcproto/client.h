#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

// Names and error values of the older memcached client.
namespace mcproto::client {

using TapOpcode = uint8_t;

// "BeginBackfill" ... "EndStream"; "0x%02x" otherwise.
std::string TapOpcodeName(TapOpcode op);

extern const base::Error ErrUnsuccessfulHello;  // "Unsuccessful HELLO exchange"
extern const base::Error ErrInvalidHello;       // "Invalid HELLO response"
extern const base::Error ErrPreserveExpiryNotSupported;
extern const base::Error ErrDurabilityNotSupported;
extern const base::Error ErrInvalidOperation;
extern const base::Error ErrInvalidVersion;
extern const base::Error ErrValueTooShort;
extern const base::Error ErrNoMaxTTL;

}  // namespace mcproto::client
