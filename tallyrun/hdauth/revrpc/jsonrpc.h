#pragma once

// A JSON-RPC 1.0 server: requests {"method": "Service.Method", "params":
// [arg], "id": any} read one after another from a stream, each call run on
// a task of its own, each response {"id", "result", "error"} written when its
// call completes.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/stream.h"

namespace revrpc {

class RPCServer {
 public:
  // Decodes `arg` and fills `reply`; an error is sent back as the response's
  // error and the reply dropped.
  using Method = std::function<base::Error(const nlohmann::json& arg, nlohmann::json* reply)>;

  RPCServer();
  ~RPCServer();
  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;

  // Methods of one service; a service name can be registered once.
  base::Error Register(const std::string& service, std::map<std::string, Method> methods);

  // Runs "Service.Method" with the JSON text of its argument and returns the
  // JSON text of the reply. What serving does for each request.
  base::Result<std::string> Call(std::string_view method, std::string_view arg_json) const;

  // Serves requests read from `in`, writing responses to `out`, until a
  // request cannot be read (the end of the stream gives base::ErrEOF()).
  // Returns once every call it started has finished.
  base::Error Serve(base::Stream& in, base::Stream& out);

 private:
  struct Calls;
  base::Error call(const std::string& method, const nlohmann::json& arg,
                   nlohmann::json* reply) const;

  mutable std::mutex mu_;  // guards services_
  std::map<std::string, std::map<std::string, Method>> services_;
};

}  // namespace revrpc
