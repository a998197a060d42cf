#include "httpreq/httpreq.h"

#include <strings.h>

#include <algorithm>

namespace httpreq {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string HeaderMap::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (SameName(k, name)) return v;
  }
  return std::string();
}

void HeaderMap::Set(std::string_view name, std::string value) {
  std::erase_if(entries_, [&](const auto& e) { return SameName(e.first, name); });
  Add(name, std::move(value));
}

void HeaderMap::Add(std::string_view name, std::string value) {
  entries_.emplace_back(std::string(name), std::move(value));
}

}  // namespace httpreq
