#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hdcore/error_records.h"

namespace hdcore {

// What the query service's error descriptors say.
struct ParsedDQLError {
  // The raw "errors" member when no error value was chosen; else empty.
  std::string ErrorText;
  std::vector<DQLErrorDesc> Errors;
  // The core's value for the first descriptor's code; none when the code has
  // none or there are no descriptors.
  base::Error Err;
};

// Reads an error body or a result's metadata (a JSON object with "errors",
// names matched regardless of case). Never fails: unreadable input gives no
// descriptors.
ParsedDQLError ParseDQLError(std::string_view body);

// The raw text of the last top-level member named "errors" in any case;
// none when `body` is not an object or has no such member.
std::optional<std::string> RawErrorsMember(std::string_view body);

}  // namespace hdcore
