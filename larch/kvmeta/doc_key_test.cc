#include "kvmeta/doc_key.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "kvmeta/test_bytes.h"

namespace larch::kvmeta {
namespace {

TEST(CollectionIdTest, TextAndNetworkForms) {
  EXPECT_EQ(CollectionID(255).to_string(true), "0xff");
  EXPECT_EQ(CollectionID(255).to_string(false), "ff");
  EXPECT_EQ(CollectionID(0).to_string(true), "0x0");
  EXPECT_EQ(ScopeID(0).to_string(false), "0");
  std::ostringstream os;
  os << CollectionID(8) << " " << ScopeID(16);
  EXPECT_EQ(os.str(), "0x8 0x10");

  const uint8_t one[4] = {0, 0, 0, 1};
  EXPECT_TRUE(1u == CollectionID::fromNetworkOrder(one));
  EXPECT_EQ(InvalidArgumentOf([&] { ScopeID::fromNetworkOrder(one); }), "ScopeID: invalid value:1");
  uint8_t out[4];
  ScopeID(0x01020304).toNetworkOrder(out);
  EXPECT_EQ(std::string(out, out + 4), Bytes({1, 2, 3, 4}));
  EXPECT_TRUE(0x01020304u == ScopeID::fromNetworkOrder(out));
  CollectionID(0x0a0b0c0d).toNetworkOrder(out);
  EXPECT_TRUE(0x0a0b0c0du == CollectionID::fromNetworkOrder(out));

  for (uint32_t id : {0u, 1u, 7u, 8u, UINT32_MAX}) {
    EXPECT_EQ(isReservedId(id), id >= 1 && id <= 7) << id;
  }
}

TEST(CollectionIdTest, FromText) {
  EXPECT_TRUE(8u == CollectionID("8"));
  EXPECT_TRUE(26u == CollectionID("1a"));
  EXPECT_TRUE(0xffffffffu == CollectionID("FFFFFFFF"));
  EXPECT_TRUE(8u == ScopeID("8"));
  EXPECT_EQ(makeUid("0123456789abcdef", 16), 0x0123456789abcdefu);
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"7", "CollectionID: invalid value:7"},
      {"123456789", "makeUid: input uid must have size > 0 and <= limit:8, input size:9"},
      {"", "makeUid: input uid must have size > 0 and <= limit:8, input size:0"},
      {"0x10", "makeUid: uid:0x10 contains invalid character x fails isxdigit"},
      {" 8", "makeUid: uid: 8 contains invalid character   fails isxdigit"},
      {"-8", "makeUid: uid:-8 contains invalid character - fails isxdigit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InvalidArgumentOf([&] { CollectionID{std::string_view(c.text)}; }), c.error);
  }
  EXPECT_EQ(InvalidArgumentOf([] { ScopeID{std::string_view("1")}; }), "ScopeID: invalid value:1");
}

TEST(DocKeyTest, PrefixedKeysAndTheirParts) {
  EXPECT_EQ(makeCollectionPrefixedKey(0, "ab"), Bytes({0x00, 'a', 'b'}));
  EXPECT_EQ(makeCollectionPrefixedKey(300, "ab"), Bytes({0xAC, 0x02, 'a', 'b'}));
  EXPECT_EQ(makeCollectionPrefixedKey(1, ""), Bytes({0x01}));

  const std::string stored = makeCollectionPrefixedKey(300, "ab");
  DocKey key(stored, DocKey::kCollectionPrefixed);
  EXPECT_TRUE(300u == key.getCollectionID());
  auto [cid, rest] = key.splitCollectionPrefix();
  EXPECT_TRUE(300u == cid);
  EXPECT_EQ(rest, "ab");
  DocKey bare = key.withoutCollectionPrefix();
  EXPECT_EQ(bare.encoding(), DocKey::kNoCollection);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bare.data()), bare.size()), "ab");
  EXPECT_TRUE(0u == bare.getCollectionID());
  EXPECT_EQ(bare.splitCollectionPrefix().second, "ab");
  EXPECT_EQ(bare.withoutCollectionPrefix().data(), bare.data());
  EXPECT_TRUE(bare.isDefaultCollectionKey());
  EXPECT_FALSE(bare.isSystemCollectionKey());
  EXPECT_FALSE(key.isDefaultCollectionKey());

  const std::string reserved = Bytes({0x05, 'a'});
  EXPECT_EQ(InvalidArgumentOf([&] { DocKey(reserved, 0).getCollectionID(); }),
            "CollectionID: invalid value:5");
  EXPECT_EQ(InvalidArgumentOf([&] { DocKey(Bytes({0x80}), 0).withoutCollectionPrefix(); }),
            "`unsigned_leb128::decode invalid leb128 of size:1");
  EXPECT_EQ(InvalidArgumentOf([] { DocKey(nullptr, 3, 0); }),
            "DocKey: invalid key(nullptr)/nkey:3");
}

TEST(DocKeyTest, FirstByteTestsNeverReadAnEmptyKey) {
  DocKey empty(nullptr, 0, DocKey::kCollectionPrefixed);
  EXPECT_FALSE(empty.isDefaultCollectionKey());
  EXPECT_FALSE(empty.isSystemCollectionKey());
  EXPECT_TRUE(DocKey(Bytes({0x00}), 0).isDefaultCollectionKey());
  EXPECT_TRUE(DocKey(Bytes({0x01, 'x'}), 0).isSystemCollectionKey());
}

TEST(DocKeyTest, Renderings) {
  struct Case {
    std::string bytes;
    uint8_t encoding;
    std::string want;
  };
  const Case cases[] = {
      {"ab", DocKey::kNoCollection, "cid:0x0:ab"},
      {Bytes({0x08, 'a', 'b'}), 0, "cid:0x8:ab"},
      {Bytes({0x00}), 0, "cid:0x0:"},
      {Bytes({0x01}), 0, "SystemEvent with empty data"},
      {Bytes({0x01, 0x00, 0x09, 'a'}), 0, "cid:0x1:0x0:0x9:a"},
      {Bytes({0x01, 0x02, 0xAC, 0x02}), 0, "cid:0x1:0x2:0x12c:"},
      {Bytes({0x01, 0x05, 0x09, 'a'}), 0, "cid:0x1:" + Bytes({0x05, 0x09, 'a'})},
      {Bytes({0x01, 0x80}), 0, "SystemEvent .."},
      {Bytes({0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 0, "SystemEvent ......."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DocKey(c.bytes, c.encoding).to_string(), c.want);
  }
  EXPECT_EQ(InvalidArgumentOf([] {
              DocKey(Bytes({0x03, 'a'}), 0).to_string();
            }),
            "CollectionID: invalid value:3");
  EXPECT_EQ(InvalidArgumentOf([] {
              DocKey(Bytes({0x01, 0x01}), 0).to_string();
            }),
            "`unsigned_leb128::decode invalid leb128 of size:0");
  EXPECT_EQ(makePrintable(Bytes({0x41, 0x00, 0x20, 0x7E, 0xFF})), "A..~.");
}

TEST(DocKeyTest, RandomAndTruncatedKeysGiveErrorsNotCrashes) {
  std::mt19937 rng(11);
  int rendered = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 3 == 0 ? 0x01 : rng());
    for (size_t n = 0; n <= s.size(); ++n) {
      try {
        DocKey(std::string_view(s).substr(0, n), 0).to_string();
        ++rendered;
      } catch (const std::invalid_argument&) {
      }
    }
  }
  EXPECT_GT(rendered, 0);
}

}  // namespace
}  // namespace larch::kvmeta
