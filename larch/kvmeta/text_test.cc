#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kvmeta/enum_text.h"
#include "kvmeta/test_bytes.h"
#include "kvmeta/value_text.h"

namespace larch::kvmeta {
namespace {

using Pieces = std::vector<std::string>;

TEST(ValueTextTest, Base64Values) {
  EXPECT_EQ(base64_encode_value(""), "\"hd-content-base64-encoded:\"");
  EXPECT_EQ(base64_encode_value("doc"), "\"hd-content-base64-encoded:ZG9j\"");
  EXPECT_EQ(base64_decode_value("\"hd-content-base64-encoded:\""), "");
  EXPECT_EQ(base64_decode_value("hd-content-base64-encoded:"), "");
  const std::string bytes = Bytes({0x00, 0xff, 0x10});
  EXPECT_EQ(base64_decode_value(base64_encode_value(bytes)), bytes);
  EXPECT_EQ(base64_decode_value("hd-content-base64-encoded:ZG9j"), "doc");

  const std::string noMagic = "base64_decode_value(): encoded value does not start with magic";
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"\"\"", noMagic},
      {"x", "base64_decode_value(): provided value is not base64 encoded value"},
      {"", "base64_decode_value(): provided value is not base64 encoded value"},
      {" hd-content-base64-encoded:ZG9j", noMagic},
      // Only one quote is kept, so the marker no longer leads.
      {"\"hd-content-base64-encoded:ZG9j", noMagic},
      {"\"hd-content-base64-encoded:Z\"", "hd::base64::decode invalid input"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InvalidArgumentOf([&] { base64_decode_value(c.text); }), c.error) << c.text;
}

TEST(ValueTextTest, PercentDecoding) {
  EXPECT_EQ(percent_decode("%41"), "A");
  EXPECT_EQ(percent_decode("a%2fb%2F"), "a/b/");
  EXPECT_EQ(percent_decode("plain"), "plain");
  // Reading stops at the first non-digit, which is still consumed.
  EXPECT_EQ(percent_decode("%4g!"), std::string("\x04!"));
  EXPECT_EQ(percent_decode("%1ff"), std::string("\x1f") + "f");
  EXPECT_EQ(InvalidArgumentOf([] { percent_decode("%zz"); }),
            "percent_decode: invalid percent encoded char ('zz' did not decode as hexadecimal)");
  EXPECT_EQ(InvalidArgumentOf([] { percent_decode("ab%4"); }),
            "percent_decode: string terminated before end of percent encoded char");
  EXPECT_EQ(InvalidArgumentOf([] { percent_decode("%"); }),
            "percent_decode: string terminated before end of percent encoded char");
}

TEST(ValueTextTest, QueryDecoding) {
  auto [path, args] = decode_query("/a/b");
  EXPECT_EQ(path, "/a/b");
  EXPECT_TRUE(args.empty());
  EXPECT_TRUE(decode_query("/p?").second.empty());

  auto [p2, a2] = decode_query("/p%20q?a=1&a=2&b=c=d&n%41me=v%2f");
  EXPECT_EQ(p2, "/p%20q");
  EXPECT_EQ(a2.size(), 3u);
  EXPECT_EQ(a2["a"], "1");
  EXPECT_EQ(a2["b"], "c=d");
  EXPECT_EQ(a2["nAme"], "v/");

  struct Case {
    std::string target, error;
  };
  const Case cases[] = {
      {"/p?a=1&&b=2", "decode_query(): Query pair '' did not contain '='"},
      {"/p?flag", "decode_query(): Query pair 'flag' did not contain '='"},
      {"/p?=x", "decode_query(): Query pair had empty argument name"},
      // The value is decoded before the name.
      {"/p?%zz=%4", "percent_decode: string terminated before end of percent encoded char"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InvalidArgumentOf([&] { decode_query(c.target); }), c.error) << c.target;
  }
}

TEST(ValueTextTest, SplittingAndPrefixes) {
  EXPECT_EQ(split("a&&b", "&"), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split("a&&b", "&", 1), (Pieces{"a", "&b"}));
  EXPECT_EQ(split("", "&"), (Pieces{""}));
  EXPECT_EQ(split("a&", "&"), (Pieces{"a", ""}));
  EXPECT_EQ(split("a<>b<>c", "<>"), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(splitOnce("a=b=c", "="), (Pieces{"a", "b=c"}));
  EXPECT_EQ(splitOnce("abc", "="), (Pieces{"abc"}));
  EXPECT_EQ(splitOnce("", "="), (Pieces{""}));
  EXPECT_EQ(splitOnce("a=", "="), (Pieces{"a", ""}));

  const std::pair<std::string, std::string> prefixes[] = {
      {"flusher_3", "flusher"}, {"io:12", "io"}, {"abc", ""}, {"7x", ""},
      {"ab3c", "ab"},           {"", ""},        {"_1", ""},
  };
  for (const auto& [text, want] : prefixes) EXPECT_EQ(prefixBeforeFirstDigit(text), want) << text;
  const std::string_view text = "ab3";
  EXPECT_EQ(prefixBeforeFirstDigit(text).data(), text.data());
}

TEST(EnumTextTest, TextsOfEveryValue) {
  EXPECT_EQ(to_string(static_cast<DocumentState>(0)), "Invalid DocumentState");
  EXPECT_EQ(to_string(DocumentState::Alive), "DocumentState::Alive");
  EXPECT_EQ(to_string(DocumentState::Deleted), "DocumentState::Deleted");
  EXPECT_EQ(to_string(DeleteSource::Explicit), "Explicit");
  EXPECT_EQ(to_string(DeleteSource::TTL), "TTL");
  EXPECT_EQ(to_string(static_cast<DeleteSource>(2)), "Invalid DeleteSource");
  EXPECT_EQ(to_string(DocStateFilter::Alive), "Alive");
  EXPECT_EQ(to_string(DocStateFilter::Deleted), "Deleted");
  EXPECT_EQ(to_string(static_cast<DocStateFilter>(255)), "Alive|Deleted");
  EXPECT_EQ(to_string(static_cast<DocStateFilter>(7)), "Invalid DocStateFilter:7");
  EXPECT_EQ(to_string(StoreSemantics::CAS), "CAS");
  EXPECT_EQ(to_string(StoreSemantics::Replace), "Replace");
  EXPECT_EQ(to_string(static_cast<StoreSemantics>(-1)),
            "to_string(StoreSemantics semantics): Invalid semantics: -1");
  EXPECT_EQ(to_string(ConnectionPriority::Medium), "Medium");
  EXPECT_EQ(to_string(EngineParamCategory::VBucket), "VBucket");
  EXPECT_EQ(InvalidArgumentOf([] { to_string(static_cast<ConnectionPriority>(3)); }),
            "Invalid ConnectionPriority: 3");
  EXPECT_EQ(InvalidArgumentOf([] { to_string(static_cast<EngineParamCategory>(4)); }),
            "to_string(EngineParamCategory): Invalid value: 4");
}

TEST(EnumTextTest, StreamOutput) {
  std::ostringstream os;
  os << DocumentState::Alive << " " << DocStateFilter::Deleted << " " << StoreSemantics::Add << " "
     << ConnectionPriority::Low << " " << EngineParamCategory::DCP << " " << Hex64{255};
  EXPECT_EQ(os.str(), "DocumentState::Alive Deleted Add Low DCP 0x00000000000000ff");

  std::ostringstream bad;
  EXPECT_THROW(bad << static_cast<ConnectionPriority>(9), std::invalid_argument);
  EXPECT_THROW(bad << static_cast<EngineParamCategory>(-2), std::invalid_argument);
  EXPECT_EQ(bad.str(), "");
}

}  // namespace
}  // namespace larch::kvmeta
