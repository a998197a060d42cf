#include "kvstore/format.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The chain `record` cut at each of `cuts`, as owning buffers.
IOBuf Chain(const std::string& record, const std::vector<size_t>& cuts) {
  IOBuf head;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(record.size());
  for (size_t end : ends) {
    std::unique_ptr<IOBuf> piece = IOBuf::CopyBuffer(record.data() + from, end - from);
    if (from == 0) {
      head = std::move(*piece);
    } else {
      head.appendToChain(std::move(piece));
    }
    from = end;
  }
  return head;
}

std::string Flatten(const IOBuf& chain) {
  std::string out;
  for (const IOBuf* b = &chain; b != nullptr; b = b->next()) {
    out.append(reinterpret_cast<const char*>(b->data()), b->length());
  }
  return out;
}

TEST(ValueFormatTest, EncodeToBufferGivesTheBytesOfEncodeWithoutCopies) {
  const std::string key = "doc-key", meta(10, 'm'), value(100, 'v');
  ValueFormat f;
  f.SetKey(Slice(key));
  f.SetMeta(Slice(meta));
  f.SetSize(0x01020304);
  f.SetValue(Slice(value));
  f.SetMarker();
  IOBuf chain;
  f.EncodeToBuffer(chain);
  EXPECT_EQ(chain.computeChainDataLength(), f.EncodedSize());
  bool valueShared = false;
  for (const IOBuf* b = &chain; b != nullptr; b = b->next()) {
    valueShared = valueShared || b->data() == reinterpret_cast<const uint8_t*>(value.data());
  }
  EXPECT_TRUE(valueShared) << "the value is referenced, not copied";
  const std::string flat = Flatten(chain);
  EXPECT_EQ(flat, f.Encode().ToString());

  ValueFormat stale;
  stale.SetSize(40);
  stale.SetMarker();
  IOBuf staleChain;
  stale.EncodeToBuffer(staleChain);
  EXPECT_EQ(Flatten(staleChain), std::string("\x18\x28\0\0\0", 5));
}

TEST(ValueFormatTest, ChainedDecodeReturnsTheSizeAndLeavesTheValueOut) {
  const std::string key = "doc-key", meta(10, 'm');
  ValueFormat f;
  f.SetKey(Slice(key));
  f.SetMeta(Slice(meta));
  f.SetSize(40);
  f.SetValue(Slice("the value"));
  const std::string record = f.Encode().ToString();
  for (size_t cut = 1; cut < record.size(); ++cut) {
    SCOPED_TRACE(cut);
    const IOBuf chain = Chain(record, {cut});
    ValueFormat back;
    const auto [size, s] = back.Decode(chain);
    ASSERT_TRUE(s.ok()) << s.String();
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, 40u);
    EXPECT_EQ(back.key().ToString(), key);
    EXPECT_EQ(back.meta().ToString(), meta);
    EXPECT_TRUE(back.value().empty());
  }
  // One buffer decodes whole, value included.
  const IOBuf single = Chain(record, {});
  ValueFormat whole;
  const auto [size, s] = whole.Decode(single);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(size, std::optional<uint32_t>(40));
  EXPECT_EQ(whole.value().ToString(), "the value");

  ValueFormat noSize;
  noSize.SetMeta(Slice(meta));
  const std::string plain = noSize.Encode().ToString();
  ValueFormat back;
  const auto [none, ns] = back.Decode(Chain(plain, {1, 3}));
  ASSERT_TRUE(ns.ok());
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(back.meta().ToString(), meta);

  ValueFormat empty;
  const auto [emptySize, es] = empty.Decode(IOBuf());
  EXPECT_TRUE(es.ok());
  EXPECT_FALSE(emptySize.has_value());
  EXPECT_EQ(empty.flags(), 0);
}

// Bytes read from disk never trip a precondition: a chain that ends inside
// the pieces its lengths announce is Corruption.
TEST(ValueFormatTest, AShortChainIsCorruption) {
  ValueFormat f;
  f.SetKey(Slice("doc-key"));
  f.SetMeta(Slice("meta"));
  f.SetSize(7);
  const std::string record = f.Encode().ToString();
  for (size_t length = 2; length < record.size(); ++length) {
    SCOPED_TRACE(length);
    const IOBuf chain = Chain(record.substr(0, length), {1});
    ValueFormat back;
    const auto [size, s] = back.Decode(chain);
    EXPECT_EQ(s.code(), Status::Corruption);
    EXPECT_FALSE(size.has_value());
    EXPECT_EQ(back.flags(), 0);
  }
}

TEST(SeqnoKeyTest, BigEndianOrder) {
  EXPECT_EQ(EncodeSeqnoKey(1), std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_LT(EncodeSeqnoKey(255), EncodeSeqnoKey(256));
  EXPECT_EQ(DecodeSeqnoKey(Slice(EncodeSeqnoKey(0x0102030405060708ull))), 0x0102030405060708ull);
}

}  // namespace
}  // namespace larch
