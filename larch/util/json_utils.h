#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "util/slice.h"
#include "util/status.h"

namespace larch {

// Compact {"Key":"<ud>hex dump</ud>","Len":n} for log lines.
std::string KeyLenJSON(const Slice& key);

// The widest indent a JSON text is written with; a wider one is served as
// this. The JSON library's serializer reads past the end of its indent buffer
// (heap bytes into the text, or a crash) when the first level is indented by
// more than this.
inline constexpr int64_t kMaxJSONIndent = 1024;

// `doc` as text: compact for a negative indent, else one member a line,
// indented by min(indent, kMaxJSONIndent) copies of `fill` a level; non-ASCII
// text as it is. Invalid UTF-8 is replaced when `replaceInvalid` is set and
// throws otherwise.
std::string DumpJSON(const nlohmann::json& doc, int64_t indent, char fill = ' ',
                     bool replaceInvalid = false);

// Writes `doc` to `os`: compact when the stream's width is 0 or below, else
// indented by that many (at most kMaxJSONIndent) fill characters a level.
// The width is reset to 0.
std::ostream& WriteJSON(std::ostream& os, const nlohmann::json& doc);

// Exactly one JSON value; Invalid "Unable to json parse:<error> '<text>'"
// otherwise.
std::pair<nlohmann::json, Status> ParseJSON(const std::string& text);

// Calls `callback` with each line of `path` that parses as JSON, until it
// returns true. Lines that do not parse are skipped. NotFound when the file
// cannot be opened.
Status LoadJSONFile(const std::string& path,
                    const std::function<bool(const nlohmann::json&)>& callback);

}  // namespace larch
