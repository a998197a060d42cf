// Wire forms of the gateway's schemas: presence, oneofs, undeclared fields
// and the byte sequences the gateway expects.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <string>

#include "halden/admin/bucket/v1/bucket.pb.h"
#include "halden/admin/collection/v1/collection.pb.h"
#include "halden/admin/query/v1/query.pb.h"
#include "halden/admin/search/v1/search.pb.h"
#include "halden/analytics/v1/analytics.pb.h"
#include "halden/kv/v1/kv.pb.h"
#include "halden/query/v1/query.pb.h"
#include "halden/routing/v1/routing.pb.h"
#include "halden/search/v1/search.pb.h"
#include "orreryproto/proto_text.h"

namespace {

namespace kv = halden::kv::v1;
namespace search = halden::search::v1;
namespace bucket = halden::admin::bucket::v1;

std::string Wire(const google::protobuf::Message& msg) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  msg.SerializeToCodedStream(&coded);
  coded.Trim();
  return out;
}

std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST(KvWire, PresentZeroOptionalFieldsAreWritten) {
  kv::GetRequest get;
  get.set_key("k");
  EXPECT_EQ(Wire(get), B({0x22, 0x01, 'k'}));
  get.set_compression(kv::COMPRESSION_ENABLED_OPTIONAL);
  EXPECT_EQ(Wire(get), B({0x22, 0x01, 'k', 0x30, 0x00}));

  kv::GetAndTouchRequest touch;
  touch.set_compression(kv::COMPRESSION_ENABLED_OPTIONAL);
  EXPECT_EQ(Wire(touch), B({0x38, 0x00}));
  kv::GetAndLockRequest lock;
  lock.set_compression(kv::COMPRESSION_ENABLED_OPTIONAL);
  EXPECT_EQ(Wire(lock), B({0x30, 0x00}));

  kv::InsertRequest insert;
  EXPECT_EQ(Wire(insert), "");
  insert.set_durability_level(kv::DURABILITY_LEVEL_MAJORITY);
  EXPECT_EQ(Wire(insert), B({0x48, 0x00}));

  kv::InsertRequest back;
  ASSERT_TRUE(back.ParseFromString(Wire(insert)));
  EXPECT_TRUE(back.has_durability_level());
  EXPECT_FALSE(kv::InsertRequest().has_durability_level());
}

TEST(KvWire, ExpiryOneofCarriesAZeroSecondsValue) {
  kv::UpsertRequest upsert;
  EXPECT_EQ(Wire(upsert), "");  // neither field 7 nor 10
  upsert.set_expiry_secs(0);
  EXPECT_EQ(Wire(upsert), B({0x50, 0x00}));
  EXPECT_EQ(upsert.expiry_case(), kv::UpsertRequest::kExpirySecs);

  kv::MutateInRequest mutate;
  mutate.set_expiry_secs(0);
  EXPECT_EQ(Wire(mutate), B({0x60, 0x00}));
  mutate.set_store_semantic(kv::MutateInRequest::STORE_SEMANTIC_REPLACE);
  EXPECT_EQ(Wire(mutate), B({0x30, 0x00, 0x60, 0x00}));
}

TEST(KvWire, SettingTheSecondOneofMemberReplacesTheFirst) {
  kv::ReplaceRequest replace;
  replace.set_content_uncompressed("plain");
  replace.set_content_compressed("snappy");
  EXPECT_EQ(replace.content_case(), kv::ReplaceRequest::kContentCompressed);
  EXPECT_EQ(replace.content_uncompressed(), "");
  EXPECT_EQ(Wire(replace), B({0x6A, 0x06}) + "snappy");  // field 13 only
}

TEST(KvWire, SameNumberMeansDifferentFields) {
  kv::InsertRequest insert;
  insert.mutable_expiry_time()->set_seconds(1);
  kv::ReplaceRequest replace;
  replace.set_cas(1);
  kv::IncrementRequest incr;
  incr.set_initial(1);
  EXPECT_EQ(Wire(insert), B({0x3A, 0x02, 0x08, 0x01}));  // 7: expiry_time
  EXPECT_EQ(Wire(replace), B({0x38, 0x01}));             // 7: cas
  EXPECT_EQ(Wire(incr), B({0x38, 0x01}));                // 7: initial

  kv::GetResponse get;
  ASSERT_TRUE(get.ParseFromString(B({0x0A, 0x01, 'x'})));
  EXPECT_EQ(get.content_uncompressed(), "x");
  kv::InsertResponse mutation;
  ASSERT_TRUE(mutation.ParseFromString(B({0x08, 0x07})));
  EXPECT_EQ(mutation.cas(), 7u);
}

