// The compiled schemas against a table of their fields, written by hand from
// the service documentation: a codec that numbers, types or orders one field
// differently cannot talk to the gateway.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "halden/admin/bucket/v1/bucket.pb.h"
#include "halden/admin/collection/v1/collection.pb.h"
#include "halden/admin/query/v1/query.pb.h"
#include "halden/admin/search/v1/search.pb.h"
#include "halden/analytics/v1/analytics.pb.h"
#include "halden/kv/v1/kv.pb.h"
#include "halden/query/v1/query.pb.h"
#include "halden/routing/v1/routing.pb.h"
#include "halden/search/v1/search.pb.h"
#include "halden/view/v1/view.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// One message a block: "M <full name> [reserved n ...]", then one line a
// field in declaration order: "<number> <name> <type> <kind>". Types are the
// scalar names, "m:<message>", "e:<enum>" or "map:<key>:<value>"; kinds are
// plain, opt (proto3 optional), rep, map and "oneof:<name>". "@addr" stands
// for the key-value document address, fields 1-4.
constexpr const char* kFields = R"(
M halden.kv.v1.LegacyDurabilitySpec
1 num_replicated uint32 plain
2 num_persisted uint32 plain
M halden.kv.v1.MutationToken
1 bucket_name string plain
2 vbucket_id uint32 plain
3 vbucket_uuid uint64 plain
4 seq_no uint64 plain
M halden.kv.v1.GetRequest
@addr
5 project string rep
6 compression e:halden.kv.v1.CompressionEnabled opt
M halden.kv.v1.GetResponse reserved 2 5
1 content_uncompressed bytes oneof:content
7 content_compressed bytes oneof:content
6 content_flags uint32 plain
3 cas uint64 plain
4 expiry m:google.protobuf.Timestamp plain
M halden.kv.v1.GetAndTouchRequest
@addr
5 expiry_time m:google.protobuf.Timestamp oneof:expiry
6 expiry_secs uint32 oneof:expiry
7 compression e:halden.kv.v1.CompressionEnabled opt
M halden.kv.v1.GetAndTouchResponse reserved 2 5
1 content_uncompressed bytes oneof:content
7 content_compressed bytes oneof:content
6 content_flags uint32 plain
3 cas uint64 plain
4 expiry m:google.protobuf.Timestamp plain
M halden.kv.v1.GetAndLockRequest
@addr
5 lock_time uint32 plain
6 compression e:halden.kv.v1.CompressionEnabled opt
M halden.kv.v1.GetAndLockResponse reserved 2 5
1 content_uncompressed bytes oneof:content
7 content_compressed bytes oneof:content
6 content_flags uint32 plain
3 cas uint64 plain
4 expiry m:google.protobuf.Timestamp plain
M halden.kv.v1.UnlockRequest
@addr
5 cas uint64 plain
M halden.kv.v1.UnlockResponse
M halden.kv.v1.TouchRequest
@addr
5 expiry_time m:google.protobuf.Timestamp oneof:expiry
6 expiry_secs uint32 oneof:expiry
M halden.kv.v1.TouchResponse
1 cas uint64 plain
2 mutation_token m:halden.kv.v1.MutationToken plain
M halden.kv.v1.ExistsRequest
@addr
M halden.kv.v1.ExistsResponse
1 result bool plain
2 cas uint64 plain
M halden.kv.v1.InsertRequest reserved 6
@addr
5 content_uncompressed bytes oneof:content
12 content_compressed bytes oneof:content
11 content_flags uint32 plain
7 expiry_time m:google.protobuf.Timestamp oneof:expiry
10 expiry_secs uint32 oneof:expiry
9 durability_level e:halden.kv.v1.DurabilityLevel opt
M halden.kv.v1.InsertResponse
1 cas uint64 plain
2 mutation_token m:halden.kv.v1.MutationToken plain
M halden.kv.v1.UpsertRequest reserved 6
@addr
5 content_uncompressed bytes oneof:content
13 content_compressed bytes oneof:content
11 content_flags uint32 plain
7 expiry_time m:google.protobuf.Timestamp oneof:expiry
10 expiry_secs uint32 oneof:expiry
12 preserve_expiry_on_existing bool opt
9 durability_level e:halden.kv.v1.DurabilityLevel opt
M halden.kv.v1.UpsertResponse
1 cas uint64 plain
2 mutation_token m:halden.kv.v1.MutationToken plain
M halden.kv.v1.ReplaceRequest reserved 6
@addr
5 content_uncompressed bytes oneof:content
13 content_compressed bytes oneof:content
12 content_flags uint32 plain
7 cas uint64 opt
8 expiry_time m:google.protobuf.Timestamp oneof:expiry
11 expiry_secs uint32 oneof:expiry
10 durability_level e:halden.kv.v1.DurabilityLevel opt
M halden.kv.v1.ReplaceResponse
1 cas uint64 plain
2 mutation_token m:halden.kv.v1.MutationToken plain
M halden.kv.v1.RemoveRequest
@addr
5 cas uint64 opt
7 durability_level e:halden.kv.v1.DurabilityLevel opt
M halden.kv.v1.RemoveResponse
1 cas uint64 plain
2 mutation_token m:halden.kv.v1.MutationToken plain
M halden.kv.v1.IncrementRequest
@addr
5 delta uint64 plain
6 expiry_time m:google.protobuf.Timestamp oneof:expiry
10 expiry_secs uint32 oneof:expiry
7 initial int64 opt
9 durability_level e:halden.kv.v1.DurabilityLevel opt
M halden.kv.v1.IncrementResponse
1 cas uint64 plain
2 content int64 plain
3 mutation_token m:halden.kv.v1.MutationToken plain
M halden.kv.v1.DecrementRequest
@addr
5 delta uint64 plain
6 expiry_time m:google.protobuf.Timestamp oneof:expiry
10 expiry_secs uint32 oneof:expiry
7 initial int64 opt
9 durability_level e:halden.kv.v1.DurabilityLevel opt
M halden.kv.v1.DecrementResponse
1 cas uint64 plain
2 content int64 plain
3 mutation_token m:halden.kv.v1.MutationToken plain
M halden.kv.v1.AppendRequest
@addr
5 content bytes plain
6 cas uint64 opt
8 durability_level e:halden.kv.v1.DurabilityLevel opt
M halden.kv.v1.AppendResponse
1 cas uint64 plain
2 mutation_token m:halden.kv.v1.MutationToken plain
M halden.kv.v1.PrependRequest
@addr
5 content bytes plain
6 cas uint64 opt
8 durability_level e:halden.kv.v1.DurabilityLevel opt
M halden.kv.v1.PrependResponse
1 cas uint64 plain
2 mutation_token m:halden.kv.v1.MutationToken plain
M halden.kv.v1.LookupInRequest
@addr
5 specs m:halden.kv.v1.LookupInRequest.Spec rep
6 flags m:halden.kv.v1.LookupInRequest.Flags opt
M halden.kv.v1.LookupInRequest.Spec
1 operation e:halden.kv.v1.LookupInRequest.Spec.Operation plain
2 path string plain
3 flags m:halden.kv.v1.LookupInRequest.Spec.Flags opt
M halden.kv.v1.LookupInRequest.Spec.Flags
1 xattr bool opt
M halden.kv.v1.LookupInRequest.Flags
1 access_deleted bool opt
M halden.kv.v1.LookupInResponse
1 specs m:halden.kv.v1.LookupInResponse.Spec rep
2 cas uint64 plain
M halden.kv.v1.LookupInResponse.Spec
1 status m:google.rpc.Status plain
2 content bytes plain
M halden.kv.v1.MutateInRequest
@addr
5 specs m:halden.kv.v1.MutateInRequest.Spec rep
6 store_semantic e:halden.kv.v1.MutateInRequest.StoreSemantic opt
8 durability_level e:halden.kv.v1.DurabilityLevel opt
9 cas uint64 opt
10 flags m:halden.kv.v1.MutateInRequest.Flags opt
11 expiry_time m:google.protobuf.Timestamp oneof:expiry
12 expiry_secs uint32 oneof:expiry
M halden.kv.v1.MutateInRequest.Spec
1 operation e:halden.kv.v1.MutateInRequest.Spec.Operation plain
2 path string plain
3 content bytes plain
4 flags m:halden.kv.v1.MutateInRequest.Spec.Flags opt
M halden.kv.v1.MutateInRequest.Spec.Flags
1 create_path bool opt
2 xattr bool opt
M halden.kv.v1.MutateInRequest.Flags
1 access_deleted bool opt
M halden.kv.v1.MutateInResponse
1 specs m:halden.kv.v1.MutateInResponse.Spec rep
2 cas uint64 plain
3 mutation_token m:halden.kv.v1.MutationToken plain
M halden.kv.v1.MutateInResponse.Spec
1 content bytes opt
M halden.kv.v1.GetAllReplicasRequest
@addr
M halden.kv.v1.GetAllReplicasResponse
1 is_replica bool plain
2 content bytes plain
3 content_flags uint32 plain
4 cas uint64 plain

