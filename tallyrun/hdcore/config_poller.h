#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/error.h"

namespace hdcore {

// One poller that fetches cluster configurations in a loop.
class ConfigPoller {
 public:
  virtual ~ConfigPoller() = default;
  // The last fetch error, or none.
  virtual base::Error Error() const = 0;
  // Gives the poller a fresh stop signal so that it can run again.
  virtual void Reset() = 0;
  // Closes the stop signal: the running loop returns soon.
  virtual void Stop() = 0;
};

// What the agent runs: one of the pollers at a time.
class ConfigPollerController {
 public:
  virtual ~ConfigPollerController() = default;
  virtual void ForceHTTPPoller() = 0;
  virtual base::Error PollerError() = 0;
  // Runs until Stop, on the caller's task.
  virtual void Run() = 0;
  // Final; returns once Run has returned.
  virtual void Stop() = 0;
};

// A stop signal that is only ever closed; Reset replaces it by a fresh one.
class LooperStopSignal {
 public:
  LooperStopSignal() { Reset(); }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    std::tie(ctx_, close_) = base::WithCancel(base::Context::Background());
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    close_();
  }
  // The signal of the current run; closing a later one does not end it.
  base::Context Current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ctx_;
  }

 private:
  mutable std::mutex mu_;  // guards ctx_, close_
  base::Context ctx_;
  base::CancelFunc close_;
};

// The last fetch error of a poller, read from other tasks.
class FetchErrorCell {
 public:
  base::Error Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  void Set(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    err_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;  // guards err_
  base::Error err_;
};

// True when an error of a KV configuration fetch means that a bucket's
// configuration has to come over HTTP instead; never without a bucket.
bool isPollingFallbackError(const base::Error& err, const std::string& bucket_name);

}  // namespace hdcore
