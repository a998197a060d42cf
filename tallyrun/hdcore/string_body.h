#pragma once

#include <string>

#include "hdcore/http_body.h"

namespace hdcore {

// A body over bytes held in memory.
class StringBody : public ReadCloser {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Error Close() override { return base::Error(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace hdcore