M halden.query.v1.QueryRequest
1 bucket_name string opt
2 scope_name string opt
3 statement string plain
4 read_only bool opt
5 prepared bool opt
6 tuning_options m:halden.query.v1.QueryRequest.TuningOptions opt
7 client_context_id string opt
8 scan_consistency e:halden.query.v1.QueryRequest.ScanConsistency opt
9 positional_parameters bytes rep
10 named_parameters map:string:bytes map
11 flex_index bool opt
12 preserve_expiry bool opt
13 consistent_with m:halden.kv.v1.MutationToken rep
14 profile_mode e:halden.query.v1.QueryRequest.ProfileMode opt
M halden.query.v1.QueryRequest.TuningOptions
1 max_parallelism uint32 opt
2 pipeline_batch uint32 opt
3 pipeline_cap uint32 opt
4 scan_wait m:google.protobuf.Duration opt
5 scan_cap uint32 opt
6 disable_metrics bool opt
M halden.query.v1.QueryResponse
1 rows bytes rep
2 meta_data m:halden.query.v1.QueryResponse.MetaData opt
M halden.query.v1.QueryResponse.MetaData
1 request_id string plain
2 client_context_id string plain
3 metrics m:halden.query.v1.QueryResponse.MetaData.Metrics opt
4 status e:halden.query.v1.QueryResponse.MetaData.Status plain
5 warnings m:halden.query.v1.QueryResponse.MetaData.Warning rep
6 profile bytes opt
7 signature bytes plain
M halden.query.v1.QueryResponse.MetaData.Warning
1 code uint32 plain
2 message string plain
M halden.query.v1.QueryResponse.MetaData.Metrics
1 elapsed_time m:google.protobuf.Duration plain
2 execution_time m:google.protobuf.Duration plain
3 result_count uint64 plain
4 result_size uint64 plain
5 mutation_count uint64 plain
6 sort_count uint64 plain
7 error_count uint64 plain
8 warning_count uint64 plain

M halden.analytics.v1.AnalyticsQueryRequest
8 bucket_name string opt
9 scope_name string opt
1 statement string plain
2 read_only bool opt
3 client_context_id string opt
4 priority bool opt
5 scan_consistency e:halden.analytics.v1.AnalyticsQueryRequest.ScanConsistency opt
6 positional_parameters bytes rep
7 named_parameters map:string:bytes map
M halden.analytics.v1.AnalyticsQueryResponse
1 rows bytes rep
2 meta_data m:halden.analytics.v1.AnalyticsQueryResponse.MetaData opt
M halden.analytics.v1.AnalyticsQueryResponse.Metrics
1 elapsed_time m:google.protobuf.Duration plain
2 execution_time m:google.protobuf.Duration plain
3 result_count uint64 plain
4 result_size uint64 plain
5 mutation_count uint64 plain
6 sort_count uint64 plain
7 error_count uint64 plain
8 warning_count uint64 plain
9 processed_objects uint64 plain
M halden.analytics.v1.AnalyticsQueryResponse.MetaData
1 request_id string plain
2 client_context_id string plain
3 metrics m:halden.analytics.v1.AnalyticsQueryResponse.Metrics plain
4 signature bytes plain
5 warnings m:halden.analytics.v1.AnalyticsQueryResponse.MetaData.Warning rep
6 status string plain
M halden.analytics.v1.AnalyticsQueryResponse.MetaData.Warning
1 code uint32 plain
2 message string plain

M halden.routing.v1.RoutingEndpoint
1 id string plain
2 server_group string plain
3 address string plain
M halden.routing.v1.DataRoutingEndpoint
1 endpoint_idx uint32 plain
2 local_vbuckets uint32 rep
3 group_vbuckets uint32 rep
M halden.routing.v1.VbucketDataRoutingStrategy
1 endpoints m:halden.routing.v1.DataRoutingEndpoint rep
3 num_vbuckets uint32 plain
M halden.routing.v1.QueryRoutingEndpoint
1 endpoint_idx uint32 plain
M halden.routing.v1.QueryRouting
1 endpoints m:halden.routing.v1.QueryRoutingEndpoint rep
M halden.routing.v1.ViewsRoutingEndpoint
1 endpoint_idx uint32 plain
M halden.routing.v1.ViewsRouting
1 endpoints m:halden.routing.v1.ViewsRoutingEndpoint rep
M halden.routing.v1.WatchRoutingRequest
1 bucket_name string opt
M halden.routing.v1.WatchRoutingResponse
1 revision uint64 rep
2 endpoints m:halden.routing.v1.RoutingEndpoint rep
3 vbucket_data_routing m:halden.routing.v1.VbucketDataRoutingStrategy oneof:data_routing
4 query_routing m:halden.routing.v1.QueryRouting opt
5 views_routing m:halden.routing.v1.ViewsRouting opt

