#include "testing/memcached_server.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace hd_testing {

const char* MemcachedServer::Find() {
  for (const char* path : {"/usr/bin/memcached", "/usr/local/bin/memcached"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

bool MemcachedServer::Start(int threads) {
  const char* bin = Find();
  if (bin == nullptr) return false;
  std::vector<std::string> argv = {bin,
                                   "-l",
                                   "127.0.0.1",
                                   "-p",
                                   "{port}",
                                   "-U",
                                   "0",
                                   "-B",
                                   "binary",
                                   "-t",
                                   std::to_string(threads)};
  // memcached refuses to run as root unless told which user to be.
  if (geteuid() == 0) argv.insert(argv.end(), {"-u", "root"});
  return server_.Start(argv);
}

}  // namespace hd_testing
