#include "hdsdk/search_rpc_mapping.h"

#include <cmath>
#include <limits>

namespace hdsdk::search {

namespace {

template <typename Msg>
void SetFieldAndBoost(Msg& m, const FieldAndBoost& q) {
  if (q.field) m.set_field(*q.field);
  if (q.boost) m.set_boost(*q.boost);
}

void SetLatLng(rpc::LatLng* out, const Coordinate& c) {
  out->set_latitude(c[1]);
  out->set_longitude(c[0]);
}

base::Error MapQueries(const std::vector<std::shared_ptr<const Query>>& qs,
                       google::protobuf::RepeatedPtrField<rpc::Query>* out) {
  for (const auto& q : qs) {
    base::Result<rpc::Query> m = MapQueryToRpc(q.get());
    if (!m.ok()) return m.error();
    *out->Add() = std::move(*m);
  }
  return base::Error();
}

base::Result<rpc::ConjunctionQuery> Conjunction(const ConjunctionQuery& q) {
  rpc::ConjunctionQuery m;
  if (q.boost) m.set_boost(*q.boost);
  if (base::Error err = MapQueries(q.conjuncts, m.mutable_queries())) return err;
  return m;
}

base::Result<rpc::DisjunctionQuery> Disjunction(const DisjunctionQuery& q) {
  rpc::DisjunctionQuery m;
  if (q.boost) m.set_boost(*q.boost);
  if (q.min) m.set_minimum(*q.min);
  if (base::Error err = MapQueries(q.disjuncts, m.mutable_queries())) return err;
  return m;
}

// The schema's 32-bit float nearest to `v`; beyond its range, infinity (a
// plain cast would be undefined there).
float NarrowToFloat(double v) {
  if (std::fabs(v) > std::numeric_limits<float>::max() && std::isfinite(v)) {
    return static_cast<float>(std::copysign(std::numeric_limits<double>::infinity(), v));
  }
  return static_cast<float>(v);
}

template <typename T>
const T* As(const Query* q) {
  return dynamic_cast<const T*>(q);
}

}  // namespace

base::Result<uint32_t> ConvertUint64ToUint32(uint64_t v) {
  if (v > std::numeric_limits<uint32_t>::max())
    return base::Errorf("value: {} overflows uint32", v);
  return static_cast<uint32_t>(v);
}

base::Result<rpc::Query> MapQueryToRpc(const Query* query) {
  rpc::Query out;
  if (const auto* q = As<BooleanFieldQuery>(query)) {
    auto* m = out.mutable_boolean_field_query();
    SetFieldAndBoost(*m, *q);
    m->set_value(q->val);
  } else if (const auto* q = As<BooleanQuery>(query)) {
    auto* m = out.mutable_boolean_query();
    // Always present, 0 when never set.
    m->set_boost(q->Boost);
    if (q->Must) {
      auto must = Conjunction(*q->Must);
      if (!must.ok()) return must.error();
      *m->mutable_must() = std::move(*must);
    }
    if (q->MustNot) {
      auto must_not = Disjunction(*q->MustNot);
      if (!must_not.ok()) return must_not.error();
      *m->mutable_must_not() = std::move(*must_not);
    }
    if (q->Should) {
      auto should = Disjunction(*q->Should);
      if (!should.ok()) return should.error();
      *m->mutable_should() = std::move(*should);
    }
  } else if (const auto* q = As<ConjunctionQuery>(query)) {
    auto m = Conjunction(*q);
    if (!m.ok()) return m.error();
    *out.mutable_conjunction_query() = std::move(*m);
  } else if (const auto* q = As<DateRangeQuery>(query)) {
    auto* m = out.mutable_date_range_query();
    SetFieldAndBoost(*m, *q);
    if (q->dateTimeParser) m->set_date_time_parser(*q->dateTimeParser);
    if (q->start) m->set_start_date(*q->start);
    if (q->end) m->set_end_date(*q->end);
  } else if (const auto* q = As<DisjunctionQuery>(query)) {
    auto m = Disjunction(*q);
    if (!m.ok()) return m.error();
    *out.mutable_disjunction_query() = std::move(*m);
  } else if (const auto* q = As<DocIDQuery>(query)) {
    auto* m = out.mutable_doc_id_query();
    if (q->boost) m->set_boost(*q->boost);
    for (const std::string& id : q->ids) m->add_ids(id);
  } else if (const auto* q = As<GeoBoundingBoxQuery>(query)) {
    auto* m = out.mutable_geo_bounding_box_query();
    SetFieldAndBoost(*m, *q);
    SetLatLng(m->mutable_top_left(), q->topLeft);
    SetLatLng(m->mutable_bottom_right(), q->bottomRight);
  } else if (const auto* q = As<GeoDistanceQuery>(query)) {
    auto* m = out.mutable_geo_distance_query();
    SetFieldAndBoost(*m, *q);
    SetLatLng(m->mutable_center(), q->location);
    m->set_distance(q->distance);
  } else if (const auto* q = As<GeoPolygonQuery>(query)) {
    auto* m = out.mutable_geo_polygon_query();
    SetFieldAndBoost(*m, *q);
    for (const Coordinate& c : q->polyPoints) SetLatLng(m->add_vertices(), c);
  } else if (As<MatchAllQuery>(query) != nullptr) {
    out.mutable_match_all_query();
  } else if (As<MatchNoneQuery>(query) != nullptr) {
    out.mutable_match_none_query();
  } else if (const auto* q = As<MatchPhraseQuery>(query)) {
    auto* m = out.mutable_match_phrase_query();
    SetFieldAndBoost(*m, *q);
    m->set_phrase(q->matchPhrase);
    if (q->analyzer) m->set_analyzer(*q->analyzer);
  } else if (const auto* q = As<MatchQuery>(query)) {
    auto* m = out.mutable_match_query();
    SetFieldAndBoost(*m, *q);
    m->set_value(q->match);
    if (q->analyzer) m->set_analyzer(*q->analyzer);
    if (q->fuzziness) m->set_fuzziness(*q->fuzziness);
    if (q->operator_ == "or") m->set_operator_(rpc::MatchQuery::OPERATOR_OR);
    if (q->operator_ == "and") m->set_operator_(rpc::MatchQuery::OPERATOR_AND);
    if (q->prefixLength) m->set_prefix_length(*q->prefixLength);
  } else if (const auto* q = As<NumericRangeQuery>(query)) {
    auto* m = out.mutable_numeric_range_query();
    SetFieldAndBoost(*m, *q);
    if (q->min) m->set_min(*q->min);
    if (q->max) m->set_max(*q->max);
    if (q->inclusiveMin) m->set_inclusive_min(*q->inclusiveMin);
    if (q->inclusiveMax) m->set_inclusive_max(*q->inclusiveMax);
  } else if (const auto* q = As<PhraseQuery>(query)) {
    auto* m = out.mutable_phrase_query();
    SetFieldAndBoost(*m, *q);
    for (const std::string& t : q->terms) m->add_terms(t);
  } else if (const auto* q = As<PrefixQuery>(query)) {
    auto* m = out.mutable_prefix_query();
    SetFieldAndBoost(*m, *q);
    m->set_prefix(q->prefix);
  } else if (const auto* q = As<QueryStringQuery>(query)) {
    auto* m = out.mutable_query_string_query();
    if (q->boost) m->set_boost(*q->boost);
    m->set_query_string(q->query);
  } else if (const auto* q = As<RegexpQuery>(query)) {
    auto* m = out.mutable_regexp_query();
    SetFieldAndBoost(*m, *q);
    m->set_regexp(q->regexp);
  } else if (const auto* q = As<TermQuery>(query)) {
    auto* m = out.mutable_term_query();
    SetFieldAndBoost(*m, *q);
    m->set_term(q->term);
    if (q->fuzziness) m->set_fuzziness(*q->fuzziness);
    if (q->prefixLength) m->set_prefix_length(*q->prefixLength);
  } else if (const auto* q = As<TermRangeQuery>(query)) {
    auto* m = out.mutable_term_range_query();
    SetFieldAndBoost(*m, *q);
    if (q->min) m->set_min(*q->min);
    if (q->max) m->set_max(*q->max);
    if (q->inclusiveMin) m->set_inclusive_min(*q->inclusiveMin);
    if (q->inclusiveMax) m->set_inclusive_max(*q->inclusiveMax);
  } else if (const auto* q = As<WildcardQuery>(query)) {
    auto* m = out.mutable_wildcard_query();
    SetFieldAndBoost(*m, *q);
    m->set_wildcard(q->wildcard);
  } else {
    return base::New("invalid query option specified");
  }
  return out;
}

base::Result<std::vector<rpc::Sorting>> MapSortToRpc(
    const std::vector<std::shared_ptr<const Sort>>& sorts) {
  std::vector<rpc::Sorting> out(sorts.size());
  for (size_t i = 0; i < sorts.size(); ++i) {
    const Sort* s = sorts[i].get();
    if (const auto* f = dynamic_cast<const SearchSortField*>(s)) {
      auto* m = out[i].mutable_field_sorting();
      m->set_field(f->field);
      m->set_descending(f->desc);
      m->set_missing(f->missing);
      m->set_mode(f->mode);
      m->set_type(f->sortType);
    } else if (const auto* g = dynamic_cast<const SearchSortGeoDistance*>(s)) {
      auto* m = out[i].mutable_geo_distance_sorting();
      m->set_field(g->field);
      m->set_descending(g->desc);
      SetLatLng(m->mutable_center(), g->location);
      m->set_unit(g->unit);
    } else if (const auto* id = dynamic_cast<const SearchSortID*>(s)) {
      out[i].mutable_id_sorting()->set_descending(id->desc);
    } else if (const auto* score = dynamic_cast<const SearchSortScore*>(s)) {
      out[i].mutable_score_sorting()->set_descending(score->desc);
    } else {
      return base::New("invalid sort option specified");
    }
  }
  return out;
}

namespace {

base::Result<rpc::Facet> MapFacetToRpc(const Facet* facet) {
  rpc::Facet out;
  if (const auto* t = dynamic_cast<const TermFacet*>(facet)) {
    auto size = ConvertUint64ToUint32(t->Size);
    if (!size.ok()) return size.error();
    auto* m = out.mutable_term_facet();
    m->set_field(t->Field);
    m->set_size(*size);
  } else if (const auto* n = dynamic_cast<const NumericFacet*>(facet)) {
    auto size = ConvertUint64ToUint32(n->Size);
    if (!size.ok()) return size.error();
    auto* m = out.mutable_numeric_range_facet();
    m->set_field(n->Field);
    m->set_size(*size);
    for (const NumericRange& r : n->NumericRanges) {
      auto* range = m->add_numeric_ranges();
      range->set_name(r.Name);
      range->set_min(NarrowToFloat(r.Start));
      range->set_max(NarrowToFloat(r.End));
    }
  } else if (const auto* d = dynamic_cast<const DateFacet*>(facet)) {
    auto size = ConvertUint64ToUint32(d->Size);
    if (!size.ok()) return size.error();
    auto* m = out.mutable_date_range_facet();
    m->set_field(d->Field);
    m->set_size(*size);
    for (const DateRange& r : d->DateRanges) {
      auto* range = m->add_date_ranges();
      range->set_name(r.Name);
      range->set_start(r.Start);
      range->set_end(r.End);
    }
  } else {
    return base::New("invalid facet option specified");
  }
  return out;
}

}  // namespace

base::Result<std::map<std::string, rpc::Facet>> MapFacetsToRpc(
    const std::map<std::string, std::shared_ptr<const Facet>>& facets) {
  std::map<std::string, rpc::Facet> out;
  for (const auto& [name, facet] : facets) {
    auto m = MapFacetToRpc(facet.get());
    if (!m.ok()) return m.error();
    out.emplace(name, std::move(*m));
  }
  return out;
}

}  // namespace hdsdk::search
