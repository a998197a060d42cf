#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"
#include "hdsdk/mutation_state.h"
#include "hdsdk/transcoder.h"

// What the key-value operations hand back to the application. The
// operations fill each record once; the application then only reads it.
namespace hdsdk {

using Cas = uint64_t;
using ExpiryTime = std::chrono::system_clock::time_point;

class Result {
 public:
  explicit Result(hdsdk::Cas cas = 0) : cas_(cas) {}
  hdsdk::Cas Cas() const { return cas_; }

 private:
  hdsdk::Cas cas_;
};

// One path of a projected get.
struct SubdocPath {
  std::string path;
  bool isArray = false;
};

// Cuts a projection path into parts: "a.list[2].name" -> a, list (array),
// name. The bracketed index is dropped. A member in backticks is one part
// under its unquoted name: "`a.b`" -> a.b, "`x``y`" -> x`y.
std::vector<SubdocPath> PathParts(const std::string& path);

// One path's answer of a sub-document lookup.
struct LookupInPartial {
  std::string data;  // raw JSON
  base::Error err;   // this path's own failure
  uint8_t op = 0;    // this path's sub-document opcode

  // This path's error, else `data` decoded into `*target` (nothing for null).
  base::Error As(nlohmann::json* target) const;
  // This path's error, else `data` unchanged.
  base::Error As(std::string* raw) const;
  // An exists lookup: its decoded boolean; any other: no error.
  bool Exists() const;
};

class GetResult : public Result {
 public:
  // `transcoder` must not be null. `expiry` absent: expiry was not asked for;
  // the zero time: the document has none.
  GetResult(hdsdk::Cas cas, std::shared_ptr<const Transcoder> transcoder, uint32_t flags,
            std::string contents, std::optional<hdsdk::ExpiryTime> expiry = std::nullopt)
      : Result(cas),
        transcoder_(std::move(transcoder)),
        flags_(flags),
        contents_(std::move(contents)),
        expiryTime_(expiry) {}

  base::Error Content(nlohmann::json* target) const;
  // Time left until the expiry (negative once passed), 0 for a document
  // without one; absent when expiry was not asked for.
  std::optional<std::chrono::nanoseconds> Expiry() const;
  // The zero time when absent.
  hdsdk::ExpiryTime ExpiryTime() const { return expiryTime_.value_or(hdsdk::ExpiryTime{}); }

  // Replace the contents with a document holding only the projected paths:
  // from one lookup per path (`results` in the order of `paths`; a failed
  // path is left out) ...
  base::Error fromSubDoc(const std::vector<std::string>& paths,
                         const std::vector<LookupInPartial>& results);
  // ... or from the whole document, the single lookup result; with no
  // projections the document itself.
  base::Error fromFullProjection(const std::vector<LookupInPartial>& results,
                                 const std::vector<std::string>& projections);

  const std::string& contents() const { return contents_; }
  uint32_t flags() const { return flags_; }

 private:
  std::shared_ptr<const Transcoder> transcoder_;
  uint32_t flags_;
  std::string contents_;
  std::optional<hdsdk::ExpiryTime> expiryTime_;
};

class GetReplicaResult : public GetResult {
 public:
  GetReplicaResult(GetResult res, bool is_replica)
      : GetResult(std::move(res)), isReplica_(is_replica) {}
  bool IsReplica() const { return isReplica_; }

 private:
  bool isReplica_;
};

class ExistsResult : public Result {
 public:
  ExistsResult(hdsdk::Cas cas, bool exists) : Result(cas), docExists_(exists) {}
  bool Exists() const { return docExists_; }

 private:
  bool docExists_;
};

class MutationResult : public Result {
 public:
  // `token` absent when mutation tokens are off.
  MutationResult(hdsdk::Cas cas, std::optional<hdsdk::MutationToken> token)
      : Result(cas), mt_(std::move(token)) {}
  const std::optional<hdsdk::MutationToken>& MutationToken() const { return mt_; }

 private:
  std::optional<hdsdk::MutationToken> mt_;
};

class CounterResult : public MutationResult {
 public:
  CounterResult(MutationResult res, uint64_t content)
      : MutationResult(std::move(res)), content_(content) {}
  // The counter after the operation.
  uint64_t Content() const { return content_; }

 private:
  uint64_t content_;
};

class LookupInResult : public Result {
 public:
  // One partial per path, in the order given.
  LookupInResult(hdsdk::Cas cas, std::vector<LookupInPartial> contents)
      : Result(cas), contents_(std::move(contents)) {}

