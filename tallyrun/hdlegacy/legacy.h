#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "mcproto/mc_response.h"

// What the older client module sets up at start-up: its parallelism, error
// value, pools, observe-persistence queues and dialer.
namespace hdlegacy {

// (processor count + 1) / 2.
int MaxParallelism();

extern const base::Error ErrDataRequestQueueFull;  // "Data request queue full, aborting query."

// A small pool of reusable values.
template <typename T>
class Pool {
 public:
  explicit Pool(size_t size) : size_(size) {}
  T Get() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return T();
    T v = std::move(free_.back());
    free_.pop_back();
    return v;
  }
  void Put(T v) {
    v.clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < size_) free_.push_back(std::move(v));
  }

 private:
  const size_t size_;
  std::mutex mu_;  // guards free_
  std::vector<T> free_;
};

struct OPErrResponse;

struct ObservePersistJob {
  uint16_t vb = 0;
  uint64_t vbuuid = 0;
  std::string hostname;
  int jobType = 0;
  int failover = 0;
  uint64_t lastPersistedSeqNo = 0;
  uint64_t currentSeqNo = 0;
  std::shared_ptr<base::Channel<bool>> resultChan;
  std::shared_ptr<base::Channel<OPErrResponse>> errorChan;
};

struct OPErrResponse {
  uint16_t vb = 0;
  uint64_t vbuuid = 0;
  base::Error err;
  std::shared_ptr<ObservePersistJob> job;
};

// The module's process-wide state, made on first use.
struct State {
  State();
  Pool<std::map<std::string, mcproto::MCResponse*>> response_maps{16};
  Pool<std::vector<std::string>> key_lists{16};
  Pool<std::map<uint16_t, std::vector<std::string>>> vbucket_key_lists{16};
  base::Channel<std::shared_ptr<ObservePersistJob>> observe_jobs{1024};
  base::Channel<std::shared_ptr<ObservePersistJob>> persist_jobs{1024};
  base::Channel<bool> stop{1};
};
State& GetState();

inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr std::chrono::seconds kKeepAlive{30};

// A connected TCP socket to host:port (the caller closes it), within
// `timeout`, with keep-alive every kKeepAlive.
base::Result<int> Dial(const std::string& host, uint16_t port,
                       std::chrono::milliseconds timeout = kDialTimeout);

}  // namespace hdlegacy
