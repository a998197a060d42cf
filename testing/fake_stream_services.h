#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_gateway.h"

// The gateway's streaming query and search services, played from scripts:
// rows or hits spread over several messages (a batch may be empty: a
// message without any), the metadata on the last message, a failure after
// the messages and a late first message. No gRPC or protobuf headers here.
namespace hd_testing {

struct QueryStreamScript {
  std::vector<std::vector<std::string>> batches;  // the rows (JSON texts) of each message
  // Merged into the last message (a serialized halden.query.v1.QueryResponse):
  // metadata of the test's own over the default one.
  std::string last_extra;
  bool meta = true;  // the default metadata: status success, the request's
                     // client context id, request id "req-1", result count
  int code = 0;      // the call's status after the messages
  std::string message;
  std::chrono::milliseconds first_delay{0};
  std::chrono::milliseconds gap{0};  // between one message and the next
  bool hold = false;                 // keep the stream open after the messages
};

struct SearchHitScript {
  std::string id;
  double score = 0;
  std::string index = "idx";
  std::map<std::string, std::string> fields;  // name -> bytes
};

struct SearchStreamScript {
  std::vector<std::vector<SearchHitScript>> batches;
  // Merged into the last message (a serialized
  // halden.search.v1.SearchQueryResponse): facets, metrics, richer hits.
  std::string last_extra;
  int code = 0;
  std::string message;
  std::chrono::milliseconds first_delay{0};
  std::chrono::milliseconds gap{0};  // between one message and the next
  bool hold = false;                 // keep the stream open after the messages
};

// Answers Query and SearchQuery of `gateway`, which must outlive it, with the
// scripts in the order they were given; without one, an empty result. The
// gateway's own scripts still come first.
class FakeStreamServices {
 public:
  explicit FakeStreamServices(FakeGateway& gateway);

  void PushQuery(QueryStreamScript script);
  void PushSearch(SearchStreamScript script);

  static const char* const kQueryMethod;
  static const char* const kSearchMethod;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the handlers
};

}  // namespace hd_testing
