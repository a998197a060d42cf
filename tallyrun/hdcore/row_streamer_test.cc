#include "hdcore/row_streamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/io.h"
#include "hdcore/dql_row_reader.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"

namespace hdcore {
namespace {

// Hands the data out `step` bytes per read; after `fail_at` bytes every read
// fails. Counts closes.
class PieceBody : public ReadCloser {
 public:
  PieceBody(std::string data, size_t step, size_t fail_at = std::string::npos,
            int* closes = nullptr)
      : data_(std::move(data)), step_(step), fail_at_(fail_at), closes_(closes) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= fail_at_) return base::New("connection reset");
    size_t k = std::min({n, step_, data_.size() - pos_, fail_at_ - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Error Close() override {
    if (closes_) ++*closes_;
    return base::Error();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_, fail_at_;
  int* closes_;
};

std::unique_ptr<QueryStreamer> Open(const std::string& body, size_t step = 1,
                                    int* closes = nullptr) {
  auto q = QueryStreamer::New(std::make_unique<PieceBody>(body, step, std::string::npos, closes),
                              "results");
  EXPECT_TRUE(q.ok()) << q.error().Message();
  return q.ok() ? std::move(*q) : nullptr;
}

std::vector<std::string> Drain(QueryStreamer& q) {
  std::vector<std::string> rows;
  while (auto row = q.NextRow()) rows.push_back(*row);
  return rows;
}

TEST(RowStreamerTest, RowsThenMetadataWithoutRowsMember) {
  for (size_t step : {1, 3, 1 << 20}) {
    int closes = 0;
    auto q = Open(R"({"requestID": "r1", "results": [1, 2], "status": "success"})", step, &closes);
    EXPECT_EQ(Drain(*q), (std::vector<std::string>{"1", "2"}));
    auto meta = q->MetaData();
    ASSERT_TRUE(meta.ok()) << meta.error().Message();
    EXPECT_EQ(*meta, R"({"requestID":"r1","status":"success"})");
    EXPECT_FALSE(q->Err());
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(q->Close());
    EXPECT_EQ(closes, 1) << "closed once";
  }
}

TEST(RowStreamerTest, RowsAreTheExactBytesReceived) {
  const std::string rows[] = {R"({ "a" : [1, 2.50e3, "x\"}]"], "b":{}})",
                              R"("s\u00e9\\")",
                              "null",
                              R"([ {"k": "]"} ])",
                              "-0.5E+2",
                              "true"};
  std::string body = R"({"results":[)";
  for (size_t i = 0; i < std::size(rows); ++i) body += (i ? " ,\n " : "") + rows[i];
  body += R"(], "metrics": { "resultCount" : 6 } })";
  // Chunk edges fall inside strings, escapes and literals.
  for (size_t step : {1, 2, 3, 7, 4096}) {
    auto q = Open(body, step);
    std::vector<std::string> got = Drain(*q);
    ASSERT_EQ(got.size(), std::size(rows)) << step;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], rows[i]) << step;
    EXPECT_EQ(*q->MetaData(), R"({"metrics":{"resultCount":6}})");
  }
}

TEST(RowStreamerTest, NullOrMissingRows) {
  for (const char* body : {R"({"a":1,"results":null,"b":2})", R"({"a":1,"b":2})"}) {
    auto q = Open(body);
    EXPECT_TRUE(Drain(*q).empty());
    EXPECT_EQ(*q->MetaData(), R"({"a":1,"b":2})") << body;
  }
}

TEST(RowStreamerTest, StructuralErrorsAtOpening) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"[1,2]", "expected an opening brace for the result"},
      {R"({"results":{"a":1}})", "expected an opening bracket for the rows"},
      {R"({"results":5})", "expected an opening bracket for the rows"},
  };
  for (const Case& c : cases) {
    int closes = 0;
    auto q = QueryStreamer::New(std::make_unique<PieceBody>(c.body, 1, std::string::npos, &closes),
                                "results");
    ASSERT_FALSE(q.ok()) << c.body;
    EXPECT_EQ(q.error().Message(), c.error);
    EXPECT_EQ(closes, 1) << "a failed open closes the body";
  }
}

TEST(RowStreamerTest, MetadataNeedsTheRowsReadToTheEnd) {
  auto q = Open(R"({"results":[1,2],"status":"success"})");
  ASSERT_TRUE(q->NextRow());
  EXPECT_EQ(q->MetaData().error().Message(),
            "the result must be closed before accessing the meta-data");
  DQLRowReader reader(Open(R"({"results":[1],"status":"success"})"), "ep", "SELECT 1", 200);
  EXPECT_EQ(reader.Err().Message(), "the result must be closed before accessing the meta-data");
  while (reader.NextRow()) {
  }
  EXPECT_FALSE(reader.Err());
}

TEST(RowStreamerTest, CutInsideTheRowsEndsWithTheReadError) {
  const std::string body = R"({"results":[{"a":1},{"a":2},{"a":3}],"status":"success"})";
  for (size_t cut : {body.find("{\"a\":2") + 3, body.find(",{\"a\":2")}) {
    int closes = 0;
    auto q = QueryStreamer::New(std::make_unique<PieceBody>(body, 4, cut, &closes), "results");
    ASSERT_TRUE(q.ok());
    std::vector<std::string> rows = Drain(**q);
    EXPECT_EQ(rows, std::vector<std::string>{R"({"a":1})"});
    ASSERT_TRUE((*q)->Err());
    EXPECT_EQ((*q)->Err().Message(), "connection reset");
    EXPECT_EQ((*q)->MetaData().error().Message(),
              "an error occurred during querying which has made the meta-data unavailable");
    EXPECT_EQ((*q)->Close().Message(), "connection reset");
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE((*q)->NextRow());
  }
}

