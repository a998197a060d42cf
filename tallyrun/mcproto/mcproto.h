#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

// The older memcached binary-protocol package: bare protocol names, quiet
// variants, tap and change-stream opcodes.
namespace mcproto {

using CommandCode = uint8_t;
using Status = uint16_t;
using TapConnectFlag = uint32_t;

inline constexpr CommandCode GET = 0x00;
inline constexpr CommandCode SET = 0x01;
inline constexpr CommandCode ADD = 0x02;
inline constexpr CommandCode REPLACE = 0x03;
inline constexpr CommandCode DELETE = 0x04;
inline constexpr CommandCode INCREMENT = 0x05;
inline constexpr CommandCode DECREMENT = 0x06;
inline constexpr CommandCode NOOP = 0x0a;
inline constexpr CommandCode VERSION = 0x0b;
inline constexpr CommandCode APPEND = 0x0e;
inline constexpr CommandCode PREPEND = 0x0f;
inline constexpr CommandCode STAT = 0x10;
inline constexpr CommandCode TOUCH = 0x1c;

inline constexpr Status SUCCESS = 0x00;
inline constexpr Status KEY_ENOENT = 0x01;
inline constexpr Status KEY_EEXISTS = 0x02;
inline constexpr Status NOT_STORED = 0x05;

inline constexpr TapConnectFlag BACKFILL = 0x01;
inline constexpr TapConnectFlag LIST_VBUCKETS = 0x04;

// "GET" and so on; "0x%02x" for codes without a name.
std::string CommandName(CommandCode code);
std::string StatusName(Status status);
// The message of a rate or size limit status (0x30 to 0x35); "" otherwise.
std::string LimitMessage(Status status);
bool IsQuiet(CommandCode code);

extern const base::Error ErrNotApplicable;   // "Specified method is not applicable"
extern const base::Error ErrLengthMismatch;  // "Object length does not match data"

}  // namespace mcproto