M halden.search.v1.BooleanFieldQuery
1 boost float opt
2 field string opt
6 value bool plain
M halden.search.v1.BooleanQuery
1 boost float opt
2 must m:halden.search.v1.ConjunctionQuery opt
3 must_not m:halden.search.v1.DisjunctionQuery opt
4 should m:halden.search.v1.DisjunctionQuery opt
M halden.search.v1.ConjunctionQuery
1 boost float opt
2 queries m:halden.search.v1.Query rep
M halden.search.v1.DateRangeQuery
1 boost float opt
2 field string opt
3 date_time_parser string opt
4 start_date string opt
5 end_date string opt
M halden.search.v1.DisjunctionQuery
1 boost float opt
2 queries m:halden.search.v1.Query rep
3 minimum uint32 opt
M halden.search.v1.DocIdQuery
1 boost float opt
3 ids string rep
M halden.search.v1.LatLng
1 latitude double plain
2 longitude double plain
M halden.search.v1.GeoBoundingBoxQuery
1 boost float opt
2 field string opt
3 top_left m:halden.search.v1.LatLng plain
4 bottom_right m:halden.search.v1.LatLng plain
M halden.search.v1.GeoDistanceQuery
1 boost float opt
2 field string opt
3 center m:halden.search.v1.LatLng plain
4 distance string plain
M halden.search.v1.GeoPolygonQuery
1 boost float opt
2 field string opt
3 vertices m:halden.search.v1.LatLng rep
M halden.search.v1.MatchAllQuery
M halden.search.v1.MatchNoneQuery
M halden.search.v1.MatchPhraseQuery
1 boost float opt
2 field string opt
3 phrase string plain
4 analyzer string opt
M halden.search.v1.MatchQuery
1 boost float opt
2 field string opt
3 value string plain
4 analyzer string opt
5 fuzziness uint64 opt
6 operator e:halden.search.v1.MatchQuery.Operator opt
7 prefix_length uint64 opt
M halden.search.v1.NumericRangeQuery
1 boost float opt
2 field string opt
3 min float opt
4 max float opt
5 inclusive_min bool opt
6 inclusive_max bool opt
M halden.search.v1.PhraseQuery
1 boost float opt
2 field string opt
3 terms string rep
M halden.search.v1.PrefixQuery
1 boost float opt
2 field string opt
3 prefix string plain
M halden.search.v1.QueryStringQuery
1 boost float opt
3 query_string string plain
M halden.search.v1.RegexpQuery
1 boost float opt
2 field string opt
3 regexp string plain
M halden.search.v1.TermQuery
1 boost float opt
2 field string opt
3 term string plain
4 fuzziness uint64 opt
5 prefix_length uint64 opt
M halden.search.v1.TermRangeQuery
1 boost float opt
2 field string opt
5 min string opt
6 max string opt
7 inclusive_min bool opt
8 inclusive_max bool opt
M halden.search.v1.WildcardQuery
1 boost float opt
2 field string opt
3 wildcard string plain
M halden.search.v1.Query
1 boolean_field_query m:halden.search.v1.BooleanFieldQuery oneof:query
2 boolean_query m:halden.search.v1.BooleanQuery oneof:query
3 conjunction_query m:halden.search.v1.ConjunctionQuery oneof:query
4 date_range_query m:halden.search.v1.DateRangeQuery oneof:query
5 disjunction_query m:halden.search.v1.DisjunctionQuery oneof:query
6 doc_id_query m:halden.search.v1.DocIdQuery oneof:query
7 geo_bounding_box_query m:halden.search.v1.GeoBoundingBoxQuery oneof:query
8 geo_distance_query m:halden.search.v1.GeoDistanceQuery oneof:query
9 geo_polygon_query m:halden.search.v1.GeoPolygonQuery oneof:query
10 match_all_query m:halden.search.v1.MatchAllQuery oneof:query
11 match_none_query m:halden.search.v1.MatchNoneQuery oneof:query
12 match_phrase_query m:halden.search.v1.MatchPhraseQuery oneof:query
13 match_query m:halden.search.v1.MatchQuery oneof:query
14 numeric_range_query m:halden.search.v1.NumericRangeQuery oneof:query
15 phrase_query m:halden.search.v1.PhraseQuery oneof:query
16 prefix_query m:halden.search.v1.PrefixQuery oneof:query
17 query_string_query m:halden.search.v1.QueryStringQuery oneof:query
18 regexp_query m:halden.search.v1.RegexpQuery oneof:query
19 term_query m:halden.search.v1.TermQuery oneof:query
20 term_range_query m:halden.search.v1.TermRangeQuery oneof:query
21 wildcard_query m:halden.search.v1.WildcardQuery oneof:query
M halden.search.v1.FieldSorting
1 field string plain
2 descending bool plain
3 missing string plain
4 mode string plain
5 type string plain
M halden.search.v1.GeoDistanceSorting
1 field string plain
2 descending bool plain
3 center m:halden.search.v1.LatLng plain
4 unit string plain
M halden.search.v1.IdSorting
1 descending bool plain
M halden.search.v1.ScoreSorting
1 descending bool plain
M halden.search.v1.Sorting
1 field_sorting m:halden.search.v1.FieldSorting oneof:sorting
2 geo_distance_sorting m:halden.search.v1.GeoDistanceSorting oneof:sorting
3 id_sorting m:halden.search.v1.IdSorting oneof:sorting
4 score_sorting m:halden.search.v1.ScoreSorting oneof:sorting
M halden.search.v1.DateRange
1 name string plain
2 start string opt
3 end string opt
M halden.search.v1.DateRangeFacet
1 field string plain
2 size uint32 plain
3 date_ranges m:halden.search.v1.DateRange rep
M halden.search.v1.NumericRange
1 name string plain
2 min float opt
3 max float opt
M halden.search.v1.NumericRangeFacet
1 field string plain
2 size uint32 plain
3 numeric_ranges m:halden.search.v1.NumericRange rep
M halden.search.v1.TermFacet
1 field string plain
2 size uint32 plain
M halden.search.v1.Facet
1 date_range_facet m:halden.search.v1.DateRangeFacet oneof:facet
2 numeric_range_facet m:halden.search.v1.NumericRangeFacet oneof:facet
3 term_facet m:halden.search.v1.TermFacet oneof:facet
M halden.search.v1.SearchQueryRequest
1 index_name string plain
2 query m:halden.search.v1.Query plain
3 scan_consistency e:halden.search.v1.SearchQueryRequest.ScanConsistency plain
4 limit uint32 plain
5 skip uint32 plain
6 include_explanation bool plain
7 highlight_style e:halden.search.v1.SearchQueryRequest.HighlightStyle plain
8 highlight_fields string rep
9 fields string rep
10 sort m:halden.search.v1.Sorting rep
11 disable_scoring bool plain
12 collections string rep
13 include_locations bool plain
14 facets map:string:m:halden.search.v1.Facet map
15 bucket_name string opt
16 scope_name string opt
M halden.search.v1.SearchQueryResponse
1 hits m:halden.search.v1.SearchQueryResponse.SearchQueryRow rep
2 facets map:string:m:halden.search.v1.SearchQueryResponse.FacetResult map
3 meta_data m:halden.search.v1.SearchQueryResponse.MetaData opt
M halden.search.v1.SearchQueryResponse.SearchQueryRow
1 id string plain
2 score double plain
3 index string plain
4 explanation bytes plain
5 locations m:halden.search.v1.SearchQueryResponse.Location rep
6 fragments map:string:m:halden.search.v1.SearchQueryResponse.Fragment map
7 fields map:string:bytes map
M halden.search.v1.SearchQueryResponse.Location
1 field string plain
2 term string plain
3 position uint32 plain
4 start uint32 plain
5 end uint32 plain
6 array_positions uint32 rep
M halden.search.v1.SearchQueryResponse.Fragment
1 content string rep
M halden.search.v1.SearchQueryResponse.FacetResult
1 term_facet m:halden.search.v1.SearchQueryResponse.TermFacetResult oneof:search_facet
2 date_range_facet m:halden.search.v1.SearchQueryResponse.DateRangeFacetResult oneof:search_facet
3 numeric_range_facet m:halden.search.v1.SearchQueryResponse.NumericRangeFacetResult oneof:search_facet
M halden.search.v1.SearchQueryResponse.TermResult
1 name string plain
2 field string plain
3 size uint64 plain
M halden.search.v1.SearchQueryResponse.TermFacetResult reserved 1
2 field string plain
3 total int64 plain
4 missing int64 plain
5 other int64 plain
6 terms m:halden.search.v1.SearchQueryResponse.TermResult rep
M halden.search.v1.SearchQueryResponse.DateRangeResult
1 name string plain
2 size uint64 plain
3 start m:google.protobuf.Timestamp plain
4 end m:google.protobuf.Timestamp plain
M halden.search.v1.SearchQueryResponse.DateRangeFacetResult reserved 1
2 field string plain
3 total int64 plain
4 missing int64 plain
5 other int64 plain
6 date_ranges m:halden.search.v1.SearchQueryResponse.DateRangeResult rep
M halden.search.v1.SearchQueryResponse.NumericRangeResult
1 name string plain
2 size uint64 plain
3 min uint64 plain
4 max uint64 plain
M halden.search.v1.SearchQueryResponse.NumericRangeFacetResult reserved 1
2 field string plain
3 total int64 plain
4 missing int64 plain
5 other int64 plain
6 numeric_ranges m:halden.search.v1.SearchQueryResponse.NumericRangeResult rep
M halden.search.v1.SearchQueryResponse.MetaData
1 metrics m:halden.search.v1.SearchQueryResponse.SearchMetrics plain
2 errors map:string:string map
M halden.search.v1.SearchQueryResponse.SearchMetrics
1 execution_time m:google.protobuf.Duration plain
2 total_rows uint64 plain
3 max_score double plain
4 total_partition_count uint64 plain
5 success_partition_count uint64 plain
6 error_partition_count uint64 plain