TEST(RowStreamerTest, EndOfBodyInsideARowIsUnexpected) {
  auto q = Open(R"({"results":[{"a":1},{"a":)");
  EXPECT_EQ(Drain(*q).size(), 1u);
  EXPECT_TRUE(base::Is(q->Err(), base::kUnexpectedEOF));
}

TEST(RowStreamerTest, BreakBetweenMembersCountsAsComplete) {
  auto q = Open(R"({"requestID":"x","results":[1],"status":"ok")");
  EXPECT_EQ(Drain(*q).size(), 1u);
  EXPECT_EQ(*q->MetaData(), R"({"requestID":"x","status":"ok"})");
  auto q2 = Open(R"({"requestID":"x")");
  EXPECT_TRUE(Drain(*q2).empty());
  EXPECT_TRUE(q2->MetaData().ok());
}

TEST(RowStreamerTest, OneTakesTheFirstRowAndConsumesTheRest) {
  auto q = Open(R"({"results":[1,2,3],"status":"ok"})");
  auto one = q->One();
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, "1");
  EXPECT_TRUE(q->MetaData().ok()) << "rest consumed";
  auto empty = Open(R"({"results":[]})");
  EXPECT_EQ(empty->One().error().Message(), "no rows available");
}

TEST(RowStreamerTest, LaterMemberWinsAndSecondRowsMemberIsMetadata) {
  auto q = Open(R"({"status":"a","results":[1],"status":"b","results":[2]})");
  EXPECT_EQ(Drain(*q), std::vector<std::string>{"1"});
  EXPECT_EQ(*q->MetaData(), R"({"results":[2],"status":"b"})");
  EXPECT_EQ(*q->EarlyMetadata("status"), "\"a\"");
}

TEST(RowStreamerTest, CloseEarlyLeavesMetadataUnavailable) {
  int closes = 0;
  auto q = Open(R"({"results":[1,2]})", 1, &closes);
  ASSERT_TRUE(q->NextRow());
  EXPECT_FALSE(q->Close());
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(q->MetaData().ok());
}

TEST(RowStreamerTest, MalformedRowsFail) {
  for (const char* body :
       {R"({"results":[1 2]})", R"({"results":[{"a":1]]})", R"({"results":[tru]})",
        R"({"results":[,1]})", "{\"results\":[\"a\tb\"]}", R"({"results":[{"a":1}?]})"}) {
    auto q = Open(body);
    Drain(*q);
    EXPECT_TRUE(q->Err()) << body;
  }
}

// Rows whose brackets balance but which are no JSON: the rows before them
// are handed out, then the stream ends with the read error.
TEST(RowStreamerTest, ARowThatIsNotJSONEndsTheStream) {
  const struct {
    const char* row;
    const char* error;
  } cases[] = {
      {R"({"n":})", "invalid character '}' looking for beginning of value"},
      {R"({"n"})", "invalid character '}' after object key"},
      {R"({"n":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"([1,])", "invalid character ']' looking for beginning of value"},
      {R"([1:2])", "invalid character ':' after array element"},
      {R"({"n":tru})", "invalid literal tru looking for beginning of value"},
      {R"([01])", "invalid literal 01 looking for beginning of value"},
      {R"(["\x"])", "invalid character 'x' in string escape code"},
      {R"({"s":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (size_t step : {1, 1 << 20}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.row) + " step " + std::to_string(step));
      int closes = 0;
      auto q = Open(std::string(R"({"results":[{"n":0}, [1, {"s": "\u00e9\n"}],)") + c.row +
                        R"(, 7], "status": "success"})",
                    step, &closes);
      EXPECT_EQ(Drain(*q), (std::vector<std::string>{R"({"n":0})", R"([1, {"s": "\u00e9\n"}])"}));
      ASSERT_TRUE(q->Err());
      EXPECT_EQ(q->Err().Message(), c.error);
      EXPECT_EQ(closes, 1);
      EXPECT_FALSE(q->MetaData().ok());
    }
  }
}

TEST(DQLRowReaderTest, ErrorsInMetadataGiveADQLError) {
  DQLRowReader reader(
      Open(R"({"results":[],"errors":[{"code":12004,"msg":"no index"}],"status":"fatal"})"), "ep",
      "SELECT 1", 200);
  while (reader.NextRow()) {
  }
  base::Error err = reader.Err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrIndexNotFound));
  const DQLError* rec = base::As<DQLError>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Statement, "SELECT 1");
  EXPECT_EQ(rec->HTTPResponseCode, 200);
  ASSERT_EQ(rec->Errors.size(), 1u);
  EXPECT_EQ(rec->Errors[0].Code, 12004u);
}

TEST(DQLRowReaderTest, PreparedName) {
  struct Case {
    const char* body;
    const char* name;  // null for an error
    const char* error;
  } cases[] = {
      {R"({"prepared":"p1","results":[]})", "p1", nullptr},
      {R"({"results":[],"prepared":"late"})", nullptr, "prepared name not found in metadata"},
      {R"({"prepared":5,"results":[]})", nullptr, "failed to parse prepared name"},
  };
  for (const Case& c : cases) {
    DQLRowReader reader(Open(c.body), "", "", 200);
    auto before = reader.PreparedName();
    while (reader.NextRow()) {
    }
    // The stream has ended: the answer stays the same.
    auto after = reader.PreparedName();
    for (const auto& got : {before, after}) {
      if (c.name) {
        ASSERT_TRUE(got.ok()) << c.body;
        EXPECT_EQ(*got, c.name);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
        EXPECT_NE(base::As<DQLError>(got.error()), nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace hdcore
