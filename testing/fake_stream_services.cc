#include "testing/fake_stream_services.h"

#include <deque>
#include <mutex>

#include "halden/query/v1/query.pb.h"
#include "halden/search/v1/search.pb.h"

namespace hd_testing {

namespace {

namespace q = halden::query::v1;
namespace s = halden::search::v1;

template <typename Msg>
std::vector<std::string> Serialized(const std::vector<Msg>& msgs, const std::string& last_extra) {
  std::vector<std::string> out;
  for (const Msg& m : msgs) out.push_back(m.SerializeAsString());
  // Concatenated messages parse as their merge.
  if (out.empty()) out.emplace_back();
  out.back() += last_extra;
  return out;
}

GatewayReply QueryReply(const QueryStreamScript& script, const GatewayCall& call) {
  q::QueryRequest req;
  (void)req.ParseFromString(call.request);
  std::vector<q::QueryResponse> msgs;
  uint64_t count = 0;
  for (const auto& batch : script.batches) {
    q::QueryResponse& m = msgs.emplace_back();
    for (const std::string& row : batch) m.add_rows(row);
    count += batch.size();
  }
  if (msgs.empty()) msgs.emplace_back();
  if (script.meta) {
    auto* meta = msgs.back().mutable_meta_data();
    meta->set_request_id("req-1");
    meta->set_client_context_id(req.client_context_id());
    meta->set_status(q::QueryResponse::MetaData::STATUS_SUCCESS);
    meta->mutable_metrics()->set_result_count(count);
  }
  GatewayReply reply;
  reply.messages = Serialized(msgs, script.last_extra);
  reply.code = script.code;
  reply.message = script.message;
  reply.delay = script.first_delay;
  reply.gap = script.gap;
  reply.hold = script.hold;
  return reply;
}

GatewayReply SearchReply(const SearchStreamScript& script) {
  std::vector<s::SearchQueryResponse> msgs;
  for (const auto& batch : script.batches) {
    s::SearchQueryResponse& m = msgs.emplace_back();
    for (const SearchHitScript& h : batch) {
      auto* hit = m.add_hits();
      hit->set_id(h.id);
      hit->set_score(h.score);
      hit->set_index(h.index);
      for (const auto& [name, bytes] : h.fields) (*hit->mutable_fields())[name] = bytes;
    }
  }
  GatewayReply reply;
  reply.messages = Serialized(msgs, script.last_extra);
  reply.code = script.code;
  reply.message = script.message;
  reply.delay = script.first_delay;
  reply.gap = script.gap;
  reply.hold = script.hold;
  return reply;
}

}  // namespace

const char* const FakeStreamServices::kQueryMethod = "/halden.query.v1.QueryService/Query";
const char* const FakeStreamServices::kSearchMethod = "/halden.search.v1.SearchService/SearchQuery";

struct FakeStreamServices::State {
  std::mutex mu;  // guards both queues
  std::deque<QueryStreamScript> queries;
  std::deque<SearchStreamScript> searches;
};

FakeStreamServices::FakeStreamServices(FakeGateway& gateway) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  gateway.SetHandler(kQueryMethod, [state](const GatewayCall& call) {
    QueryStreamScript script;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (!state->queries.empty()) {
        script = std::move(state->queries.front());
        state->queries.pop_front();
      }
    }
    return QueryReply(script, call);
  });
  gateway.SetHandler(kSearchMethod, [state](const GatewayCall&) {
    SearchStreamScript script;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (!state->searches.empty()) {
        script = std::move(state->searches.front());
        state->searches.pop_front();
      }
    }
    return SearchReply(script);
  });
}

void FakeStreamServices::PushQuery(QueryStreamScript script) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->queries.push_back(std::move(script));
}

void FakeStreamServices::PushSearch(SearchStreamScript script) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->searches.push_back(std::move(script));
}

}  // namespace hd_testing