M halden.view.v1.ViewQueryRequest
8 bucket_name string plain
1 design_document_name string plain
2 view_name string plain
3 skip uint32 opt
4 limit uint32 opt
5 scan_consistency e:halden.view.v1.ViewQueryRequest.ScanConsistency opt
6 reduce bool opt
7 group bool opt
9 group_level uint32 opt
10 key bytes opt
11 keys bytes rep
12 start_key bytes opt
13 end_key bytes opt
14 inclusive_end bool opt
15 start_key_doc_id string opt
16 end_key_doc_id string opt
17 on_error e:halden.view.v1.ViewQueryRequest.ErrorMode opt
18 debug bool opt
19 namespace e:halden.view.v1.ViewQueryRequest.Namespace opt
20 order e:halden.view.v1.ViewQueryRequest.Order opt
M halden.view.v1.ViewQueryResponse
1 rows m:halden.view.v1.ViewQueryResponse.Row rep
2 meta_data m:halden.view.v1.ViewQueryResponse.MetaData opt
M halden.view.v1.ViewQueryResponse.Row
1 id string plain
2 key bytes plain
3 value bytes plain
M halden.view.v1.ViewQueryResponse.MetaData
1 total_rows uint64 plain
2 debug bytes plain

M halden.admin.bucket.v1.ListBucketsRequest
M halden.admin.bucket.v1.ListBucketsResponse
1 buckets m:halden.admin.bucket.v1.ListBucketsResponse.Bucket rep
M halden.admin.bucket.v1.ListBucketsResponse.Bucket
1 bucket_name string plain
2 flush_enabled bool plain
3 ram_quota_mb uint64 plain
4 num_replicas uint32 plain
5 replica_indexes bool plain
6 bucket_type e:halden.admin.bucket.v1.BucketType plain
7 eviction_mode e:halden.admin.bucket.v1.EvictionMode plain
8 max_expiry_secs uint32 plain
9 compression_mode e:halden.admin.bucket.v1.CompressionMode plain
10 minimum_durability_level e:halden.kv.v1.DurabilityLevel opt
11 storage_backend e:halden.admin.bucket.v1.StorageBackend opt
12 conflict_resolution_type e:halden.admin.bucket.v1.ConflictResolutionType plain
13 history_retention_collection_default bool opt
14 history_retention_bytes uint64 opt
15 history_retention_duration_secs uint32 opt
M halden.admin.bucket.v1.CreateBucketRequest
1 bucket_name string plain
2 bucket_type e:halden.admin.bucket.v1.BucketType plain
3 ram_quota_mb uint64 opt
4 num_replicas uint32 opt
5 flush_enabled bool opt
6 replica_indexes bool opt
7 eviction_mode e:halden.admin.bucket.v1.EvictionMode opt
8 max_expiry_secs uint32 opt
9 compression_mode e:halden.admin.bucket.v1.CompressionMode opt
10 minimum_durability_level e:halden.kv.v1.DurabilityLevel opt
11 storage_backend e:halden.admin.bucket.v1.StorageBackend opt
12 conflict_resolution_type e:halden.admin.bucket.v1.ConflictResolutionType opt
13 history_retention_collection_default bool opt
14 history_retention_bytes uint64 opt
15 history_retention_duration_secs uint32 opt
M halden.admin.bucket.v1.CreateBucketResponse
1 bucket_uuid string plain
M halden.admin.bucket.v1.UpdateBucketRequest
1 bucket_name string plain
2 ram_quota_mb uint64 opt
3 num_replicas uint32 opt
4 flush_enabled bool opt
5 eviction_mode e:halden.admin.bucket.v1.EvictionMode opt
6 max_expiry_secs uint32 opt
7 compression_mode e:halden.admin.bucket.v1.CompressionMode opt
8 minimum_durability_level e:halden.kv.v1.DurabilityLevel opt
10 history_retention_collection_default bool opt
11 history_retention_bytes uint64 opt
12 history_retention_duration_secs uint32 opt
M halden.admin.bucket.v1.UpdateBucketResponse
M halden.admin.bucket.v1.DeleteBucketRequest
1 bucket_name string plain
M halden.admin.bucket.v1.DeleteBucketResponse
M halden.admin.bucket.v1.FlushBucketRequest
1 bucket_name string plain
M halden.admin.bucket.v1.FlushBucketResponse

M halden.admin.collection.v1.ListCollectionsRequest
1 bucket_name string plain
M halden.admin.collection.v1.ListCollectionsResponse
1 scopes m:halden.admin.collection.v1.ListCollectionsResponse.Scope rep
2 manifest_uid uint64 plain
M halden.admin.collection.v1.ListCollectionsResponse.Collection
1 name string plain
2 max_expiry_secs uint32 opt
3 history_retention_enabled bool opt
M halden.admin.collection.v1.ListCollectionsResponse.Scope
1 name string plain
2 collections m:halden.admin.collection.v1.ListCollectionsResponse.Collection rep
M halden.admin.collection.v1.CreateScopeRequest
1 bucket_name string plain
2 scope_name string plain
M halden.admin.collection.v1.CreateScopeResponse
1 manifest_uid uint64 plain
M halden.admin.collection.v1.DeleteScopeRequest
1 bucket_name string plain
2 scope_name string plain
M halden.admin.collection.v1.DeleteScopeResponse
1 manifest_uid uint64 plain
M halden.admin.collection.v1.CreateCollectionRequest
1 bucket_name string plain
2 scope_name string plain
3 collection_name string plain
4 max_expiry_secs uint32 opt
5 history_retention_enabled bool opt
M halden.admin.collection.v1.CreateCollectionResponse
1 manifest_uid uint64 plain
M halden.admin.collection.v1.UpdateCollectionRequest
1 bucket_name string plain
2 scope_name string plain
3 collection_name string plain
4 max_expiry_secs uint32 opt
5 history_retention_enabled bool opt
M halden.admin.collection.v1.UpdateCollectionResponse
1 manifest_uid uint64 plain
M halden.admin.collection.v1.DeleteCollectionRequest
1 bucket_name string plain
2 scope_name string plain
3 collection_name string plain
M halden.admin.collection.v1.DeleteCollectionResponse
1 manifest_uid uint64 plain

