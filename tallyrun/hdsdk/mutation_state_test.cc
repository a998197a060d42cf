#include "hdsdk/mutation_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "hdsdk/transcoder.h"

namespace hdsdk {
namespace {

MutationToken Token(const std::string& bucket, uint16_t vb, uint64_t uuid, uint64_t seq) {
  return MutationToken(hdcore::MutationToken{vb, uuid, seq}, bucket);
}

TEST(MutationState, EmptyStateIsNullAndReadingNullAddsNothing) {
  MutationState s;
  EXPECT_EQ(s.MarshalJSON(), "null");
  s.Add({Token("", 1, 2, 3)});
  EXPECT_TRUE(s.Tokens().empty()) << "no bucket name, not added";
  EXPECT_FALSE(s.UnmarshalJSON("null"));
  EXPECT_TRUE(s.Tokens().empty());
  EXPECT_TRUE(s.toSearchMutationState("ix").empty());
}

TEST(MutationState, JsonFormOrdersMembersAsTextAndKeepsTheLatestToken) {
  MutationState s;
  s.Add({Token("b", 5, 100, 7), Token("b", 5, 100, 9), Token("b", 10, 1, 1), Token("a", 9, 2, 3)});
  EXPECT_EQ(s.Tokens().size(), 4u) << "duplicates stay in the list";
  EXPECT_EQ(s.MarshalJSON(), R"({"a":{"9":[3,"2"]},"b":{"10":[1,"1"],"5":[9,"100"]}})");
  auto search = s.toSearchMutationState("ix");
  EXPECT_EQ(search.size(), 1u);
  EXPECT_EQ(search["ix"], (std::map<std::string, uint64_t>{{"5/100", 9}, {"10/1", 1}, {"9/2", 3}}));
}

TEST(MutationState, RoundTripsTheLargestUuidAndAppends) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  MutationState s;
  s.Add({Token("bucket", 1023, max, 42)});
  const std::string json = s.MarshalJSON();
  EXPECT_EQ(json, R"({"bucket":{"1023":[42,"18446744073709551615"]}})");

  MutationState back;
  back.Add({Token("x", 1, 1, 1), Token("y", 2, 2, 2)});
  ASSERT_FALSE(back.UnmarshalJSON(json));
  ASSERT_EQ(back.Tokens().size(), 3u);
  const MutationToken& t = back.Tokens()[2];
  EXPECT_EQ(t.BucketName(), "bucket");
  EXPECT_EQ(t.PartitionID(), 1023u);
  EXPECT_EQ(t.PartitionUUID(), max);
  EXPECT_EQ(t.SequenceNumber(), 42u);
}

TEST(MutationState, ReadErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":{"x":[1,"2"]}})", R"(parsing "x": invalid syntax)"},
      {R"({"b":{"1":[1,"-2"]}})", R"(parsing "-2": invalid syntax)"},
      {R"({"b":{"1":["1","2"]}})", "sequence number"},
      {R"({"b":{"1":[1,2]}})", "vbucket uuid"},
      {R"({"b":[1]})", "not an object"},
      {R"({"b":)", "invalid JSON"},
  };
  for (const auto& [json, text] : cases) {
    MutationState s;
    base::Error err = s.UnmarshalJSON(json);
    ASSERT_TRUE(err) << json;
    EXPECT_NE(err.Message().find(text), std::string::npos) << json << ": " << err.Message();
  }
  // Tokens read before the failure stay.
  MutationState s;
  EXPECT_TRUE(s.UnmarshalJSON(R"({"a":{"1":[1,"2"]},"b":{"z":[1,"2"]}})"));
  EXPECT_EQ(s.Tokens().size(), 1u);
}

TEST(BucketToken, ExtraElementsDroppedMissingOnesKept) {
  BucketToken t{5, "77"};
  EXPECT_EQ(t.MarshalJSON(), R"([5,"77"])");
  EXPECT_FALSE(t.UnmarshalJSON(R"([9])"));
  EXPECT_EQ(t.SeqNo, 9u);
  EXPECT_EQ(t.VbUUID, "77");
  EXPECT_FALSE(t.UnmarshalJSON(R"([1,"2",true,"x"])"));
  EXPECT_EQ(t.SeqNo, 1u);
  EXPECT_EQ(t.VbUUID, "2");
  EXPECT_TRUE(t.UnmarshalJSON(R"({"a":1})"));
}

TEST(JSONTranscoder, EncodesJsonAndRawBytes) {
  JSONTranscoder tc;
  auto text = tc.Encode(nlohmann::json("a<b>&c"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->bytes, R"("a\u003cb\u003e\u0026c")");
  EXPECT_EQ(text->flags, 0x02000000u);
  auto obj = tc.Encode(nlohmann::json{{"k", 1}});
  EXPECT_EQ(obj->bytes, R"({"k":1})");
  auto raw = tc.Encode(RawJSON{"{not checked"});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->bytes, "{not checked");
  EXPECT_EQ(raw->flags, 0x02000000u);
  auto binary = tc.Encode(std::vector<uint8_t>{1, 2});
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().Message(), "binary data is not supported by JSONTranscoder");
}

TEST(JSONTranscoder, DecodeByFlags) {
  JSONTranscoder tc;
  const std::pair<uint32_t, const char*> failures[] = {
      {0x00000001, "unexpected value compression"},
      {0x22000000, "unexpected value compression"},
      {0x03000000, "binary datatype is not supported by JSONTranscoder"},
      {0x04000000, "string datatype is not supported by JSONTranscoder"},
      {0x01000000, "unexpected expectedFlags value"},
  };
  for (const auto& [flags, text] : failures) {
    nlohmann::json out;
    base::Error err = tc.Decode(R"({"a":1})", flags, &out);
    ASSERT_TRUE(err) << flags;
    EXPECT_EQ(err.Message(), text) << flags;
  }
  for (uint32_t flags : {0u, 0x02000000u}) {
    nlohmann::json out;
    ASSERT_FALSE(tc.Decode(R"({"a":[1,2]})", flags, &out)) << flags;
    EXPECT_EQ(out["a"][1], 2);
  }
  nlohmann::json out;
  EXPECT_TRUE(tc.Decode("{broken", 0x02000000, &out));
}

}  // namespace
}  // namespace hdsdk
