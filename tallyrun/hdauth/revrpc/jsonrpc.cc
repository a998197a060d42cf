#include "hdauth/revrpc/jsonrpc.h"

#include <condition_variable>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "hdlog/hdlog.h"

namespace revrpc {
namespace {

using nlohmann::json;

constexpr size_t kMaxRequestBytes = 64 << 20;
// Calls in flight at once; reading waits while this many run.
constexpr int kMaxCallsInFlight = 64;

// Cuts the stream into top-level JSON objects by their brackets, outside
// strings, without decoding them.
class ObjectReader {
 public:
  explicit ObjectReader(base::Stream& in) : in_(in) {}

  base::Result<std::string> Next() {
    for (;;) {
      if (size_t end = scan(); end != 0) {
        std::string obj = pending_.substr(0, end);
        pending_.erase(0, end);
        reset();
        return obj;
      }
      if (bad_) return base::New("rpc: invalid JSON-RPC request");
      if (pending_.size() > kMaxRequestBytes) return base::New("rpc: request too large");
      char buf[4096];
      auto r = in_.Read(buf, sizeof(buf));
      if (!r.ok()) return r.error();
      if (*r == 0) {
        const bool blank = pending_.find_first_not_of(" \t\r\n") == std::string::npos;
        return blank ? base::ErrEOF() : base::ErrUnexpectedEOF();
      }
      pending_.append(buf, *r);
    }
  }

 private:
  // The length of the first complete object in pending_, or 0.
  size_t scan() {
    for (; pos_ < pending_.size(); ++pos_) {
      const char c = pending_[pos_];
      if (depth_ == 0) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c != '{') {
          bad_ = true;
          return 0;
        }
      }
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        return ++pos_;
      }
    }
    return 0;
  }

  void reset() { pos_ = depth_ = 0; }

  base::Stream& in_;
  std::string pending_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  bool in_string_ = false, escape_ = false, bad_ = false;
};

// The response as one line. A reply that cannot be encoded becomes an error
// response for its request: one bad reply must not end the service.
std::string EncodeResponse(const json& id, const json& reply, const base::Error& err) {
  const std::string id_text = id.dump();
  if (!err) {
    try {
      return "{\"id\":" + id_text + ",\"result\":" + reply.dump() + ",\"error\":null}\n";
    } catch (const json::exception& e) {
      const std::string text = std::string("Failed to encode revrpc response: ") + e.what();
      hdlog::Errorf("{}", text);
      return "{\"id\":" + id_text + ",\"result\":null,\"error\":" + json(text).dump() + "}\n";
    }
  }
  return "{\"id\":" + id_text + ",\"result\":null,\"error\":" +
         json(err.Message()).dump(-1, ' ', false, json::error_handler_t::replace) + "}\n";
}

}  // namespace

struct RPCServer::Calls {
  std::mutex mu;  // guards running and the writes to the output
  std::condition_variable cv;
  int running = 0;
};

RPCServer::RPCServer() = default;
RPCServer::~RPCServer() = default;

base::Error RPCServer::Register(const std::string& service, std::map<std::string, Method> methods) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!services_.emplace(service, std::move(methods)).second) {
    return base::Errorf("rpc: service already defined: {}", service);
  }
  return base::Error();
}

base::Error RPCServer::call(const std::string& method, const json& params, json* reply) const {
  const size_t dot = method.rfind('.');
  if (dot == std::string::npos) {
    return base::Errorf("rpc: service/method request ill-formed: {}", method);
  }
  const std::string service = method.substr(0, dot);
  const std::string name = method.substr(dot + 1);
  Method fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto s = services_.find(service);
    if (s == services_.end()) return base::Errorf("rpc: can't find service {}", method);
    auto m = s->second.find(name);
    if (m == s->second.end()) return base::Errorf("rpc: can't find method {}", method);
    fn = m->second;
  }
  if (!params.is_array() || params.size() != 1) {
    return base::New("rpc: params must be an array of one argument");
  }
  return fn(params[0], reply);
}

base::Result<std::string> RPCServer::Call(std::string_view method,
                                          std::string_view arg_json) const {
  json arg = json::parse(arg_json, nullptr, false);
  if (arg.is_discarded()) return base::New("rpc: argument is not JSON");
  json reply;
  if (base::Error err = call(std::string(method), json::array({std::move(arg)}), &reply)) {
    return err;
  }
  return reply.dump();
}

base::Error RPCServer::Serve(base::Stream& in, base::Stream& out) {
  auto calls = std::make_shared<Calls>();
  ObjectReader reader(in);
  base::Error end;
  for (;;) {
    auto text = reader.Next();
    if (!text.ok()) {
      end = text.error();
      break;
    }
    json req = json::parse(*text, nullptr, false);
    auto method = req.is_object() ? req.find("method") : json::iterator();
    if (!req.is_object() || (method != req.end() && !method->is_string())) {
      end = base::New("rpc: invalid JSON-RPC request");
      break;
    }
    auto id = std::make_shared<json>(req.contains("id") ? req["id"] : json());
    auto name =
        std::make_shared<std::string>(method == req.end() ? "" : method->get<std::string>());
    auto params = std::make_shared<json>(req.contains("params") ? req["params"] : json());
    {
      std::unique_lock<std::mutex> lock(calls->mu);
      calls->cv.wait(lock, [&] { return calls->running < kMaxCallsInFlight; });
      ++calls->running;
    }
    std::thread([this, calls, id, name, params, &out] {
      json reply;
      const base::Error err = call(*name, *params, &reply);
      const std::string response = EncodeResponse(*id, reply, err);
      std::lock_guard<std::mutex> lock(calls->mu);
      // A failed write means the connection is gone; the reader sees that too.
      (void)out.Write(response.data(), response.size());
      --calls->running;
      calls->cv.notify_all();
    }).detach();
  }
  std::unique_lock<std::mutex> lock(calls->mu);
  calls->cv.wait(lock, [&] { return calls->running == 0; });
  return end;
}

}  // namespace revrpc