TEST(KvWire, EmptyMessagesAndAbsentRecords) {
  EXPECT_EQ(Wire(kv::UnlockResponse()), "");
  kv::UnlockResponse unlock;
  EXPECT_TRUE(unlock.ParseFromString(""));

  // Getters through absent records answer zero values.
  const kv::GetResponse& absent = kv::GetResponse::default_instance();
  EXPECT_EQ(absent.content_uncompressed(), "");
  EXPECT_EQ(absent.content_flags(), 0u);
  EXPECT_EQ(absent.cas(), 0u);
  EXPECT_FALSE(absent.has_expiry());
  EXPECT_EQ(absent.expiry().seconds(), 0);
  kv::MutateInResponse mutate;
  EXPECT_EQ(mutate.mutation_token().seq_no(), 0u);
  EXPECT_EQ(mutate.mutation_token().bucket_name(), "");
}

TEST(KvWire, UndeclaredFieldsSurviveReencoding) {
  // Fields 2 and 5 are reserved in the get responses: kept as unknown.
  const std::string in = B({0x10, 0x2A, 0x18, 0x05, 0x2A, 0x01, 'z'});
  kv::GetResponse get;
  ASSERT_TRUE(get.ParseFromString(in));
  EXPECT_EQ(get.cas(), 5u);
  EXPECT_EQ(get.GetReflection()->GetUnknownFields(get).field_count(), 2);
  EXPECT_EQ(Wire(get), B({0x18, 0x05, 0x10, 0x2A, 0x2A, 0x01, 'z'}));
}

TEST(KvWire, SubdocumentSpecs) {
  kv::LookupInRequest lookup;
  lookup.add_specs();  // OPERATION_GET, empty path, no flags
  EXPECT_EQ(Wire(lookup), B({0x2A, 0x00}));

  kv::LookupInRequest::Spec spec;
  spec.set_path("p");
  EXPECT_EQ(Wire(spec), B({0x12, 0x01, 'p'}));
  spec.mutable_flags()->set_xattr(false);
  EXPECT_EQ(Wire(spec), B({0x12, 0x01, 'p', 0x1A, 0x02, 0x08, 0x00}));

  kv::MutateInResponse::Spec result;
  EXPECT_EQ(Wire(result), "");
  result.set_content("");
  EXPECT_EQ(Wire(result), B({0x0A, 0x00}));
  kv::MutateInResponse::Spec back;
  ASSERT_TRUE(back.ParseFromString(B({0x0A, 0x00})));
  EXPECT_TRUE(back.has_content());
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_FALSE(back.has_content());

  // A status present with code 0 reads as an absent one: success.
  kv::LookupInResponse::Spec ok;
  ok.mutable_status()->set_code(0);
  EXPECT_EQ(ok.status().code(), kv::LookupInResponse::Spec().status().code());
}

TEST(EnumText, UnnamedNumbersReadAsDigits) {
  EXPECT_EQ(orreryproto::EnumString(bucket::BucketType_descriptor(), 7), "7");
  EXPECT_EQ(orreryproto::EnumString(bucket::BucketType_descriptor(), -1), "-1");
  EXPECT_EQ(orreryproto::EnumString(bucket::BucketType_descriptor(), 0), "BUCKET_TYPE_HALDEN");
  EXPECT_EQ(orreryproto::EnumString(bucket::StorageBackend_descriptor(), 2), "2");
  EXPECT_EQ(
      orreryproto::EnumString(halden::query::v1::QueryResponse_MetaData_Status_descriptor(), 10),
      "10");
  EXPECT_EQ(
      orreryproto::EnumString(halden::query::v1::QueryResponse_MetaData_Status_descriptor(), 9),
      "STATUS_UNKNOWN");
  EXPECT_EQ(orreryproto::EnumString(
                halden::analytics::v1::AnalyticsQueryRequest_ScanConsistency_descriptor(), 1),
            "SCAN_CONSISTENCY_REQUEST_PLUS");
  EXPECT_EQ(orreryproto::EnumString(
                halden::analytics::v1::AnalyticsQueryRequest_ScanConsistency_descriptor(), 2),
            "2");
}