M halden.admin.query.v1.GetAllIndexesRequest
1 bucket_name string opt
2 scope_name string opt
3 collection_name string opt
M halden.admin.query.v1.GetAllIndexesResponse
1 indexes m:halden.admin.query.v1.GetAllIndexesResponse.Index rep
M halden.admin.query.v1.GetAllIndexesResponse.Index
1 bucket_name string plain
2 scope_name string plain
3 collection_name string plain
4 name string plain
5 is_primary bool plain
6 type e:halden.admin.query.v1.IndexType plain
7 state e:halden.admin.query.v1.IndexState plain
8 fields string rep
9 condition string opt
10 partition string opt
M halden.admin.query.v1.CreatePrimaryIndexRequest
1 bucket_name string plain
2 scope_name string opt
3 collection_name string opt
4 name string opt
5 num_replicas int32 opt
6 deferred bool opt
7 ignore_if_exists bool opt
M halden.admin.query.v1.CreatePrimaryIndexResponse
M halden.admin.query.v1.CreateIndexRequest
1 bucket_name string plain
2 scope_name string opt
3 collection_name string opt
4 name string plain
5 num_replicas int32 opt
6 fields string rep
7 deferred bool opt
8 ignore_if_exists bool opt
M halden.admin.query.v1.CreateIndexResponse
M halden.admin.query.v1.DropPrimaryIndexRequest
1 bucket_name string plain
2 scope_name string opt
3 collection_name string opt
4 name string opt
5 ignore_if_missing bool opt
M halden.admin.query.v1.DropPrimaryIndexResponse
M halden.admin.query.v1.DropIndexRequest
1 bucket_name string plain
2 scope_name string opt
3 collection_name string opt
4 name string plain
5 ignore_if_missing bool opt
M halden.admin.query.v1.DropIndexResponse
M halden.admin.query.v1.BuildDeferredIndexesRequest
1 bucket_name string plain
2 scope_name string opt
3 collection_name string opt
M halden.admin.query.v1.BuildDeferredIndexesResponse
1 indexes m:halden.admin.query.v1.BuildDeferredIndexesResponse.Index rep
M halden.admin.query.v1.BuildDeferredIndexesResponse.Index
1 bucket_name string plain
2 scope_name string opt
3 collection_name string opt
4 name string plain
M halden.admin.query.v1.WaitForIndexOnlineRequest
1 bucket_name string plain
2 scope_name string plain
3 collection_name string plain
4 name string plain
M halden.admin.query.v1.WaitForIndexOnlineResponse

M halden.admin.search.v1.Index
1 name string plain
2 params map:string:bytes map
3 plan_params map:string:bytes map
4 source_name string opt
5 source_params map:string:bytes map
6 source_type string opt
7 source_uuid string opt
8 type string plain
9 uuid string plain
M halden.admin.search.v1.CreateIndexRequest
1 name string plain
2 params map:string:bytes map
3 plan_params map:string:bytes map
4 prev_index_uuid string opt
5 source_name string opt
6 source_params map:string:bytes map
7 source_type string opt
8 source_uuid string opt
9 type string plain
10 bucket_name string opt
11 scope_name string opt
M halden.admin.search.v1.CreateIndexResponse
M halden.admin.search.v1.UpdateIndexRequest
1 index m:halden.admin.search.v1.Index plain
2 bucket_name string opt
3 scope_name string opt
M halden.admin.search.v1.UpdateIndexResponse
M halden.admin.search.v1.GetIndexRequest
1 name string plain
2 bucket_name string opt
3 scope_name string opt
M halden.admin.search.v1.GetIndexResponse
1 index m:halden.admin.search.v1.Index plain
M halden.admin.search.v1.ListIndexesRequest
1 bucket_name string opt
2 scope_name string opt
M halden.admin.search.v1.ListIndexesResponse
1 indexes m:halden.admin.search.v1.Index rep
M halden.admin.search.v1.DeleteIndexRequest
1 name string plain
2 bucket_name string opt
3 scope_name string opt
M halden.admin.search.v1.DeleteIndexResponse
M halden.admin.search.v1.AnalyzeDocumentRequest
1 name string plain
2 doc bytes plain
3 bucket_name string opt
4 scope_name string opt
M halden.admin.search.v1.AnalyzeDocumentResponse
1 status string plain
2 analyzed bytes plain
M halden.admin.search.v1.GetIndexedDocumentsCountRequest
1 name string plain
3 bucket_name string opt
4 scope_name string opt
M halden.admin.search.v1.GetIndexedDocumentsCountResponse
1 count uint64 plain
)";

// The six index-control calls of the search administration share one
// request layout and an empty response.
constexpr const char* kSearchAdminControls[] = {"PauseIndexIngest",   "ResumeIndexIngest",
                                                "AllowIndexQuerying", "DisallowIndexQuerying",
                                                "FreezeIndexPlan",    "UnfreezeIndexPlan"};

struct FieldRow {
  int number;
  std::string name, type, kind;
};

struct MessageRow {
  std::string name;
  std::vector<int> reserved;
  std::vector<FieldRow> fields;
};

std::vector<MessageRow> ParseTable() {
  std::vector<MessageRow> rows;
  std::istringstream in(kFields);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream words(line);
    if (line.rfind("M ", 0) == 0) {
      MessageRow row;
      std::string m, word;
      words >> m >> row.name;
      if (words >> word) {  // "reserved"
        int n;
        while (words >> n) row.reserved.push_back(n);
      }
      rows.push_back(row);
    } else if (line == "@addr") {
      for (const char* name : {"bucket_name", "scope_name", "collection_name", "key"}) {
        const int number = static_cast<int>(rows.back().fields.size()) + 1;
        rows.back().fields.push_back({number, name, "string", "plain"});
      }
    } else {
      FieldRow f;
      words >> f.number >> f.name >> f.type >> f.kind;
      rows.back().fields.push_back(f);
    }
  }
  for (const char* control : kSearchAdminControls) {
    const std::string base = std::string("halden.admin.search.v1.") + control;
    rows.push_back({base + "Request",
                    {},
                    {{1, "name", "string", "plain"},
                     {2, "bucket_name", "string", "opt"},
                     {3, "scope_name", "string", "opt"}}});
    rows.push_back({base + "Response", {}, {}});
  }
  return rows;
}

// The generated pool of the linked schemas; naming one type of each file
// links and registers it.
const DescriptorPool* Pool() {
  static const bool linked = [] {
    for (const Descriptor* d :
         {halden::kv::v1::GetRequest::descriptor(), halden::query::v1::QueryRequest::descriptor(),
          halden::analytics::v1::AnalyticsQueryRequest::descriptor(),
          halden::search::v1::Query::descriptor(), halden::view::v1::ViewQueryRequest::descriptor(),
          halden::routing::v1::WatchRoutingRequest::descriptor(),
          halden::admin::bucket::v1::ListBucketsRequest::descriptor(),
          halden::admin::collection::v1::ListCollectionsRequest::descriptor(),
          halden::admin::query::v1::GetAllIndexesRequest::descriptor(),
          halden::admin::search::v1::Index::descriptor()}) {
      if (d == nullptr) return false;
    }
    return true;
  }();
  EXPECT_TRUE(linked);
  return DescriptorPool::generated_pool();
}

