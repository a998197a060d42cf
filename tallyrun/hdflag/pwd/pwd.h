#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace hdflag::pwd {

// At most this many bytes may come before the end of the line.
inline constexpr size_t kMaxLength = 512;

// Fixed errors of the prompt: "interrupted" (Ctrl-C), "maximum byte limit
// (512) exceeded" and "EOF" (input ended before a line end).
const base::Error& ErrInterrupted();
const base::Error& ErrMaxLengthExceeded();
const base::Error& ErrEOF();

// One byte of input, or the error that ended the input (ErrEOF() at its end).
struct ByteRead {
  uint8_t byte = 0;
  base::Error error;
};
using ByteSource = std::function<ByteRead()>;

// Replaces where the prompt reads from (by default one byte at a time from
// standard input); null restores the default. Returns the previous source.
ByteSource SetByteSource(ByteSource source);

// What the prompt gathered, with the error that ended it, if any.
struct Passwd {
  std::string bytes;
  base::Error error;
};

// Reads a password up to a carriage return or line feed. On a terminal,
// standard input is in raw mode for the duration (no echo, no signal keys)
// and restored on every way out, also when the process is ended by SIGINT,
// SIGTERM, SIGHUP or SIGQUIT meanwhile; a "\n" follows on standard output.
// A prompt that ends before the line end (the limit, an error, a signal)
// discards what is left of the line on the terminal. Backspace and delete
// drop the last byte; every byte read counts towards the limit.
Passwd GetPasswd();
// The general form: `masked` echoes "*" per byte (and "\b \b" per erase).
Passwd getPasswd(bool masked);

}  // namespace hdflag::pwd
