#include "hdsdk/json_text.h"

#include "hdsdk/logging.h"

namespace hdsdk {

std::string TextWithContext(const base::Error& inner, const std::function<OrderedJson()>& build) {
  std::string json;
  try {
    json = DumpJSON(build());
  } catch (const std::exception& e) {
    LogExf(LogError, 1, "failed to serialize error to json: {}", e.what());
  }
  return inner.Message() + " | " + json;
}

base::Result<std::string> MarshalRecord(const std::function<OrderedJson()>& build) {
  try {
    return DumpJSON(build());
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

}  // namespace hdsdk