std::string LowerCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(toupper(c)) : c;
      upper = false;
    }
  }
  return out;
}

// The type column's text for a field as compiled.
std::string TypeText(const FieldDescriptor* f) {
  auto one = [](const FieldDescriptor* g) -> std::string {
    if (g->type() == FieldDescriptor::TYPE_MESSAGE) return "m:" + g->message_type()->full_name();
    if (g->type() == FieldDescriptor::TYPE_ENUM) return "e:" + g->enum_type()->full_name();
    return g->type_name();
  };
  if (f->is_map()) {
    return "map:" + one(f->message_type()->map_key()) + ":" + one(f->message_type()->map_value());
  }
  return one(f);
}

std::string KindText(const FieldDescriptor* f) {
  if (f->is_map()) return "map";
  if (f->is_repeated()) return "rep";
  if (f->real_containing_oneof() != nullptr) return "oneof:" + f->containing_oneof()->name();
  if (f->has_optional_keyword()) return "opt";
  return "plain";
}

TEST(SchemaDescriptors, EveryFieldMatchesTheTable) {
  std::map<std::string, int> per_file;
  for (const MessageRow& row : ParseTable()) {
    SCOPED_TRACE(row.name);
    const Descriptor* d = Pool()->FindMessageTypeByName(row.name);
    ASSERT_NE(d, nullptr);
    per_file[d->file()->name()]++;
    ASSERT_EQ(d->field_count(), static_cast<int>(row.fields.size()));
    for (int i = 0; i < d->field_count(); i++) {
      const FieldDescriptor* f = d->field(i);
      const FieldRow& want = row.fields[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(f->name(), want.name);  // declaration order
      EXPECT_EQ(f->number(), want.number);
      EXPECT_EQ(TypeText(f), want.type);
      EXPECT_EQ(KindText(f), want.kind);
      EXPECT_EQ(f->json_name(), LowerCamel(want.name));
      // Labels and presence follow from the kind.
      const bool repeated = want.kind == "rep" || want.kind == "map";
      EXPECT_EQ(f->label(),
                repeated ? FieldDescriptor::LABEL_REPEATED : FieldDescriptor::LABEL_OPTIONAL);
      const bool presence = want.kind == "opt" || want.kind.rfind("oneof:", 0) == 0 ||
                            (!repeated && want.type.rfind("m:", 0) == 0);
      EXPECT_EQ(f->has_presence(), presence);
      if (want.kind == "opt") {
        // Each optional field forms a oneof of its own named "_" + name.
        ASSERT_NE(f->containing_oneof(), nullptr);
        EXPECT_EQ(f->containing_oneof()->name(), "_" + want.name);
        EXPECT_EQ(f->containing_oneof()->field_count(), 1);
      }
      EXPECT_FALSE(f->has_default_value());
      EXPECT_FALSE(f->options().has_packed());
      if (repeated && f->is_packable()) {
        EXPECT_TRUE(f->is_packed());  // the proto3 default
      }
    }
    std::vector<int> reserved;
    for (int i = 0; i < d->reserved_range_count(); i++) {
      for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; n++) {
        reserved.push_back(n);
      }
    }
    EXPECT_EQ(reserved, row.reserved);
    EXPECT_EQ(d->reserved_name_count(), 0);
  }
  // Every declared message of every file is in the table (map entries aside).
  for (const auto& [file, count] : per_file) {
    SCOPED_TRACE(file);
    const FileDescriptor* fd = Pool()->FindFileByName(file);
    ASSERT_NE(fd, nullptr);
    int declared = 0;
    std::vector<const Descriptor*> walk;
    for (int i = 0; i < fd->message_type_count(); i++) walk.push_back(fd->message_type(i));
    for (size_t i = 0; i < walk.size(); i++) {
      if (!walk[i]->options().map_entry()) declared++;
      for (int j = 0; j < walk[i]->nested_type_count(); j++)
        walk.push_back(walk[i]->nested_type(j));
    }
    EXPECT_EQ(declared, count);
  }
}

TEST(SchemaDescriptors, JsonNamesAreLowerCamel) {
  const struct {
    const char* message;
    const char* field;
    const char* json;
  } cases[] = {
      {"halden.kv.v1.MutationToken", "seq_no", "seqNo"},
      {"halden.kv.v1.MutationToken", "vbucket_uuid", "vbucketUuid"},
      {"halden.admin.bucket.v1.ListBucketsResponse.Bucket", "history_retention_duration_secs",
       "historyRetentionDurationSecs"},
      {"halden.query.v1.QueryResponse", "meta_data", "metaData"},
      {"halden.analytics.v1.AnalyticsQueryResponse.Metrics", "processed_objects",
       "processedObjects"},
      {"halden.routing.v1.RoutingEndpoint", "server_group", "serverGroup"},
      {"halden.routing.v1.DataRoutingEndpoint", "local_vbuckets", "localVbuckets"},
      {"halden.routing.v1.WatchRoutingResponse", "vbucket_data_routing", "vbucketDataRouting"},
      {"halden.admin.query.v1.CreateIndexRequest", "ignore_if_exists", "ignoreIfExists"},
      {"halden.admin.search.v1.CreateIndexRequest", "prev_index_uuid", "prevIndexUuid"},
      {"halden.admin.search.v1.Index", "plan_params", "planParams"},
  };
  for (const auto& c : cases) {
    const Descriptor* d = Pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr) << c.message;
    ASSERT_NE(d->FindFieldByName(c.field), nullptr) << c.field;
    EXPECT_EQ(d->FindFieldByName(c.field)->json_name(), c.json);
  }
}

struct FileRow {
  const char* file;
  const char* package;
  std::vector<std::string> imports;
  int message_types;  // map entries included
  int enums;
};

TEST(SchemaDescriptors, FilesHaveTheirPackagesImportsAndCounts) {
  const FileRow files[] = {
      {"halden/kv/v1/kv.proto",
       "halden.kv.v1",
       {"google/rpc/status.proto", "google/protobuf/timestamp.proto"},
       44,
       5},
      {"halden/query/v1/query.proto",
       "halden.query.v1",
       {"google/protobuf/duration.proto", "halden/kv/v1/kv.proto"},
       7,
       3},
      {"halden/analytics/v1/analytics.proto",
       "halden.analytics.v1",
       {"google/protobuf/duration.proto"},
       6,
       1},
      {"halden/search/v1/search.proto",
       "halden.search.v1",
       {"google/protobuf/duration.proto", "google/protobuf/timestamp.proto"},
       53,
       3},
      {"halden/view/v1/view.proto", "halden.view.v1", {}, 4, 4},
      {"halden/routing/v1/routing.proto", "halden.routing.v1", {}, 9, 0},
      {"halden/admin/bucket/v1/bucket.proto",
       "halden.admin.bucket.v1",
       {"halden/kv/v1/kv.proto"},
       11,
       5},
      {"halden/admin/collection/v1/collection.proto", "halden.admin.collection.v1", {}, 14, 0},
      {"halden/admin/query/v1/query.proto", "halden.admin.query.v1", {}, 16, 2},
      {"halden/admin/search/v1/search.proto", "halden.admin.search.v1", {}, 33, 0},
  };
  for (const FileRow& want : files) {
    SCOPED_TRACE(want.file);
    const FileDescriptor* fd = Pool()->FindFileByName(want.file);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(fd->package(), want.package);
    std::vector<std::string> imports;
    for (int i = 0; i < fd->dependency_count(); i++) imports.push_back(fd->dependency(i)->name());
    EXPECT_EQ(imports, want.imports);
    int messages = 0, enums = fd->enum_type_count();
    std::vector<const Descriptor*> walk;
    for (int i = 0; i < fd->message_type_count(); i++) walk.push_back(fd->message_type(i));
    for (size_t i = 0; i < walk.size(); i++) {
      messages++;
      enums += walk[i]->enum_type_count();
      for (int j = 0; j < walk[i]->nested_type_count(); j++)
        walk.push_back(walk[i]->nested_type(j));
    }
    EXPECT_EQ(messages, want.message_types);
    EXPECT_EQ(enums, want.enums);
    EXPECT_EQ(fd->service_count(), 1);
    EXPECT_EQ(fd->extension_count(), 0);
  }
}