TEST(EnumText, AnUnnamedNumberTravelsUnchanged) {
  search::MatchQuery match;
  ASSERT_TRUE(match.ParseFromString(B({0x30, 0x05})));
  EXPECT_TRUE(match.has_operator_());
  EXPECT_EQ(static_cast<int>(match.operator_()), 5);
  EXPECT_EQ(Wire(match), B({0x30, 0x05}));
  EXPECT_EQ(orreryproto::EnumString(search::MatchQuery_Operator_descriptor(), match.operator_()),
            "5");

  halden::admin::query::v1::GetAllIndexesResponse::Index index;
  ASSERT_TRUE(index.ParseFromString(B({0x30, 0x07, 0x38, 0x09})));
  EXPECT_EQ(static_cast<int>(index.type()), 7);
  EXPECT_EQ(static_cast<int>(index.state()), 9);
}

TEST(MessageText, AbsentEmptyAndUnknown) {
  EXPECT_EQ(orreryproto::MessageString(nullptr), "<nil>");
  kv::GetRequest empty;
  EXPECT_EQ(orreryproto::MessageString(&empty), "");
  kv::GetRequest get;
  get.set_key("k");
  EXPECT_EQ(orreryproto::MessageString(&get), "key: \"k\"");
  kv::GetResponse unknown;
  ASSERT_TRUE(unknown.ParseFromString(B({0x10, 0x2A})));
  EXPECT_EQ(orreryproto::MessageString(&unknown), "2: 42");
}

TEST(RoutingWire, PresenceRevisionsAndUndeclaredFields) {
  halden::routing::v1::WatchRoutingRequest req;
  EXPECT_EQ(Wire(req), "");
  EXPECT_EQ(req.bucket_name(), "");
  req.set_bucket_name("");
  EXPECT_EQ(Wire(req), B({0x0A, 0x00}));

  halden::routing::v1::WatchRoutingResponse resp;
  resp.add_revision(1);
  resp.add_revision(5);
  EXPECT_EQ(Wire(resp), B({0x0A, 0x02, 0x01, 0x05}));
  EXPECT_FALSE(resp.has_vbucket_data_routing());
  EXPECT_EQ(resp.data_routing_case(),
            halden::routing::v1::WatchRoutingResponse::DATA_ROUTING_NOT_SET);
  EXPECT_EQ(resp.vbucket_data_routing().num_vbuckets(), 0u);

  halden::routing::v1::VbucketDataRoutingStrategy strategy;
  ASSERT_TRUE(strategy.ParseFromString(B({0x10, 0x03, 0x18, 0x40})));
  EXPECT_EQ(strategy.num_vbuckets(), 64u);
  EXPECT_EQ(Wire(strategy), B({0x18, 0x40, 0x10, 0x03}));
}

TEST(QueryWire, OnlyTheStatementAndPresentFields) {
  halden::query::v1::QueryRequest req;
  req.set_statement("S");
  EXPECT_EQ(Wire(req), B({0x1A, 0x01, 'S'}));
  EXPECT_EQ(req.bucket_name(), "");
  EXPECT_FALSE(req.read_only());
  EXPECT_EQ(req.scan_consistency(), halden::query::v1::QueryRequest::SCAN_CONSISTENCY_NOT_BOUNDED);
  EXPECT_EQ(req.profile_mode(), halden::query::v1::QueryRequest::PROFILE_MODE_OFF);
  req.set_read_only(false);
  EXPECT_EQ(Wire(req), B({0x1A, 0x01, 'S', 0x20, 0x00}));

  (*req.mutable_named_parameters())["a"] = "1";
  (*req.mutable_named_parameters())["b"] = "2";
  halden::query::v1::QueryRequest back;
  ASSERT_TRUE(back.ParseFromString(Wire(req)));
  EXPECT_EQ(back.named_parameters().size(), 2u);
  EXPECT_TRUE(back.has_read_only());

  halden::query::v1::QueryResponse::MetaData meta;
  EXPECT_FALSE(meta.has_metrics());
  EXPECT_EQ(meta.metrics().result_count(), 0u);
  EXPECT_EQ(meta.metrics().elapsed_time().seconds(), 0);
}

TEST(AnalyticsWire, OptionalFieldsAtHighNumbers) {
  halden::analytics::v1::AnalyticsQueryRequest req;
  req.set_statement("S");
  EXPECT_EQ(Wire(req), B({0x0A, 0x01, 'S'}));
  req.set_scan_consistency(
      halden::analytics::v1::AnalyticsQueryRequest::SCAN_CONSISTENCY_NOT_BOUNDED);
  req.set_bucket_name("b");
  EXPECT_EQ(Wire(req), B({0x0A, 0x01, 'S', 0x28, 0x00, 0x42, 0x01, 'b'}));
  halden::analytics::v1::AnalyticsQueryResponse resp;
  EXPECT_FALSE(resp.has_meta_data());
  EXPECT_EQ(resp.meta_data().status(), "");
}

