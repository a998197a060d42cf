#pragma once

// The failing source below is installed through the old method table, the
// one way to make the system's source fail on demand.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

namespace hdcore {

// Makes the system's random source fail while it lives. Not for tests that
// run concurrently with other users of the source.
class FailingRandomSource {
 public:
  FailingRandomSource() : saved_(RAND_get_rand_method()) {
    method_.bytes = Fail;
    method_.pseudorand = Fail;
    method_.status = [] { return 0; };
    RAND_set_rand_method(&method_);
  }
  ~FailingRandomSource() { RAND_set_rand_method(saved_); }
  FailingRandomSource(const FailingRandomSource&) = delete;
  FailingRandomSource& operator=(const FailingRandomSource&) = delete;

 private:
  static int Fail(unsigned char*, int) { return 0; }

  RAND_METHOD method_{};
  const RAND_METHOD* saved_;
};

}  // namespace hdcore
