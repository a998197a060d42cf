#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "hdsdk/collection_options.h"
#include "hdsdk/mutation_state.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/transcoder.h"

// What Collection::Scan reads: a key range or a random sample.
namespace hdsdk {

// The kinds of scan; only RangeScan and SamplingScan are scanned.
class ScanType {
 public:
  virtual ~ScanType() = default;
};

// A bound of a range, compared as bytes by the server.
struct ScanTerm {
  std::string Term;
  bool Exclusive = false;
};

// A missing From starts at the key of one zero byte; a missing To ends above
// every valid UTF-8 key. Both inclusive.
struct RangeScan : ScanType {
  std::optional<ScanTerm> From;
  std::optional<ScanTerm> To;
};

// Limit must be above 0; Seed 0 picks a random seed.
struct SamplingScan : ScanType {
  uint64_t Limit = 0;
  uint64_t Seed = 0;
};

struct ScanOptions {
  std::shared_ptr<const hdsdk::Transcoder> Transcoder;
  Duration Timeout{0};  // 0: the collection's KV scan timeout
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
  bool IDsOnly = false;
  std::optional<MutationState> ConsistentWith;
  std::optional<uint32_t> BatchByteLimit;  // 15000
  std::optional<uint32_t> BatchItemLimit;  // 50
  uint16_t Concurrency = 0;                // 0: 1 runner
  InternalOptions Internal;
};

}  // namespace hdsdk
