#pragma once

#include <cstdint>

namespace hd {

// How many fork() calls lie between this process and the first one that
// asked: 0 there, one more in each child that fork() makes after the first
// call. State a process sets up once (an engine's ownership, kernel
// asynchronous-I/O contexts) records the generation it was made in, and a
// child tells the parent's from its own by comparing. Lock-free and
// async-signal-safe to read.
uint64_t ForkGeneration();

}  // namespace hd
