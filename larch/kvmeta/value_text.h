#pragma once

// Text helpers of the data service's value and request types: values
// tagged as quoted base64, percent decoding and the query of a request
// target. Every failure throws std::invalid_argument.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace larch::kvmeta {

inline constexpr std::string_view kBase64Marker = "hd-content-base64-encoded:";

// "\"" + marker + base64(bytes) + "\"".
std::string base64_encode_value(std::string_view bytes);
// Takes the tagged form with or without its two quotes.
std::string base64_decode_value(std::string_view text);

std::string percent_decode(std::string_view text);

using DecodedQuery = std::pair<std::string, std::unordered_map<std::string, std::string>>;
// The path (as given) and the decoded arguments; the first value of a name
// wins.
DecodedQuery decode_query(std::string_view target);

// REQUIRES: delimiter not empty. `maxSplits` 0 means no limit.
std::vector<std::string> split(std::string_view text, std::string_view delimiter,
                               size_t maxSplits = 0);
// The pieces before and after the first delimiter, or the whole text.
std::vector<std::string> splitOnce(std::string_view text, std::string_view delimiter);

// The text before its first digit, without a ':' or '_' just before it;
// empty when there is no digit or the text starts with one.
std::string_view prefixBeforeFirstDigit(std::string_view text);

}  // namespace larch::kvmeta
