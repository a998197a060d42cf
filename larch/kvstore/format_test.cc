#include "kvstore/format.h"

#include <gtest/gtest.h>

namespace larch {
namespace {

TEST(KVStoreStateTest, EncodesCompactly) {
  KVStoreState s;
  EXPECT_EQ(s.Encode().ToString(), R"({"highSeqno":0,"historyEnabledSeqno":0})");
  s.SetHighSeqno(42);
  s.SetHistoryEnabledSeqno(7);
  EXPECT_EQ(s.Encode().ToString(), R"({"highSeqno":42,"historyEnabledSeqno":7})");
}

TEST(KVStoreStateTest, DecodesBothForms) {
  struct Case {
    const char* meta;
    Status::Code code;
    uint64_t high, history;
  } cases[] = {
      {"0", Status::OK, 0, 0},
      {"123", Status::OK, 123, 0},
      {R"({"historyEnabledSeqno":5,"highSeqno":9})", Status::OK, 9, 5},
      {R"({"highSeqno":18446744073709551615,"historyEnabledSeqno":0})", Status::OK, UINT64_MAX, 0},
      // A record beginning with "{" that does not parse is Corruption.
      {"{", Status::Corruption, 0, 0},
      {R"({"highSeqno":1})", Status::Corruption, 0, 0},
      {R"({"highSeqno":-1,"historyEnabledSeqno":0})", Status::Corruption, 0, 0},
      {R"({"highSeqno":"1","historyEnabledSeqno":0})", Status::Corruption, 0, 0},
      {"12x", Status::Corruption, 0, 0},
      {"", Status::Corruption, 0, 0},
      {"-3", Status::Corruption, 0, 0},
  };
  for (const Case& c : cases) {
    KVStoreState s;
    s.SetHighSeqno(99);
    Status st = s.Decode(Slice(c.meta));
    EXPECT_EQ(st.code(), c.code) << c.meta << ": " << st.String();
    EXPECT_EQ(s.GetHighSeqno(), c.high) << c.meta;
    EXPECT_EQ(s.GetHistoryEnabledSeqno(), c.history) << c.meta;
  }
}

TEST(ValueFormatTest, RecordsOfTheIndexes) {
  ValueFormat key;
  const std::string meta(10, 'm');
  key.SetMeta(Slice(meta));
  key.SetSize(40);
  EXPECT_EQ(key.EncodedSize(), 16u);
  EXPECT_EQ(key.Encode().ToString(), "\x0C\x0A" + meta + std::string("\x28\0\0\0", 4));

  ValueFormat seq;
  seq.SetKey(Slice("doc"));
  seq.SetValue(Slice(""));
  const std::string record = seq.Encode().ToString();
  EXPECT_EQ(record, std::string("\x03\x03\x00"
                                "doc",
                                6));
  ValueFormat back;
  ASSERT_TRUE(back.DecodeFromString(Slice(record)).ok());
  EXPECT_EQ(back.key().ToString(), "doc");
  EXPECT_TRUE(back.Has(ValueFormat::Value));
  EXPECT_TRUE(back.value().empty());
  EXPECT_FALSE(back.size().has_value());
}

TEST(ValueFormatTest, ShortRecordsAreCorruption) {
  for (const std::string& bad :
       {std::string("\x01\x05\x00"
                    "ab",
                    5),
        std::string("\x04\x09x", 3), std::string("\x08\x01\x02", 3), std::string("\x01\x01", 2)}) {
    ValueFormat f;
    EXPECT_EQ(f.DecodeFromString(Slice(bad)).code(), Status::Corruption);
    EXPECT_EQ(f.flags(), 0);
  }
}

TEST(SeqnoKeyTest, BigEndianOrder) {
  EXPECT_EQ(EncodeSeqnoKey(1), std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_LT(EncodeSeqnoKey(255), EncodeSeqnoKey(256));
  EXPECT_EQ(DecodeSeqnoKey(Slice(EncodeSeqnoKey(0x0102030405060708ull))), 0x0102030405060708ull);
}

}  // namespace
}  // namespace larch