TEST(SearchWire, QueryKindsAndOptionalZeros) {
  search::Query all;
  all.mutable_match_all_query();
  EXPECT_EQ(Wire(all), B({0x52, 0x00}));
  search::Query none;
  none.mutable_match_none_query();
  EXPECT_EQ(Wire(none), B({0x5A, 0x00}));
  search::Query back;
  ASSERT_TRUE(back.ParseFromString(B({0x52, 0x00})));
  EXPECT_EQ(back.query_case(), search::Query::kMatchAllQuery);

  search::Query empty;
  EXPECT_EQ(Wire(empty), "");
  EXPECT_FALSE(empty.has_term_query());
  EXPECT_EQ(empty.query_case(), search::Query::QUERY_NOT_SET);

  search::TermQuery term;
  term.set_boost(0);
  EXPECT_EQ(Wire(term), B({0x0D, 0, 0, 0, 0}));
  EXPECT_FALSE(search::TermQuery().has_boost());
  search::MatchQuery match;
  match.set_operator_(search::MatchQuery::OPERATOR_OR);
  EXPECT_EQ(Wire(match), B({0x30, 0x00}));

  search::LatLng point;
  point.set_latitude(1);
  point.set_longitude(2);
  EXPECT_EQ(Wire(point), B({0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x11, 0, 0, 0, 0, 0, 0, 0, 0x40}));
  search::NumericRangeQuery range;
  range.set_min(1);
  EXPECT_EQ(Wire(range), B({0x1D, 0, 0, 0x80, 0x3F}));
  search::TermRangeQuery terms;
  terms.set_min("a");
  terms.set_inclusive_max(true);
  EXPECT_EQ(Wire(terms), B({0x2A, 0x01, 'a', 0x40, 0x01}));
  search::BooleanFieldQuery flag;
  flag.set_value(true);
  EXPECT_EQ(Wire(flag), B({0x30, 0x01}));
  search::QueryStringQuery text;
  text.set_query_string("q");
  EXPECT_EQ(Wire(text), B({0x1A, 0x01, 'q'}));
}

TEST(SearchWire, NestedChoicesRoundTrip) {
  search::Query q;
  search::Query* inner = q.mutable_boolean_query()->mutable_should()->add_queries();
  inner->mutable_conjunction_query()->add_queries()->mutable_term_query()->set_term("t");
  search::Query back;
  ASSERT_TRUE(back.ParseFromString(Wire(q)));
  EXPECT_EQ(Wire(back), Wire(q));
  EXPECT_EQ(
      back.boolean_query().should().queries(0).conjunction_query().queries(0).term_query().term(),
      "t");
}

TEST(SearchWire, RequestOptions) {
  search::SearchQueryRequest req;
  req.set_highlight_style(search::SearchQueryRequest::HIGHLIGHT_STYLE_HTML);
  EXPECT_EQ(Wire(req), B({0x38, 0x01}));
  req.set_highlight_style(search::SearchQueryRequest::HIGHLIGHT_STYLE_ANSI);
  EXPECT_EQ(Wire(req), B({0x38, 0x02}));
  req.set_highlight_style(search::SearchQueryRequest::HIGHLIGHT_STYLE_DEFAULT);
  req.set_scan_consistency(search::SearchQueryRequest::SCAN_CONSISTENCY_NOT_BOUNDED);
  EXPECT_EQ(Wire(req), "");
  req.set_bucket_name("");
  req.set_scope_name("");
  EXPECT_EQ(Wire(req), B({0x7A, 0x00, 0x82, 0x01, 0x00}));
}

