#pragma once

// Marks what liblarch_shared.so exports; everything else is hidden.
#define LARCH_EXPORT __attribute__((visibility("default")))