  // "invalid index" past the last path.
  base::Error ContentAt(size_t idx, nlohmann::json* target) const;
  base::Error ContentAt(size_t idx, std::string* raw) const;
  // False past the last path.
  bool Exists(size_t idx) const;
  const std::vector<LookupInPartial>& contents() const { return contents_; }

 private:
  std::vector<LookupInPartial> contents_;
};

class LookupInReplicaResult : public LookupInResult {
 public:
  LookupInReplicaResult(LookupInResult res, bool is_replica)
      : LookupInResult(std::move(res)), isReplica_(is_replica) {}
  bool IsReplica() const { return isReplica_; }

 private:
  bool isReplica_;
};

// The answers of every copy, as they come. The fan-out closes `results` when
// it ends; `close` ends it early.
class LookupInAllReplicasResult {
 public:
  LookupInAllReplicasResult(std::shared_ptr<base::Channel<LookupInReplicaResult>> results,
                            std::function<void()> close)
      : results_(std::move(results)), close_(std::move(close)) {}

  // Blocks for the next answer; none once every copy answered or the
  // fan-out was closed.
  std::optional<LookupInReplicaResult> Next() { return results_->Recv(); }
  void Close() {
    if (close_) close_();
  }

 private:
  std::shared_ptr<base::Channel<LookupInReplicaResult>> results_;
  std::function<void()> close_;
};

class MutateInResult : public MutationResult {
 public:
  // Raw JSON per path, in the order given.
  MutateInResult(MutationResult res, std::vector<std::string> contents)
      : MutationResult(std::move(res)), contents_(std::move(contents)) {}

  base::Error ContentAt(size_t idx, nlohmann::json* target) const;
  base::Error ContentAt(size_t idx, std::string* raw) const;

 private:
  std::vector<std::string> contents_;
};

class ScanResultItem : public Result {
 public:
  ScanResultItem(hdsdk::Cas cas, std::shared_ptr<const Transcoder> transcoder, std::string id,
                 uint32_t flags, std::string contents, hdsdk::ExpiryTime expiry, bool keys_only)
      : Result(cas),
        transcoder_(std::move(transcoder)),
        id_(std::move(id)),
        flags_(flags),
        contents_(std::move(contents)),
        expiryTime_(expiry),
        keysOnly_(keys_only) {}

  const std::string& ID() const { return id_; }
  bool IDOnly() const { return keysOnly_; }
  hdsdk::ExpiryTime ExpiryTime() const { return expiryTime_; }
  // Refused for a keys-only scan.
  base::Error Content(nlohmann::json* target) const;

 private:
  std::shared_ptr<const Transcoder> transcoder_;
  std::string id_;
  uint32_t flags_;
  std::string contents_;
  hdsdk::ExpiryTime expiryTime_;
  bool keysOnly_;
};

// The stream of a range or sampling scan. Read by one application task while
// the scan's tasks fill `items` and may call setErr.
class ScanResult {
 public:
  // `cancel` ends the scan with the given error (none: a normal end). `limit`
  // 0 means none. `peeked`: an item the scan already took from `items`.
  ScanResult(std::shared_ptr<base::Channel<ScanResultItem>> items,
             std::function<void(base::Error)> cancel, uint64_t limit,
             std::optional<ScanResultItem> peeked = std::nullopt)
      : resultChan_(std::move(items)),
        cancelFn_(std::move(cancel)),
        limit_(limit),
        peeked_(std::move(peeked)) {}
  // Runs the action given to setOnDestroy.
  ~ScanResult();
  ScanResult(const ScanResult&) = delete;
  ScanResult& operator=(const ScanResult&) = delete;

  // For the scan, before the result is handed out: the first item, already
  // taken from the queue.
  void setPeeked(ScanResultItem item);
  // For the scan: run when the result goes away, so the scan that fills it
  // ends first.
  void setOnDestroy(std::function<void()> fn) { onDestroy_ = std::move(fn); }

  // Blocks for the next item; none at the end. The item past the limit ends
  // the scan instead.
  std::optional<ScanResultItem> Next();
  base::Error Err() const;
  // A scan that failed answers its failure; otherwise it is cancelled with
  // ErrRequestCanceled.
  base::Error Close();
  void setErr(base::Error err);

 private:
  std::shared_ptr<base::Channel<ScanResultItem>> resultChan_;
  std::function<void(base::Error)> cancelFn_;
  mutable std::mutex errLock_;  // guards err_
  base::Error err_;
  const uint64_t limit_;
  std::atomic<uint64_t> numItems_{0};
  std::mutex peekedLock_;  // guards peeked_
  std::optional<ScanResultItem> peeked_;
  std::function<void()> onDestroy_;
};

}  // namespace hdsdk
