#pragma once

// The network failures an HTTP client reports, as records that callers tell
// apart by kind (base::As) to decide whether another try may help.

#include <string>
#include <utility>

#include "base/error.h"

namespace base {

// A failure that can say whether trying again may help.
class TemporaryError {
 public:
  virtual ~TemporaryError() = default;
  virtual bool Temporary() const = 0;
};

// A failed name look-up: "lookup <host>: <reason>".
class DNSError : public ErrorInfo {
 public:
  DNSError(std::string name, std::string reason)
      : Name(std::move(name)), Reason(std::move(reason)) {}
  std::string Message() const override { return "lookup " + Name + ": " + Reason; }
  std::string Name, Reason;
};

// A failed network operation: "dial tcp 10.0.0.1:8091: connect: connection
// refused".
class OpError : public ErrorInfo, public TemporaryError {
 public:
  OpError(std::string op, std::string net, std::string addr, std::string reason, bool temporary)
      : Op(std::move(op)),
        Net(std::move(net)),
        Addr(std::move(addr)),
        Reason(std::move(reason)),
        temporary_(temporary) {}
  std::string Message() const override;
  bool Temporary() const override { return temporary_; }

  std::string Op, Net, Addr, Reason;

 private:
  bool temporary_;
};

}  // namespace base
