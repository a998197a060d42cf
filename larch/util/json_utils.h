#pragma once

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "util/slice.h"
#include "util/status.h"

namespace larch {

// Compact {"Key":"<ud>hex dump</ud>","Len":n} for log lines.
std::string KeyLenJSON(const Slice& key);

// Exactly one JSON value; Invalid "Unable to json parse:<error> '<text>'"
// otherwise.
std::pair<nlohmann::json, Status> ParseJSON(const std::string& text);

// Calls `callback` with each line of `path` that parses as JSON, until it
// returns true. Lines that do not parse are skipped. NotFound when the file
// cannot be opened.
Status LoadJSONFile(const std::string& path,
                    const std::function<bool(const nlohmann::json&)>& callback);

}  // namespace larch