// The legacy index path of a message or enumeration: its index among its
// siblings, outermost first.
std::vector<int> MessagePath(const Descriptor* d) {
  std::vector<int> path;
  for (; d != nullptr; d = d->containing_type()) path.insert(path.begin(), d->index());
  return path;
}

std::vector<int> EnumPath(const EnumDescriptor* e) {
  std::vector<int> path =
      e->containing_type() != nullptr ? MessagePath(e->containing_type()) : std::vector<int>{};
  path.push_back(e->index());
  return path;
}

TEST(SchemaDescriptors, IndexPaths) {
  const std::pair<const char*, std::vector<int>> messages[] = {
      {"halden.admin.bucket.v1.ListBucketsResponse.Bucket", {1, 0}},
      {"halden.admin.bucket.v1.CreateBucketRequest", {2}},
      {"halden.admin.collection.v1.ListCollectionsResponse.Scope", {1, 1}},
      {"halden.admin.collection.v1.DeleteCollectionResponse", {11}},
      {"halden.query.v1.QueryRequest.TuningOptions", {0, 0}},
      {"halden.query.v1.QueryResponse.MetaData", {1, 0}},
      {"halden.query.v1.QueryResponse.MetaData.Warning", {1, 0, 0}},
      {"halden.query.v1.QueryResponse.MetaData.Metrics", {1, 0, 1}},
      {"halden.analytics.v1.AnalyticsQueryResponse.Metrics", {1, 0}},
      {"halden.analytics.v1.AnalyticsQueryResponse.MetaData", {1, 1}},
      {"halden.analytics.v1.AnalyticsQueryResponse.MetaData.Warning", {1, 1, 0}},
      {"halden.routing.v1.RoutingEndpoint", {0}},
      {"halden.routing.v1.WatchRoutingResponse", {8}},
      {"halden.kv.v1.LookupInRequest", {30}},
      {"halden.kv.v1.GetAllReplicasResponse", {35}},
      {"halden.search.v1.Query", {22}},
      {"halden.search.v1.SearchQueryResponse", {35}},
  };
  for (const auto& [name, path] : messages) {
    const Descriptor* d = Pool()->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(MessagePath(d), path) << name;
  }
  const std::pair<const char*, std::vector<int>> enums[] = {
      {"halden.kv.v1.LookupInRequest.Spec.Operation", {30, 0, 0}},
      {"halden.admin.bucket.v1.StorageBackend", {3}},
      {"halden.query.v1.QueryRequest.ScanConsistency", {0, 0}},
      {"halden.query.v1.QueryRequest.ProfileMode", {0, 1}},
      {"halden.query.v1.QueryResponse.MetaData.Status", {1, 0, 0}},
      {"halden.analytics.v1.AnalyticsQueryRequest.ScanConsistency", {0, 0}},
  };
  for (const auto& [name, path] : enums) {
    const EnumDescriptor* e = Pool()->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(EnumPath(e), path) << name;
  }
}

// The search schema's registration walks the top-level messages in file
// order and then each message's direct nested types as a group.
TEST(SchemaDescriptors, SearchTypeIndexesFollowTheRegistrationWalk) {
  const FileDescriptor* fd = Pool()->FindFileByName("halden/search/v1/search.proto");
  ASSERT_NE(fd, nullptr);
  std::vector<const Descriptor*> walk;
  for (int i = 0; i < fd->message_type_count(); i++) walk.push_back(fd->message_type(i));
  for (size_t i = 0; i < walk.size(); i++) {
    for (int j = 0; j < walk[i]->nested_type_count(); j++) walk.push_back(walk[i]->nested_type(j));
  }
  ASSERT_EQ(walk.size(), 53u);
  const std::pair<int, const char*> at[] = {
      {0, "BooleanFieldQuery"},
      {35, "SearchQueryResponse"},
      {36, "SearchQueryRequest.FacetsEntry"},
      {37, "SearchQueryResponse.SearchQueryRow"},
      {48, "SearchQueryResponse.SearchMetrics"},
      {49, "SearchQueryResponse.FacetsEntry"},
      {50, "SearchQueryResponse.SearchQueryRow.FragmentsEntry"},
      {51, "SearchQueryResponse.SearchQueryRow.FieldsEntry"},
      {52, "SearchQueryResponse.MetaData.ErrorsEntry"},
  };
  for (const auto& [index, name] : at) {
    EXPECT_EQ(walk[index]->full_name(), std::string("halden.search.v1.") + name);
  }
  std::vector<std::string> enums;
  for (const Descriptor* d : walk) {
    for (int j = 0; j < d->enum_type_count(); j++) enums.push_back(d->enum_type(j)->full_name());
  }
  EXPECT_EQ(enums,
            (std::vector<std::string>{"halden.search.v1.MatchQuery.Operator",
                                      "halden.search.v1.SearchQueryRequest.ScanConsistency",
                                      "halden.search.v1.SearchQueryRequest.HighlightStyle"}));
}

