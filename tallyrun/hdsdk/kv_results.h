#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hdsdk/mutation_state.h"
#include "hdsdk/transcoder.h"

// The records the key-value operations hand back. Each is filled once by the
// operation and then only read.
namespace hdsdk {

struct LookupInSpec;

struct Result {
  uint64_t cas = 0;
  uint64_t Cas() const { return cas; }
};

struct MutationResult : Result {
  std::optional<hdsdk::MutationToken> mt;  // none when the server sent no token
  // Null when there is no token.
  const hdsdk::MutationToken* MutationToken() const { return mt ? &*mt : nullptr; }
};

struct CounterResult : MutationResult {
  uint64_t content = 0;  // the counter after the operation
  uint64_t Content() const { return content; }
};

struct ExistsResult : Result {
  bool docExists = false;
  bool Exists() const { return docExists; }
};

struct GetResult : Result {
  using TimePoint = std::chrono::system_clock::time_point;

  std::shared_ptr<const hdsdk::Transcoder> transcoder;
  uint32_t flags = 0;
  std::string contents;
  std::optional<TimePoint> expiryTime;  // set by reads that asked for it

  // The transcoder's decoding of the contents.
  base::Error Content(nlohmann::json* target) const;
  // None unless the expiry was asked for; 0 for a document without expiry;
  // negative once it has passed.
  std::optional<std::chrono::nanoseconds> Expiry() const;
  // The zero time when not asked for or when the document has no expiry.
  TimePoint ExpiryTime() const { return expiryTime.value_or(TimePoint{}); }
};

struct GetReplicaResult : GetResult {
  bool isReplica = false;
  bool IsReplica() const { return isReplica; }
};

// One spec's outcome of a lookup.
struct LookupInPartial {
  std::string data;  // raw JSON
  base::Error err;
  uint8_t op = 0;
};

struct LookupInResult : Result {
  std::vector<LookupInPartial> contents;  // one per spec, in spec order

  // The spec's own error, else its value JSON-decoded into `target`. An index
  // past the specs is the invalid-arguments error "invalid index".
  base::Error ContentAt(size_t index, nlohmann::json* target) const;
  // As above, the raw JSON bytes.
  base::Error ContentAt(size_t index, std::string* raw) const;
  // For an exists spec the decoded boolean; otherwise whether the spec
  // succeeded. False for an index past the specs.
  bool Exists(size_t index) const;
};

struct LookupInReplicaResult : LookupInResult {
  bool isReplica = false;
  bool IsReplica() const { return isReplica; }
};

struct MutateInPartial {
  std::string data;  // raw JSON
};

struct MutateInResult : MutationResult {
  std::vector<MutateInPartial> contents;  // one per returned spec value

  base::Error ContentAt(size_t index, nlohmann::json* target) const;
  base::Error ContentAt(size_t index, std::string* raw) const;
};

// One part of a projected path: a member name, and whether it indexes an
// array ("tags[0]" is the array part "tags").
struct SubdocPath {
  std::string path;
  bool isArray = false;
};

// "a.list[2].name" -> a, list (array), name.
std::vector<SubdocPath> pathParts(const std::string& path);

// The contents of a projected read whose paths were fetched one by one:
// a new object holding each path's value at its place. A failed spec is
// left out (logged at debug level).
base::Error fromSubDoc(const std::vector<LookupInSpec>& specs, const LookupInResult& lookup,
                       GetResult* out);
// The contents from one whole-document fetch: the document itself without
// projections, else a new object holding each projected path.
base::Error fromFullProjection(const std::vector<LookupInSpec>& specs,
                               const LookupInResult& lookup,
                               const std::vector<std::string>& projections, GetResult* out);

}  // namespace hdsdk
