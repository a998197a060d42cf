#include "util/fusion_stubs.h"

namespace larch {
namespace FusionStubs {

std::pair<nlohmann::json, Status> GetNamespaces(const std::string&, const std::string&, uint64_t) {
  return {nlohmann::json(), Unsupported()};
}

std::pair<nlohmann::json, Status> GetStorageSnapshot(const std::string&, const std::string&,
                                                     const std::string&, const std::string&,
                                                     uint64_t, const std::string&) {
  return {nlohmann::json(), Unsupported()};
}

std::pair<nlohmann::json, Status> NullSyncInfo() { return {nlohmann::json(), Status()}; }

}  // namespace FusionStubs
}  // namespace larch
