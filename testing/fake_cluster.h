#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hd_testing {

// The fake cluster (testing/fakecluster/fakecluster.py) as a child process on
// loopback ports. Tests script it through its control API.
class FakeCluster {
 public:
  struct Options {
    std::string config_json;  // cluster description; empty for the built-in one
    std::string tls_cert;     // PEM paths; empty for no TLS listener
    std::string tls_key;
    bool kv_tls = false;        // serve KV over TLS too, with the same certificate
    std::string tls_client_ca;  // PEM path: demand client certificates it signed
  };

  FakeCluster() = default;
  ~FakeCluster() { Stop(); }
  FakeCluster(const FakeCluster&) = delete;
  FakeCluster& operator=(const FakeCluster&) = delete;

  // Starts the process and waits (bounded) until it has bound its ports.
  // Returns false, with the reason in error(), when it could not.
  bool Start(const Options& options);
  bool Start() { return Start(Options{}); }
  // SIGTERM, then SIGKILL if it does not end within a few seconds.
  void Stop();

  uint16_t rest_port() const { return rest_port_; }
  uint16_t rest_tls_port() const { return rest_tls_port_; }
  uint16_t query_port() const { return query_port_; }
  // The analytics, search and views listeners.
  uint16_t analytics_port() const { return analytics_port_; }
  uint16_t search_port() const { return search_port_; }
  uint16_t views_port() const { return views_port_; }
  // One KV port per node, when the description has a KV service.
  const std::vector<uint16_t>& kv_ports() const { return kv_ports_; }
  // Per description node: the port of its own REST listener ("listen":
  // true), else 0. Empty when no node has one.
  const std::vector<uint16_t>& node_ports() const { return node_ports_; }
  std::string rest_url() const { return "http://127.0.0.1:" + std::to_string(rest_port_); }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // POST a JSON body to a control path ("/_fake/script", ...); returns the
  // status code, or -1 when the exchange failed; `response_body`, when given,
  // receives the answer.
  int Control(const std::string& path, const std::string& json_body,
              std::string* response_body = nullptr);
  // GET /_fake/requests: the REST request log as JSON text.
  std::string Requests();
  // GET of any control path ("/_fake/kv/log", "/_fake/query/requests").
  std::string Get(const std::string& path);

 private:
  int Exchange(const std::string& request, std::string* body);

  pid_t pid_ = -1;
  uint16_t rest_port_ = 0;
  uint16_t rest_tls_port_ = 0;
  uint16_t query_port_ = 0;
  uint16_t analytics_port_ = 0, search_port_ = 0, views_port_ = 0;
  std::vector<uint16_t> kv_ports_;
  std::vector<uint16_t> node_ports_;
  std::string config_path_;
  std::string error_;
};

// Runs an HTTP/1.1 exchange on a fresh loopback connection to `port` and
// returns the status, or -1; `body` receives the answer's body.
int LoopbackHttp(uint16_t port, const std::string& method, const std::string& path,
                 const std::string& body, std::string* response_body);

}  // namespace hd_testing
