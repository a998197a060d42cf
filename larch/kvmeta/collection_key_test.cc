#include "kvmeta/collection_key.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kvmeta/test_bytes.h"

namespace larch::kvmeta {
namespace {

TEST(CollectionKeyTest, BuildsPrefixesMarkersAndNames) {
  struct Case {
    std::string name, id;
    uint32_t ns;
    std::string want;
  };
  const Case cases[] = {
      {"a", "0", 0, Bytes({0x00, 0x61})},
      {"_scope", "8", 1, Bytes({0x01, 0x01, 0x08}) + "_scope"},
      {"_collection", "9", 1, Bytes({0x01, 0x00, 0x09}) + "_collection"},
      {"x", "8", 1, Bytes({0x01, 0x08, 0x78})},
      {"k", "300", 2, Bytes({0x02, 0xAC, 0x02, 0x6B})},
      {"_scope", "8", 2, Bytes({0x02, 0x08}) + "_scope"},
      {"d", "1", 0, Bytes({0x01, 0x64})},
      {"d", "", 0, Bytes({0x00, 0x64})},
      {"d", " 8xyz", 200, Bytes({0xC8, 0x01, 0x08, 0x64})},
      {"d", "4294967304", 0, Bytes({0x08, 0x64})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildCollectionKey(c.name, c.id, c.ns), c.want) << c.name << " " << c.id;
  }
}

TEST(CollectionKeyTest, RefusesReservedIdsAndBadText) {
  for (int id = 2; id <= 7; ++id) {
    try {
      BuildCollectionKey("d", std::to_string(id), 0);
      ADD_FAILURE() << id;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "CollectionID: invalid value:" + std::to_string(id));
    }
  }
  EXPECT_THROW(BuildCollectionKey("d", "x", 0), std::invalid_argument);
  EXPECT_THROW(BuildCollectionKey("d", "99999999999999999999", 0), std::out_of_range);
}

}  // namespace
}  // namespace larch::kvmeta
