#pragma once

#include <functional>
#include <string>
#include <vector>

namespace hdcorerpc {

// One field of a transport log entry: its key and its value as text.
struct TransportLogField {
  std::string Key;
  std::string Value;
};

// Receives the transport's log entries and the gRPC runtime's: the SDK log
// level (0 error, 1 warning, 2 information, 3 debug), the message and the
// entry's fields, so that the receiver decides how they are written.
using TransportLogSink = std::function<void(int level, const std::string& message,
                                            const std::vector<TransportLogField>& fields)>;

}  // namespace hdcorerpc
