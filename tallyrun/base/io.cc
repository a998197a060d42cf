#include "base/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

const Error kEOF = New("EOF");
const Error kUnexpectedEOF = New("unexpected EOF");

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write fd {}: {}", fd_, std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error BufferWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.append(data);
  return Error();
}

std::string BufferWriter::str() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

void BufferWriter::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.clear();
}

namespace {

class DiscardWriter : public Writer {
 public:
  Error Write(std::string_view) override { return Error(); }
};

}  // namespace

std::shared_ptr<Writer> Stderr() {
  static const auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}

std::shared_ptr<Writer> Discard() {
  static const auto* w = new std::shared_ptr<Writer>(std::make_shared<DiscardWriter>());
  return *w;
}

}  // namespace base