TEST(SearchWire, ResponseFacetsLocationsAndMaps) {
  // Facet result messages reserve 1: it stays unrecognised.
  search::SearchQueryResponse::TermFacetResult facet;
  ASSERT_TRUE(facet.ParseFromString(B({0x0A, 0x01, 'x', 0x12, 0x01, 'f'})));
  EXPECT_EQ(facet.field(), "f");
  EXPECT_EQ(facet.GetReflection()->GetUnknownFields(facet).field_count(), 1);

  // The response numbers term 1, date range 2, numeric range 3.
  search::SearchQueryResponse::FacetResult result;
  ASSERT_TRUE(result.ParseFromString(B({0x0A, 0x00})));
  EXPECT_TRUE(result.has_term_facet());
  search::Facet request_facet;
  ASSERT_TRUE(request_facet.ParseFromString(B({0x0A, 0x00})));
  EXPECT_TRUE(request_facet.has_date_range_facet());

  // array_positions is written packed and read packed or not.
  search::SearchQueryResponse::Location loc;
  loc.add_array_positions(1);
  loc.add_array_positions(2);
  EXPECT_EQ(Wire(loc), B({0x32, 0x02, 0x01, 0x02}));
  search::SearchQueryResponse::Location unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(B({0x30, 0x01, 0x30, 0x02})));
  EXPECT_EQ(unpacked.array_positions_size(), 2);

  // Maps: a repeated key keeps the last value; an entry without a value
  // gives the empty form.
  search::SearchQueryResponse::SearchQueryRow row;
  ASSERT_TRUE(
      row.ParseFromString(B({0x3A, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, '1',  0x3A, 0x06, 0x0A,
                             0x01, 'k',  0x12, 0x01, '2', 0x32, 0x03, 0x0A, 0x01, 'f'})));
  EXPECT_EQ(row.fields().at("k"), "2");
  EXPECT_EQ(row.fragments().at("f").content_size(), 0);

  search::SearchQueryResponse empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_meta_data());
  ASSERT_TRUE(empty.ParseFromString(B({0x1A, 0x00})));
  EXPECT_TRUE(empty.has_meta_data());
}

TEST(BucketWire, PlainZerosAreNotWrittenPresentOnesAre) {
  bucket::CreateBucketRequest create;
  create.set_bucket_type(bucket::BUCKET_TYPE_HALDEN);
  EXPECT_EQ(Wire(create), "");
  create.set_minimum_durability_level(kv::DURABILITY_LEVEL_MAJORITY);
  EXPECT_EQ(Wire(create), B({0x50, 0x00}));
  bucket::UpdateBucketRequest update;
  update.set_minimum_durability_level(kv::DURABILITY_LEVEL_MAJORITY);
  EXPECT_EQ(Wire(update), B({0x40, 0x00}));

  bucket::ListBucketsResponse::Bucket listed;
  listed.set_conflict_resolution_type(bucket::CONFLICT_RESOLUTION_TYPE_TIMESTAMP);
  EXPECT_EQ(Wire(listed), "");
  listed.set_storage_backend(bucket::STORAGE_BACKEND_PAGESTORE);
  EXPECT_EQ(Wire(listed), B({0x58, 0x00}));
  bucket::ListBucketsResponse::Bucket back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_FALSE(back.has_storage_backend());
  EXPECT_EQ(back.storage_backend(), 0);

  // No field of an update takes number 9.
  ASSERT_TRUE(update.ParseFromString(B({0x48, 0x01})));
  EXPECT_EQ(update.GetReflection()->GetUnknownFields(update).field_count(), 1);
}

TEST(CollectionWire, MaxExpiryPresence) {
  halden::admin::collection::v1::CreateCollectionRequest req;
  EXPECT_EQ(Wire(req), "");
  req.set_max_expiry_secs(0);
  EXPECT_EQ(Wire(req), B({0x20, 0x00}));
  EXPECT_EQ(req.max_expiry_secs(), 0u);
  EXPECT_EQ(Wire(halden::admin::collection::v1::CreateScopeResponse()), "");
  halden::admin::collection::v1::ListCollectionsResponse list;
  list.add_scopes()->set_name("s");
  EXPECT_EQ(list.scopes(0).collections_size(), 0);
}

TEST(AdminWire, QueryAndSearchIndexRequests) {
  halden::admin::query::v1::CreatePrimaryIndexRequest primary;
  primary.set_num_replicas(0);
  primary.set_deferred(false);
  EXPECT_EQ(Wire(primary), B({0x28, 0x00, 0x30, 0x00}));
  halden::admin::query::v1::WaitForIndexOnlineRequest wait;
  wait.set_bucket_name("b");
  EXPECT_EQ(Wire(wait), B({0x0A, 0x01, 'b'}));
  EXPECT_TRUE(halden::admin::query::v1::CreateIndexResponse().ParseFromString(""));

  halden::admin::search::v1::GetIndexedDocumentsCountRequest count;
  count.set_bucket_name("b");
  count.set_scope_name("s");
  EXPECT_EQ(Wire(count), B({0x1A, 0x01, 'b', 0x22, 0x01, 's'}));
  halden::admin::search::v1::UpdateIndexRequest update;
  update.mutable_index();
  EXPECT_EQ(Wire(update), B({0x0A, 0x00}));
  halden::admin::search::v1::Index index;
  index.set_name("i");
  EXPECT_EQ(Wire(index), B({0x0A, 0x01, 'i'}));
  EXPECT_TRUE(index.params().empty());
}

}  // namespace