// Enumerations: "<full name> <number>=<NAME> ...", by hand.
constexpr const char* kEnums[] = {
    "halden.kv.v1.DurabilityLevel 0=DURABILITY_LEVEL_MAJORITY "
    "1=DURABILITY_LEVEL_MAJORITY_AND_PERSIST_TO_ACTIVE 2=DURABILITY_LEVEL_PERSIST_TO_MAJORITY",
    "halden.kv.v1.CompressionEnabled 0=COMPRESSION_ENABLED_OPTIONAL 1=COMPRESSION_ENABLED_ALWAYS",
    "halden.kv.v1.LookupInRequest.Spec.Operation 0=OPERATION_GET 1=OPERATION_EXISTS "
    "2=OPERATION_COUNT",
    "halden.kv.v1.MutateInRequest.StoreSemantic 0=STORE_SEMANTIC_REPLACE 1=STORE_SEMANTIC_UPSERT "
    "2=STORE_SEMANTIC_INSERT",
    "halden.kv.v1.MutateInRequest.Spec.Operation 0=OPERATION_INSERT 1=OPERATION_UPSERT "
    "2=OPERATION_REPLACE 3=OPERATION_REMOVE 4=OPERATION_ARRAY_APPEND 5=OPERATION_ARRAY_PREPEND "
    "6=OPERATION_ARRAY_INSERT 7=OPERATION_ARRAY_ADD_UNIQUE 8=OPERATION_COUNTER",
    "halden.query.v1.QueryRequest.ScanConsistency 0=SCAN_CONSISTENCY_NOT_BOUNDED "
    "1=SCAN_CONSISTENCY_REQUEST_PLUS",
    "halden.query.v1.QueryRequest.ProfileMode 0=PROFILE_MODE_OFF 1=PROFILE_MODE_PHASES "
    "2=PROFILE_MODE_TIMINGS",
    "halden.query.v1.QueryResponse.MetaData.Status 0=STATUS_RUNNING 1=STATUS_SUCCESS "
    "2=STATUS_ERRORS 3=STATUS_COMPLETED 4=STATUS_STOPPED 5=STATUS_TIMEOUT 6=STATUS_CLOSED "
    "7=STATUS_FATAL 8=STATUS_ABORTED 9=STATUS_UNKNOWN",
    "halden.analytics.v1.AnalyticsQueryRequest.ScanConsistency 0=SCAN_CONSISTENCY_NOT_BOUNDED "
    "1=SCAN_CONSISTENCY_REQUEST_PLUS",
    "halden.search.v1.MatchQuery.Operator 0=OPERATOR_OR 1=OPERATOR_AND",
    "halden.search.v1.SearchQueryRequest.ScanConsistency 0=SCAN_CONSISTENCY_NOT_BOUNDED",
    "halden.search.v1.SearchQueryRequest.HighlightStyle 0=HIGHLIGHT_STYLE_DEFAULT "
    "1=HIGHLIGHT_STYLE_HTML 2=HIGHLIGHT_STYLE_ANSI",
    "halden.view.v1.ViewQueryRequest.ScanConsistency 0=SCAN_CONSISTENCY_NOT_BOUNDED "
    "1=SCAN_CONSISTENCY_REQUEST_PLUS 2=SCAN_CONSISTENCY_UPDATE_AFTER",
    "halden.view.v1.ViewQueryRequest.ErrorMode 0=ERROR_MODE_CONTINUE 1=ERROR_MODE_STOP",
    "halden.view.v1.ViewQueryRequest.Namespace 0=NAMESPACE_PRODUCTION 1=NAMESPACE_DEVELOPMENT",
    "halden.view.v1.ViewQueryRequest.Order 0=ORDER_ASCENDING 1=ORDER_DESCENDING",
    "halden.admin.bucket.v1.BucketType 0=BUCKET_TYPE_HALDEN 1=BUCKET_TYPE_EPHEMERAL",
    "halden.admin.bucket.v1.EvictionMode 0=EVICTION_MODE_FULL 1=EVICTION_MODE_NOT_RECENTLY_USED "
    "2=EVICTION_MODE_VALUE_ONLY 3=EVICTION_MODE_NONE",
    "halden.admin.bucket.v1.CompressionMode 0=COMPRESSION_MODE_OFF 1=COMPRESSION_MODE_PASSIVE "
    "2=COMPRESSION_MODE_ACTIVE",
    "halden.admin.bucket.v1.StorageBackend 0=STORAGE_BACKEND_PAGESTORE 1=STORAGE_BACKEND_LARCH",
    "halden.admin.bucket.v1.ConflictResolutionType 0=CONFLICT_RESOLUTION_TYPE_TIMESTAMP "
    "1=CONFLICT_RESOLUTION_TYPE_SEQUENCE_NUMBER 2=CONFLICT_RESOLUTION_TYPE_CUSTOM",
    "halden.admin.query.v1.IndexType 0=INDEX_TYPE_VIEW 1=INDEX_TYPE_GSI",
    "halden.admin.query.v1.IndexState 0=INDEX_STATE_DEFERRED 1=INDEX_STATE_BUILDING "
    "2=INDEX_STATE_PENDING 3=INDEX_STATE_ONLINE 4=INDEX_STATE_OFFLINE 5=INDEX_STATE_ABRIDGED "
    "6=INDEX_STATE_SCHEDULED",
};

TEST(SchemaDescriptors, EnumerationValues) {
  for (const char* line : kEnums) {
    std::istringstream words(line);
    std::string name, value;
    words >> name;
    SCOPED_TRACE(name);
    const EnumDescriptor* e = Pool()->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr);
    int i = 0;
    while (words >> value) {
      const size_t eq = value.find('=');
      ASSERT_LT(i, e->value_count());
      EXPECT_EQ(e->value(i)->number(), std::stoi(value.substr(0, eq)));
      EXPECT_EQ(e->value(i)->name(), value.substr(eq + 1));
      i++;
    }
    EXPECT_EQ(e->value_count(), i);
  }
}

// Services: "<full name> <metadata file> <Method>[*] ..." where * marks a
// server-streaming call; requests and responses are <Method>Request and
// <Method>Response of the service's package.
constexpr const char* kServices[] = {
    "halden.kv.v1.KvService halden/kv/v1/kv.proto Get GetAndTouch GetAndLock Unlock Touch Exists "
    "Insert Upsert Replace Remove Increment Decrement Append Prepend LookupIn MutateIn "
    "GetAllReplicas*",
    "halden.query.v1.QueryService halden/query/v1/query.proto Query*",
    "halden.analytics.v1.AnalyticsService halden/analytics/v1/analytics.proto AnalyticsQuery*",
    "halden.search.v1.SearchService halden/search/v1/search.proto SearchQuery*",
    "halden.view.v1.ViewService halden/view/v1/view.proto ViewQuery*",
    "halden.routing.v1.RoutingService halden/routing/v1/routing.proto WatchRouting*",
    "halden.admin.bucket.v1.BucketAdminService halden/admin/bucket/v1/bucket.proto ListBuckets "
    "CreateBucket UpdateBucket DeleteBucket FlushBucket",
    "halden.admin.collection.v1.CollectionAdminService "
    "halden/admin/collection/v1/collection.proto ListCollections CreateScope DeleteScope "
    "CreateCollection UpdateCollection DeleteCollection",
    "halden.admin.query.v1.QueryAdminService halden/admin/query/v1/query.proto GetAllIndexes "
    "CreatePrimaryIndex CreateIndex DropPrimaryIndex DropIndex BuildDeferredIndexes "
    "WaitForIndexOnline",
    "halden.admin.search.v1.SearchAdminService halden/admin/search/v1/search.proto GetIndex "
    "ListIndexes CreateIndex UpdateIndex DeleteIndex AnalyzeDocument GetIndexedDocumentsCount "
    "PauseIndexIngest ResumeIndexIngest AllowIndexQuerying DisallowIndexQuerying FreezeIndexPlan "
    "UnfreezeIndexPlan",
};

TEST(SchemaDescriptors, ServicesAndMethods) {
  for (const char* line : kServices) {
    std::istringstream words(line);
    std::string name, file, method;
    words >> name >> file;
    SCOPED_TRACE(name);
    const auto* s = Pool()->FindServiceByName(name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->file()->name(), file);
    const std::string package = s->file()->package();
    int i = 0;
    while (words >> method) {
      const bool streaming = method.back() == '*';
      if (streaming) method.pop_back();
      ASSERT_LT(i, s->method_count());
      const auto* m = s->method(i++);
      EXPECT_EQ(m->name(), method);
      EXPECT_EQ(m->server_streaming(), streaming) << method;
      EXPECT_FALSE(m->client_streaming()) << method;
      EXPECT_EQ(m->input_type()->full_name(), package + "." + method + "Request");
      EXPECT_EQ(m->output_type()->full_name(), package + "." + method + "Response");
    }
    EXPECT_EQ(s->method_count(), i);
  }
}

}  // namespace
